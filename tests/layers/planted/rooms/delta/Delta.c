/*
 * Returns a fixed 1 and draws on no other room.
 */
#include "Delta.h"

int delta_value(void) { return 1; }
