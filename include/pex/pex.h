/*
 * The loadable-module contract between a PEX module and its host, ABI version 1.
 *
 * This one header is all that a module and a host share: the layout of the header a
 * module exports as `pex_header`, the numbers of the host's services and data slots,
 * the kinds of event handlers and the types of every function that crosses the line.
 * It is plain C, so a host or a module written in C can include it as well as C++.
 *
 * Life of a module: the host loads the shared object, finds `pex_header`, checks
 * `magic` and `abi_version`, fills `services` (null where it offers nothing) and
 * `data`, then calls `entry` with the usual argument list (argv[0] the module's name,
 * argv[argc] null). A result of 0 means the module is done and may be unloaded; -1
 * means it installed handlers and must stay loaded.
 */
#ifndef PEX_PEX_H
#define PEX_PEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name of the one symbol a module exports. */
#define PEX_HEADER_SYMBOL "pex_header"

/* The bytes P E X M O D 0x00 0x00 that open every module header. */
#define PEX_MAGIC_SIZE 8
#define PEX_MAGIC_INITIALIZER { 'P', 'E', 'X', 'M', 'O', 'D', '\0', '\0' }

#define PEX_ABI_VERSION 1u

#define PEX_SERVICE_COUNT 256
#define PEX_SLOT_COUNT 36

/* Results of the entry routine. */
#define PEX_RESULT_DONE 0
#define PEX_RESULT_STAY_LOADED (-1)

/* Service numbers: the index into `services` of each entry point. */
enum PexService {
    PEX_SERVICE_KEY_OUT = 23,          /* HostKeyOut */
    PEX_SERVICE_PRINT = 27,            /* HostPrint */
    PEX_SERVICE_WAIT_KEY = 133,        /* HostWaitKey */
    PEX_SERVICE_LOG = 135,             /* HostLog */
    PEX_SERVICE_HANG_UP = 136,         /* HostHangUp */
    PEX_SERVICE_POST_MESSAGE = 137,    /* HostPostMessage */
    PEX_SERVICE_INSTALL_HANDLER = 146, /* HostInstallHandler */
    PEX_SERVICE_MSG_BEGIN = 166,       /* HostMsgBegin */
    PEX_SERVICE_MSG_APPEND = 167,      /* HostMsgAppend */
    PEX_SERVICE_REMOVE_HANDLER = 186,  /* HostRemoveHandler */
    PEX_SERVICE_SET_COLOR = 189,       /* HostSetColor */
    PEX_SERVICE_READ_INI_VALUE = 193   /* HostReadIniValue */
};

/* Data slot numbers: the index into `data` of each item. */
enum PexSlotNumber {
    PEX_SLOT_USER = 0,       /* HostUser: the caller's live user record */
    PEX_SLOT_DATE = 1,       /* HostDate: 3 bytes, day, month, year modulo 100 */
    PEX_SLOT_TIME = 2,       /* HostTime: 3 bytes, hour, minute, second */
    PEX_SLOT_MENU_NAME = 10, /* HostMenuName: the caller's current menu */
    PEX_SLOT_TEXT_F = 11,    /* HostTextF: the caller's first name */
    PEX_SLOT_SYS_PATH = 14,  /* HostSysPath: the system directory, ending in '/' */
    PEX_SLOT_RECORD_S = 15,  /* HostRecordS: the system record, sysop's name at 0x51 */
    PEX_SLOT_VALUE_B = 17    /* HostValueB: the connection speed itself, 0 when local */
};

/* Handler kinds for HostInstallHandler and HostRemoveHandler. */
enum PexHandlerKind {
    PEX_HANDLER_KIND_KEY = 6,    /* int16_t (uint16_t bios_key): a sysop key */
    PEX_HANDLER_KIND_CARRIER = 7 /* int16_t (void): the caller's carrier is gone */
};

/* The PC BIOS code of Alt-H: scan code 0x23 high, character 0 low. */
#define PEX_KEY_ALT_H 0x2300u

/* Offsets and sizes in the host's user record (1024 bytes, zero-filled, texts
 * NUL-terminated code page 437, integers little-endian). */
#define PEX_USER_RECORD_SIZE 1024
#define PEX_USER_NUMBER 0x000        /* uint32_t */
#define PEX_USER_NAME 0x004          /* 36 bytes */
#define PEX_USER_NAME_SIZE 36
#define PEX_USER_ALIAS 0x028         /* 36 bytes */
#define PEX_USER_ALIAS_SIZE 36
#define PEX_USER_LEVEL 0x060         /* uint16_t, the L value */
#define PEX_USER_PHONE 0x062         /* 20 bytes */
#define PEX_USER_PHONE_SIZE 20
#define PEX_USER_CITY 0x096          /* 26 bytes */
#define PEX_USER_CITY_SIZE 26
#define PEX_USER_LANGUAGE 0x227      /* 16 bytes */
#define PEX_USER_LANGUAGE_SIZE 16
#define PEX_USER_EXPIRY_LEVEL 0x367  /* uint16_t, the X value */

/* Offset of the sysop's name in the host's system record. */
#define PEX_SYSTEM_SYSOP_NAME 0x51

/* A data slot: a pointer to host-owned memory, or (slot 17) the value itself. */
typedef union PexSlot {
    void *ptr;
    int32_t value;
} PexSlot;

/* Function types of the services, by service. All have C linkage. */
typedef void (*PexKeyOutFn)(int16_t key);
typedef void (*PexPrintFn)(const char *format, ...);
typedef char (*PexWaitKeyFn)(const char *keys);
typedef void (*PexLogFn)(int16_t kind, const char *format, ...);
typedef void (*PexHangUpFn)(void);
typedef void (*PexPostMessageFn)(const char *from, const char *to, const char *subject,
                                 int16_t area, uint8_t is_private);
typedef void (*PexInstallHandlerFn)(int16_t kind, void *handler, void *context);
typedef void (*PexMsgBeginFn)(const char *line);
typedef void (*PexMsgAppendFn)(const char *line);
typedef void (*PexRemoveHandlerFn)(int16_t kind, void *handler, void *context);
typedef void (*PexSetColorFn)(uint8_t attribute);
typedef void (*PexReadIniValueFn)(const char *path, const char *key, char *destination,
                                  int16_t capacity);

/* Handler types, by kind. The result is 1 when the handler acted, 0 when not. */
typedef int16_t (*PexKeyHandlerFn)(uint16_t key);
typedef int16_t (*PexCarrierHandlerFn)(void);

/* The module's start-up routine. */
typedef int16_t (*PexEntryFn)(int16_t argc, char **argv);

/* The header every module exports as `pex_header`, fields in this order. */
typedef struct PexHeader {
    char magic[PEX_MAGIC_SIZE];
    uint32_t abi_version;
    PexEntryFn entry;
    void *services[PEX_SERVICE_COUNT];
    PexSlot data[PEX_SLOT_COUNT];
} PexHeader;

#ifdef __cplusplus
}
#endif

#endif /* PEX_PEX_H */
