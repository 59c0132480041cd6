/* A test module in plain C that uses only pex.h: it records what the host does to it in
 * the host's log, so a test can compare the order of calls. Its behaviour is chosen by its
 * arguments: "done" ends at once with 0 (after installing a handler, which the host must
 * drop again); "take-alt-h" makes its key handler take Alt-H; "hang-up" makes it hang up
 * on Alt-H; "wait" waits for y or n at start-up; "remove-carrier" withdraws its carrier
 * handler on any key; "twice" makes it install both handlers a second time; "ini=PATH"
 * makes it read the key Value of the INI file PATH twice on every key, and around the wait
 * of "wait" (given after it), logging what it read. "post" makes its carrier handler post a
 * message to the caller in area 1 after its line, and "post-then-print" or "post-then-log"
 * makes it print or log once more after the post; "quiet-carrier" makes the carrier handler
 * call nothing at all. Each
 * service is called through PEX_SERVICE_ENTRY, as the type the contract lists for its
 * number. */
#include "pex/pex.h"

#include <string.h>

#ifndef RECORDER_NAME
#define RECORDER_NAME "recorder"
#endif

static int16_t on_key(uint16_t key);
static int16_t on_carrier(void);

PexHeader pex_header;
static int take_alt_h, hang_up, remove_carrier, install_twice, post, post_then_print, post_then_log, quiet_carrier;
static char ini_path[256]; /* the argument goes with the entry call: kept here */

#define HOST_LOG PEX_SERVICE_ENTRY(pex_header, LOG)

static void log_ini_value(void) {
    char value[32];
    if (ini_path[0] == 0)
        return;
    PEX_SERVICE_ENTRY(pex_header, READ_INI_VALUE)(ini_path, "Value", value, sizeof value);
    HOST_LOG(0, "%s ini %s", RECORDER_NAME, value);
}

static int16_t on_key(uint16_t key) {
    HOST_LOG(0, "%s key %04x", RECORDER_NAME, (unsigned)key);
    log_ini_value();
    log_ini_value();
    if (remove_carrier)
        PEX_SERVICE_ENTRY(pex_header, REMOVE_HANDLER)(PEX_HANDLER_KIND_CARRIER, (void *)on_carrier, &pex_header);
    if (key == PEX_KEY_ALT_H && hang_up)
        PEX_SERVICE_ENTRY(pex_header, HANG_UP)();
    return (key == PEX_KEY_ALT_H && take_alt_h) ? 1 : 0;
}

static int16_t on_carrier(void) {
    const uint8_t *user = (const uint8_t *)pex_header.data[PEX_SLOT_USER].ptr;
    if (quiet_carrier)
        return 1;
    HOST_LOG(0, "%s carrier %s", RECORDER_NAME, (const char *)(user + PEX_USER_NAME));
    if (post) {
        PEX_SERVICE_ENTRY(pex_header, MSG_BEGIN)("Your line dropped.");
        PEX_SERVICE_ENTRY(pex_header, POST_MESSAGE)
        ("Sam Sysop", (const char *)(user + PEX_USER_NAME), "You dropped carrier", 1, 1);
    }
    if (post_then_print)
        PEX_SERVICE_ENTRY(pex_header, PRINT)("%s printed after the post", RECORDER_NAME);
    if (post_then_log)
        HOST_LOG(0, "%s logged after the post", RECORDER_NAME);
    return 1;
}

static int16_t start(int16_t argc, char **argv) {
    int i;
    HOST_LOG(0, "%s entry %d %s", argv[0], (int)argc, argc > 1 ? argv[1] : "");
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "take-alt-h") == 0)
            take_alt_h = 1;
        if (strcmp(argv[i], "hang-up") == 0)
            hang_up = 1;
        if (strcmp(argv[i], "remove-carrier") == 0)
            remove_carrier = 1;
        if (strcmp(argv[i], "twice") == 0)
            install_twice = 1;
        if (strncmp(argv[i], "post", 4) == 0)
            post = 1;
        if (strcmp(argv[i], "post-then-print") == 0)
            post_then_print = 1;
        if (strcmp(argv[i], "post-then-log") == 0)
            post_then_log = 1;
        if (strcmp(argv[i], "quiet-carrier") == 0)
            quiet_carrier = 1;
        if (strncmp(argv[i], "ini=", 4) == 0) {
            strncpy(ini_path, argv[i] + 4, sizeof ini_path - 1);
        }
        if (strcmp(argv[i], "wait") == 0) {
            char key;
            char text[2];
            log_ini_value();
            key = PEX_SERVICE_ENTRY(pex_header, WAIT_KEY)("yn");
            text[0] = key;
            text[1] = 0;
            HOST_LOG(0, "%s waited %s", RECORDER_NAME, text);
            log_ini_value();
        }
    }
    for (i = 0; i < (install_twice ? 2 : 1); ++i) {
        PEX_SERVICE_ENTRY(pex_header, INSTALL_HANDLER)(PEX_HANDLER_KIND_KEY, (void *)on_key, &pex_header);
        PEX_SERVICE_ENTRY(pex_header, INSTALL_HANDLER)(PEX_HANDLER_KIND_CARRIER, (void *)on_carrier, &pex_header);
    }
    if (argc > 1 && strcmp(argv[1], "done") == 0)
        return PEX_RESULT_DONE;
    return PEX_RESULT_STAY_LOADED;
}

PexHeader pex_header = {PEX_MAGIC_INITIALIZER, PEX_ABI_VERSION, start, {0}, {{0}}};
