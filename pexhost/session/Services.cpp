// The services a module calls through its table. They have C linkage and no context, so
// each finds the process's one session and hands the call to it; with no session (a call
// outside any session, which a well-behaved module never makes) they do nothing.
#include "pexhost/session/Session.h"

namespace pexhost {
namespace {

extern "C" void service_key_out(int16_t key) {
    if (Session *session = Session::current())
        session->key_out(key);
}

extern "C" void service_print(const char *format, ...) {
    Session *session = Session::current();
    if (session == nullptr || format == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = format_bounded(format, arguments);
    va_end(arguments);
    session->print(text);
}

extern "C" char service_wait_key(const char *keys) {
    Session *session = Session::current();
    return session != nullptr ? session->wait_key(keys) : '\0';
}

extern "C" void service_log(int16_t, const char *format, ...) {
    Session *session = Session::current();
    if (session == nullptr || format == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string text = format_bounded(format, arguments);
    va_end(arguments);
    session->log(text);
}

extern "C" void service_hang_up(void) {
    if (Session *session = Session::current())
        session->hang_up();
}

extern "C" void service_post_message(const char *from, const char *to, const char *subject,
                                     int16_t area, uint8_t is_private) {
    if (Session *session = Session::current())
        session->post_message(from, to, subject, area, is_private);
}

extern "C" void service_install_handler(int16_t kind, void *handler, void *context) {
    if (Session *session = Session::current())
        session->install_handler(kind, handler, context);
}

extern "C" void service_msg_begin(const char *line) {
    if (Session *session = Session::current())
        session->message_begin(line);
}

extern "C" void service_msg_append(const char *line) {
    if (Session *session = Session::current())
        session->message_append(line);
}

extern "C" void service_remove_handler(int16_t kind, void *handler, void *context) {
    if (Session *session = Session::current())
        session->remove_handler(kind, handler, context);
}

extern "C" void service_set_color(uint8_t attribute) {
    if (Session *session = Session::current())
        session->set_color(attribute);
}

extern "C" void service_read_ini_value(const char *path, const char *key, char *destination,
                                       int16_t capacity) {
    if (Session *session = Session::current())
        session->read_ini_value(path, key, destination, capacity);
}

template <typename Function> void *entry_point(Function *function) {
    return reinterpret_cast<void *>(function);
}

} // namespace

void register_services(void *services[PEX_SERVICE_COUNT]) {
    services[PEX_SERVICE_KEY_OUT] = entry_point(service_key_out);
    services[PEX_SERVICE_PRINT] = entry_point(service_print);
    services[PEX_SERVICE_WAIT_KEY] = entry_point(service_wait_key);
    services[PEX_SERVICE_LOG] = entry_point(service_log);
    services[PEX_SERVICE_HANG_UP] = entry_point(service_hang_up);
    services[PEX_SERVICE_POST_MESSAGE] = entry_point(service_post_message);
    services[PEX_SERVICE_INSTALL_HANDLER] = entry_point(service_install_handler);
    services[PEX_SERVICE_MSG_BEGIN] = entry_point(service_msg_begin);
    services[PEX_SERVICE_MSG_APPEND] = entry_point(service_msg_append);
    services[PEX_SERVICE_REMOVE_HANDLER] = entry_point(service_remove_handler);
    services[PEX_SERVICE_SET_COLOR] = entry_point(service_set_color);
    services[PEX_SERVICE_READ_INI_VALUE] = entry_point(service_read_ini_value);
}

} // namespace pexhost
