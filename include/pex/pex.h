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
#define PEX_MAGIC_INITIALIZER                                                                                          \
    { 'P', 'E', 'X', 'M', 'O', 'D', '\0', '\0' }

#define PEX_ABI_VERSION 1u

#define PEX_SERVICE_COUNT 256
#define PEX_SLOT_COUNT 36

/* Results of the entry routine. */
#define PEX_RESULT_DONE 0
#define PEX_RESULT_STAY_LOADED (-1)

/*
 * Services.
 *
 * A module calls the host through `services`: entry n is the routine of service n, of the
 * function type that PEX_SERVICES (below) pairs with n, or null where the host offers
 * nothing; a module skips a null service. Every routine has C linkage and returns to its
 * caller: nothing unwinds out of a service into a module. A routine keeps no pointer it was
 * given past its return unless its paragraph says so. Texts are NUL-terminated code page
 * 437; a variadic service formats like printf, and only scalars and texts may follow the
 * format. No service returns an error: when the host cannot carry one out, it writes the
 * reason to its log and the service returns as if there were nothing to do (HostWaitKey
 * then gives 0).
 */

/* HostKeyOut(key): writes the character in the low byte of key to the caller's screen; 13
 * (CR) ends the line. Returns nothing. */
typedef void (*PexKeyOutFn)(int16_t key);

/* HostPrint(format, ...): writes the formatted text to the caller's screen in the current
 * colour; a result longer than 8191 bytes is cut, a null format writes nothing. format and
 * the texts after it are read during the call only. Returns nothing. */
typedef void (*PexPrintFn)(const char *format, ...);

/* HostWaitKey(keys): waits until the caller types one of the characters of keys and returns
 * it; other keys are ignored, and a CR LF pair or a lone LF counts as one CR. When the line
 * drops during the wait it returns the first character of keys at once (0 when keys is
 * empty or null), and once the module has returned to the host the session ends as a loss
 * of carrier. keys is read during the call only. */
typedef char (*PexWaitKeyFn)(const char *keys);

/* HostLog(kind, format, ...): writes the formatted text as one line of the host's log, with
 * the date, time and node; kind 0 is an ordinary line. The host escapes control bytes; a
 * null format writes nothing. The texts are read during the call only. Returns nothing. */
typedef void (*PexLogFn)(int16_t kind, const char *format, ...);

/* HostHangUp(void): asks the host to drop the caller's line. It does so once the module has
 * returned to it (from the entry routine or the handler that asked), and then calls the
 * carrier handlers still installed, as for a loss of carrier. Returns nothing. */
typedef void (*PexHangUpFn)(void);

/* HostPostMessage(from, to, subject, area, is_private): posts the lines given since the
 * latest HostMsgBegin, in their order, as one message from `from` to `to` in the message
 * area numbered area, private when is_private is 1. The lines are used up: the next message
 * starts empty. The texts are copied during the call. Returns nothing; a message the host
 * cannot store is reported in its log. */
typedef void (*PexPostMessageFn)(const char *from, const char *to, const char *subject, int16_t area, uint8_t is_private);

/* HostInstallHandler(kind, handler, context): registers handler, a function of the type
 * PEX_HANDLER_KINDS (below) pairs with kind, with context (a module passes its own header).
 * A registration is the triple (kind, handler, context): installing a triple that is
 * already registered changes nothing, so it stays one registration in its first place and
 * one HostRemoveHandler withdraws it. Handlers of one kind are called in the order of
 * installation. The host keeps both pointers until the registration is removed or the
 * module is unloaded. An unknown kind or a null handler is refused and logged. Returns
 * nothing. */
typedef void (*PexInstallHandlerFn)(int16_t kind, void *handler, void *context);

/* HostMsgBegin(line): drops any lines not yet posted and makes line the first line of the
 * next message. line is copied during the call. Returns nothing. */
typedef void (*PexMsgBeginFn)(const char *line);

/* HostMsgAppend(line): adds line after the lines of the message being composed (as its
 * first line when none was begun). line is copied during the call. Returns nothing. */
typedef void (*PexMsgAppendFn)(const char *line);

/* HostRemoveHandler(kind, handler, context): withdraws the registration of exactly this
 * kind, handler and context; one that does not exist is ignored, and registrations that
 * differ in any of the three stay. A handler may remove itself or another while an event
 * is being handled; a removed handler is not called again, not even by the event under
 * way. Returns nothing. */
typedef void (*PexRemoveHandlerFn)(int16_t kind, void *handler, void *context);

/* HostSetColor(attribute): sets the colour of what is printed next, as a PC text attribute
 * (background in the high nibble, foreground in the low one). Returns nothing. */
typedef void (*PexSetColorFn)(uint8_t attribute);

/* HostReadIniValue(path, key, destination, capacity): copies the value of the first entry
 * named key (ASCII case ignored, in any section) of the INI file at path, relative to the
 * system directory, into destination as a NUL-terminated text of at most capacity bytes,
 * terminator included; a longer value is cut to capacity - 1 bytes. A missing file or key
 * gives the empty text; nothing is written when capacity <= 0 or destination is null. The
 * pointers are used during the call only. Returns nothing. */
typedef void (*PexReadIniValueFn)(const char *path, const char *key, char *destination, int16_t capacity);

/*
 * The services, one line each: PEX_SERVICES(X) expands X(ID, number, Name, FunctionType)
 * for every service, in the order of their numbers. ID names the enumerator
 * PEX_SERVICE_<ID> and the function type PexServiceFn_<ID>; Name is the service's name
 * without its Host prefix. Everything else that pairs a service with its number or its
 * type is generated from this list, so that a routine of the wrong type for its number
 * does not compile. A number, once given, is never reused: a withdrawn service leaves its
 * number empty, and a new service takes a number not used before.
 */
#define PEX_SERVICES(X)                                                                                                \
    X(KEY_OUT, 23, KeyOut, PexKeyOutFn)                                                                                \
    X(PRINT, 27, Print, PexPrintFn)                                                                                    \
    X(WAIT_KEY, 133, WaitKey, PexWaitKeyFn)                                                                            \
    X(LOG, 135, Log, PexLogFn)                                                                                         \
    X(HANG_UP, 136, HangUp, PexHangUpFn)                                                                               \
    X(POST_MESSAGE, 137, PostMessage, PexPostMessageFn)                                                                \
    X(INSTALL_HANDLER, 146, InstallHandler, PexInstallHandlerFn)                                                       \
    X(MSG_BEGIN, 166, MsgBegin, PexMsgBeginFn)                                                                         \
    X(MSG_APPEND, 167, MsgAppend, PexMsgAppendFn)                                                                      \
    X(REMOVE_HANDLER, 186, RemoveHandler, PexRemoveHandlerFn)                                                          \
    X(SET_COLOR, 189, SetColor, PexSetColorFn)                                                                         \
    X(READ_INI_VALUE, 193, ReadIniValue, PexReadIniValueFn)

/* Service numbers: the index into `services` of each entry point. */
#define PEX_SERVICE_ENUMERATOR_(id, number, name, type) PEX_SERVICE_##id = number,
enum PexService { PEX_SERVICES(PEX_SERVICE_ENUMERATOR_) };
#undef PEX_SERVICE_ENUMERATOR_

/* The function type of each service by its ID: PexServiceFn_PRINT is PexPrintFn. */
#define PEX_SERVICE_TYPEDEF_(id, number, name, type) typedef type PexServiceFn_##id;
PEX_SERVICES(PEX_SERVICE_TYPEDEF_)
#undef PEX_SERVICE_TYPEDEF_

/* The entry of service ID in a header's table, as its listed type (null when not offered):
 * PEX_SERVICE_ENTRY(pex_header, LOG)(0, "started"). */
#define PEX_SERVICE_ENTRY(header, id) ((PexServiceFn_##id)(header).services[PEX_SERVICE_##id])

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

/*
 * Handlers, by kind. A handler returns 1 when it acted, 0 when not.
 */

/* Kind 6, a sysop key: called with the key as a PC BIOS code, scan code high, character
 * low. The host calls the key handlers in the order of installation until one returns 1. */
typedef int16_t (*PexKeyHandlerFn)(uint16_t key);

/* Kind 7, the caller's carrier is gone: called with nothing, every carrier handler once, in
 * the order of installation. */
typedef int16_t (*PexCarrierHandlerFn)(void);

/*
 * The handler kinds, one line each: PEX_HANDLER_KINDS(X) expands X(ID, number, Name,
 * FunctionType) for every kind, in the order of their numbers. ID names the enumerator
 * PEX_HANDLER_KIND_<ID> and the function type PexHandlerFn_<ID>; Name is the kind's name
 * after HandlerKind. Whatever pairs a kind with its number or its handler's type is
 * generated from this list, as for the services, so that a handler of the wrong type for
 * its kind does not compile. A number, once given, is never reused.
 */
#define PEX_HANDLER_KINDS(X)                                                                                           \
    X(KEY, 6, Key, PexKeyHandlerFn)                                                                                    \
    X(CARRIER, 7, Carrier, PexCarrierHandlerFn)

/* Handler kinds for HostInstallHandler and HostRemoveHandler. */
#define PEX_HANDLER_KIND_ENUMERATOR_(id, number, name, type) PEX_HANDLER_KIND_##id = number,
enum PexHandlerKind { PEX_HANDLER_KINDS(PEX_HANDLER_KIND_ENUMERATOR_) };
#undef PEX_HANDLER_KIND_ENUMERATOR_

/* The function type of each kind's handlers by its ID: PexHandlerFn_KEY is PexKeyHandlerFn. */
#define PEX_HANDLER_KIND_TYPEDEF_(id, number, name, type) typedef type PexHandlerFn_##id;
PEX_HANDLER_KINDS(PEX_HANDLER_KIND_TYPEDEF_)
#undef PEX_HANDLER_KIND_TYPEDEF_

/* The PC BIOS code of Alt-H: scan code 0x23 high, character 0 low. */
#define PEX_KEY_ALT_H 0x2300u

/* Offsets and sizes in the host's user record (1024 bytes, zero-filled, texts
 * NUL-terminated code page 437, integers little-endian). */
#define PEX_USER_RECORD_SIZE 1024
#define PEX_USER_NUMBER 0x000 /* uint32_t */
#define PEX_USER_NAME 0x004   /* 36 bytes */
#define PEX_USER_NAME_SIZE 36
#define PEX_USER_ALIAS 0x028 /* 36 bytes */
#define PEX_USER_ALIAS_SIZE 36
#define PEX_USER_LEVEL 0x060 /* uint16_t, the L value */
#define PEX_USER_PHONE 0x062 /* 20 bytes */
#define PEX_USER_PHONE_SIZE 20
#define PEX_USER_CITY 0x096 /* 26 bytes */
#define PEX_USER_CITY_SIZE 26
#define PEX_USER_LANGUAGE 0x227 /* 16 bytes */
#define PEX_USER_LANGUAGE_SIZE 16
#define PEX_USER_EXPIRY_LEVEL 0x367 /* uint16_t, the X value */

/* Offset of the sysop's name in the host's system record. */
#define PEX_SYSTEM_SYSOP_NAME 0x51

/* A data slot: a pointer to host-owned memory, or (slot 17) the value itself. */
typedef union PexSlot {
    void *ptr;
    int32_t value;
} PexSlot;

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
