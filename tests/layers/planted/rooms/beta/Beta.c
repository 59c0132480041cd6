// Includes alpha back: alpha and beta make a cycle.
#include "Beta.h"
#include "rooms/alpha/Alpha.h"

int beta_value(void) { return alpha_value(); }
