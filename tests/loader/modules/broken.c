/* Modules that a host must refuse: built with BROKEN_MAGIC, BROKEN_ABI or NO_HEADER. */
#include "pex/pex.h"

static int16_t start(int16_t argc, char **argv) {
    (void)argc;
    (void)argv;
    return PEX_RESULT_DONE;
}

#if defined(NO_HEADER)
int16_t not_a_header(void) { return start(0, 0); }
#elif defined(BROKEN_MAGIC)
PexHeader pex_header = {{'P', 'E', 'X', 'M', 'O', 'X', 0, 0}, PEX_ABI_VERSION, start, {0}, {{0}}};
#elif defined(BROKEN_ABI)
PexHeader pex_header = {PEX_MAGIC_INITIALIZER, PEX_ABI_VERSION + 1, start, {0}, {{0}}};
#endif
