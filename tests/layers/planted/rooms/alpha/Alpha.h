// Includes beta, which includes alpha back.
#include "rooms/beta/Beta.h"

int alpha_value(void);
