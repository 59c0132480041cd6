/*
 * Adds the constants of two other rooms, giving 1 + 1 = 2.
 */
#include "rooms/alpha/Alpha.h"
#include "rooms/base/Base.h"
#include "rooms/hidden/Hidden.h"

int alpha_value(void) { return base_value() + hidden_value(); }
