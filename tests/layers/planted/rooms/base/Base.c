/*
 * Returns a fixed 1, which alpha_value and gamma_value both add in.
 */
#include "rooms/base/Base.h"

int base_value(void) { return 1; }
