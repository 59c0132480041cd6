/*
 * Returns the fixed 1 that alpha_value adds to base_value's result.
 */
#include "Hidden.h"

int hidden_value(void) { return 1; }
