// The module's side of the host: thin routines that call the host's services through the
// table in our exported header, and readers of the host's data slots and records.
// This is the one folder of the module that knows service numbers, slot numbers, handler
// kinds and record offsets; everything else in the module goes through these names, and the
// services and handler kinds come with their function types, so a mismatch does not compile.
#ifndef QUENLOW_MODULE_HOST_HOST_H
#define QUENLOW_MODULE_HOST_HOST_H

#include <cstdint>
#include <type_traits>

#include "pex/pex.h"

// The header the host finds, checks and fills; defined once in module/PexHeader.cpp and the
// only symbol the module file exports.
extern "C" __attribute__((visibility("default"))) PexHeader pex_header;

namespace host_detail {

// The function type PEX_SERVICES lists for each service number.
template <PexService Number> struct ServiceType;
#define QUENLOW_SERVICE_TYPE(id, number, name, type)                                                                   \
    template <> struct ServiceType<PEX_SERVICE_##id> { using Function = type; };
PEX_SERVICES(QUENLOW_SERVICE_TYPE)
#undef QUENLOW_SERVICE_TYPE

template <PexService Number> using ServiceFunction = typename ServiceType<Number>::Function;

// The entry point of one service as its listed type, or null when the host does not offer
// it. The type comes with the number, so a call with the arguments of another service does
// not compile.
template <PexService Number> inline ServiceFunction<Number> Service() {
    return reinterpret_cast<ServiceFunction<Number>>(pex_header.services[Number]);
}
static_assert(!std::is_invocable_v<ServiceFunction<PEX_SERVICE_MSG_BEGIN>, std::int16_t>,
              "a service cannot be called with the arguments of another");

// The function type PEX_HANDLER_KINDS lists for each handler kind.
template <PexHandlerKind Kind> struct HandlerType;
#define QUENLOW_HANDLER_TYPE(id, number, name, type)                                                                   \
    template <> struct HandlerType<PEX_HANDLER_KIND_##id> { using Function = type; };
PEX_HANDLER_KINDS(QUENLOW_HANDLER_TYPE)
#undef QUENLOW_HANDLER_TYPE

template <PexHandlerKind Kind> using HandlerFunction = typename HandlerType<Kind>::Function;

// Only values with a defined variadic form may follow a format; a text type passed by
// mistake would otherwise be copied onto the argument list byte for byte.
template <typename... Values> inline constexpr bool PlainArguments = (std::is_scalar_v<Values> && ...);

inline std::uint16_t ReadWord(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void WriteWord(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value & 0xFF);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

} // namespace host_detail

// A handler kind as a type of its own, so that the kind given to HostInstallHandler and
// HostRemoveHandler fixes the type of the handler: HandlerKindKey takes an
// std::int16_t (std::uint16_t) routine, HandlerKindCarrier an std::int16_t (void) one.
template <PexHandlerKind Kind> struct HandlerKind { static constexpr std::int16_t number = Kind; };
#define QUENLOW_HANDLER_KIND(id, number, name, type)                                                                   \
    inline constexpr HandlerKind<PEX_HANDLER_KIND_##id> HandlerKind##name{};
PEX_HANDLER_KINDS(QUENLOW_HANDLER_KIND)
#undef QUENLOW_HANDLER_KIND

// The kind 0 log line, the key code of Alt-H, and the stay-loaded result.
inline constexpr std::int16_t HostLogKindNormal = 0;
inline constexpr std::uint16_t KeyCodeAltH = PEX_KEY_ALT_H;
inline constexpr std::int16_t ResultDone = PEX_RESULT_DONE;
inline constexpr std::int16_t ResultStayLoaded = PEX_RESULT_STAY_LOADED;

// The module's context as the host records it with each handler: our own header.
inline void* HostModuleContext() { return &pex_header; }

// Services. A service the host leaves null is skipped; HostWaitKey then gives 0.

template <typename... Values> inline void HostPrint(const char* format, Values... values) {
    static_assert(host_detail::PlainArguments<Values...>, "pass texts as const char *");
    if (auto print = host_detail::Service<PEX_SERVICE_PRINT>())
        print(format, values...);
}

inline void HostSetColor(std::uint8_t attribute) {
    if (auto setColor = host_detail::Service<PEX_SERVICE_SET_COLOR>())
        setColor(attribute);
}

inline char HostWaitKey(const char* keys) {
    auto waitKey = host_detail::Service<PEX_SERVICE_WAIT_KEY>();
    return waitKey != nullptr ? waitKey(keys) : '\0';
}

inline void HostKeyOut(std::int16_t key) {
    if (auto keyOut = host_detail::Service<PEX_SERVICE_KEY_OUT>())
        keyOut(key);
}

inline void HostReadIniValue(const char* path, const char* key, char* destination, std::int16_t capacity) {
    if (auto read = host_detail::Service<PEX_SERVICE_READ_INI_VALUE>()) {
        read(path, key, destination, capacity);
    }
}

// The handler must have the type of its kind: a routine of another kind does not compile.
template <PexHandlerKind Kind>
inline void HostInstallHandler(HandlerKind<Kind> kind, host_detail::HandlerFunction<Kind> handler, void* context) {
    if (auto install = host_detail::Service<PEX_SERVICE_INSTALL_HANDLER>()) {
        install(kind.number, reinterpret_cast<void*>(handler), context);
    }
}

template <PexHandlerKind Kind>
inline void HostRemoveHandler(HandlerKind<Kind> kind, host_detail::HandlerFunction<Kind> handler, void* context) {
    if (auto remove = host_detail::Service<PEX_SERVICE_REMOVE_HANDLER>()) {
        remove(kind.number, reinterpret_cast<void*>(handler), context);
    }
}

namespace host_detail {

template <typename Kind, typename Handler>
concept Installable = requires(Kind kind, Handler handler) {
    HostInstallHandler(kind, handler, nullptr);
};
static_assert(Installable<decltype(HandlerKindKey), PexKeyHandlerFn> &&
                  !Installable<decltype(HandlerKindCarrier), PexKeyHandlerFn> &&
                  !Installable<std::int16_t, PexKeyHandlerFn>,
              "a handler installs under its own kind only, named, not as a number");

} // namespace host_detail

template <typename... Values> inline void HostLog(std::int16_t kind, const char* format, Values... values) {
    static_assert(host_detail::PlainArguments<Values...>, "pass texts as const char *");
    if (auto log = host_detail::Service<PEX_SERVICE_LOG>())
        log(kind, format, values...);
}

inline void HostHangUp() {
    if (auto hangUp = host_detail::Service<PEX_SERVICE_HANG_UP>())
        hangUp();
}

inline void HostMsgBegin(const char* line) {
    if (auto begin = host_detail::Service<PEX_SERVICE_MSG_BEGIN>())
        begin(line);
}

inline void HostMsgAppend(const char* line) {
    if (auto append = host_detail::Service<PEX_SERVICE_MSG_APPEND>())
        append(line);
}

inline void HostPostMessage(const char* from, const char* to, const char* subject, std::int16_t area,
                            std::uint8_t isPrivate) {
    if (auto post = host_detail::Service<PEX_SERVICE_POST_MESSAGE>()) {
        post(from, to, subject, area, isPrivate);
    }
}

// Data items, read from the data block on every use: the host keeps them current.

inline unsigned char* HostUser() { return static_cast<unsigned char*>(pex_header.data[PEX_SLOT_USER].ptr); }

inline const unsigned char* HostDate() { return static_cast<const unsigned char*>(pex_header.data[PEX_SLOT_DATE].ptr); }

inline const unsigned char* HostTime() { return static_cast<const unsigned char*>(pex_header.data[PEX_SLOT_TIME].ptr); }

inline const char* HostMenuName() { return static_cast<const char*>(pex_header.data[PEX_SLOT_MENU_NAME].ptr); }

inline const char* HostTextF() { return static_cast<const char*>(pex_header.data[PEX_SLOT_TEXT_F].ptr); }

inline const char* HostSysPath() { return static_cast<const char*>(pex_header.data[PEX_SLOT_SYS_PATH].ptr); }

inline const unsigned char* HostRecordS() {
    return static_cast<const unsigned char*>(pex_header.data[PEX_SLOT_RECORD_S].ptr);
}

inline std::int32_t HostValueB() { return pex_header.data[PEX_SLOT_VALUE_B].value; }

// Fields of the caller's record and of the host's record that the module uses.

inline const char* HostUserName() { return reinterpret_cast<const char*>(HostUser() + PEX_USER_NAME); }

inline const char* HostUserAlias() { return reinterpret_cast<const char*>(HostUser() + PEX_USER_ALIAS); }

inline const char* HostUserPhone() { return reinterpret_cast<const char*>(HostUser() + PEX_USER_PHONE); }

inline const char* HostUserCity() { return reinterpret_cast<const char*>(HostUser() + PEX_USER_CITY); }

inline const char* HostUserLanguage() { return reinterpret_cast<const char*>(HostUser() + PEX_USER_LANGUAGE); }

// The caller's L value; the only host data the module ever writes.
inline std::uint16_t HostUserLevel() { return host_detail::ReadWord(HostUser() + PEX_USER_LEVEL); }

inline void HostSetUserLevel(std::uint16_t level) { host_detail::WriteWord(HostUser() + PEX_USER_LEVEL, level); }

// The caller's X value.
inline std::uint16_t HostUserExpiryLevel() { return host_detail::ReadWord(HostUser() + PEX_USER_EXPIRY_LEVEL); }

inline const char* HostSysopName() { return reinterpret_cast<const char*>(HostRecordS() + PEX_SYSTEM_SYSOP_NAME); }

#endif // QUENLOW_MODULE_HOST_HOST_H
