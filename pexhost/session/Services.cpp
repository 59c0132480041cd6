// The services a module calls through its table. They have C linkage and no context, so
// each finds the process's one session and hands the call to it; with no session (a call
// outside any session, which a well-behaved module never makes) they do nothing. None lets
// an exception out into the module, which may be built without them: a service that throws
// is written to the log as a failure of that service and returns its failure value.
#include "pexhost/session/Session.h"

#include <exception>
#include <string>
#include <type_traits>

namespace pexhost {
namespace {

void log_failure(Session &session, const char *service, const char *reason) noexcept {
    try {
        session.log(std::string(service) + " failed: " + reason);
    } catch (...) {
        // The log itself failed; there is nowhere left to report it.
    }
}

// Runs work with the current session, if there is one. Its result is returned; when there is
// no session, or work throws, `failed` is, an exception being logged as a failure of
// `service`.
template <typename Result, typename Work>
Result with_session(const char *service, Result failed, Work &&work) noexcept {
    Session *session = Session::current();
    if (session == nullptr)
        return failed;
    try {
        session->begin_service();
        return work(*session);
    } catch (const std::exception &error) {
        log_failure(*session, service, error.what());
    } catch (...) {
        log_failure(*session, service, "an exception of unknown type");
    }
    return failed;
}

// The same for a service that returns nothing.
template <typename Work> void with_session(const char *service, Work &&work) noexcept {
    with_session(service, 0, [&](Session &session) {
        work(session);
        return 0;
    });
}

extern "C" void service_KeyOut(int16_t key) noexcept {
    with_session("HostKeyOut", [&](Session &session) { session.key_out(key); });
}

extern "C" void service_Print(const char *format, ...) noexcept {
    if (format == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    with_session("HostPrint", [&](Session &session) { session.print(format_bounded(format, arguments)); });
    va_end(arguments);
}

extern "C" char service_WaitKey(const char *keys) noexcept {
    return with_session("HostWaitKey", '\0', [&](Session &session) { return session.wait_key(keys); });
}

extern "C" void service_Log(int16_t, const char *format, ...) noexcept {
    if (format == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    with_session("HostLog", [&](Session &session) { session.log(format_bounded(format, arguments)); });
    va_end(arguments);
}

extern "C" void service_HangUp(void) noexcept {
    with_session("HostHangUp", [](Session &session) { session.hang_up(); });
}

extern "C" void service_PostMessage(const char *from, const char *to, const char *subject, int16_t area,
                                    uint8_t is_private) noexcept {
    with_session("HostPostMessage", [&](Session &session) { session.post_message(from, to, subject, area, is_private); });
}

extern "C" void service_InstallHandler(int16_t kind, void *handler, void *context) noexcept {
    with_session("HostInstallHandler", [&](Session &session) { session.install_handler(kind, handler, context); });
}

extern "C" void service_MsgBegin(const char *line) noexcept {
    with_session("HostMsgBegin", [&](Session &session) { session.message_begin(line); });
}

extern "C" void service_MsgAppend(const char *line) noexcept {
    with_session("HostMsgAppend", [&](Session &session) { session.message_append(line); });
}

extern "C" void service_RemoveHandler(int16_t kind, void *handler, void *context) noexcept {
    with_session("HostRemoveHandler", [&](Session &session) { session.remove_handler(kind, handler, context); });
}

extern "C" void service_SetColor(uint8_t attribute) noexcept {
    with_session("HostSetColor", [&](Session &session) { session.set_color(attribute); });
}

extern "C" void service_ReadIniValue(const char *path, const char *key, char *destination, int16_t capacity) noexcept {
    with_session("HostReadIniValue", [&](Session &session) { session.read_ini_value(path, key, destination, capacity); });
}

// A routine fits a slot only when it has the type PEX_SERVICES lists for that slot's number.
template <typename Routine, typename Listed> inline constexpr bool fits_slot = std::is_convertible_v<Routine, Listed>;
static_assert(!fits_slot<decltype(&service_SetColor), PexKeyOutFn>,
              "a routine of another service's type must not fit a slot");

} // namespace

void register_services(void *services[PEX_SERVICE_COUNT]) {
#define PEXHOST_REGISTER_SERVICE(id, number, name, type)                                                               \
    static_assert(fits_slot<decltype(&service_##name), type>,                                                          \
                  "service_" #name " does not have the type PEX_SERVICES lists for it");                               \
    services[PEX_SERVICE_##id] = reinterpret_cast<void *>(static_cast<type>(&service_##name));
    PEX_SERVICES(PEXHOST_REGISTER_SERVICE)
#undef PEXHOST_REGISTER_SERVICE
}

} // namespace pexhost
