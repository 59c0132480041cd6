// Includes delta, which gamma does not link, and hidden, which alpha keeps to itself.
#include "Gamma.h"
#include "rooms/alpha/Alpha.h"
#include "rooms/base/Base.h"
#include "rooms/base/detail/Detail.h"
#include "rooms/delta/Delta.h"
#include "rooms/hidden/Hidden.h"

int gamma_value(void) { return alpha_value() + base_value() + BASE_DETAIL; }
