// The script's events as a caller's line: bytes typed ahead, events kept while a module
// waits, and the call's events in the script's order.
#include "pexhost/local/ScriptTerminal.h"

#include "pexhost/screen/Screen.h"

#include <cstdio>

namespace pexhost {

// Turns the script's events into what three readers want: bytes for a waiting module, keys for the
// message reader and events for the call. They share typed_ for bytes, deferred_ for events met
// too early and dropped_ for a caller who is gone. next_byte reads the source directly and sets
// other events aside at the back of deferred_, while next and host_key go through next_event,
// which empties deferred_ before it reads the source. No Type event is ever put in deferred_.
void ScriptTerminal::send(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
}

std::optional<char> ScriptTerminal::next_byte() {
    while (typed_.empty()) {
        if (dropped_)
            return std::nullopt;
        // Asks the source, not next_event: that would hand back the event just deferred, and the
        // loop would never end.
        std::optional<SessionEvent> event = source_();
        if (!event || event->kind == SessionEvent::Kind::Drop || event->kind == SessionEvent::Kind::Logoff) {
            // The caller is gone while a module waits; the event itself stays for the call
            // (a logoff, or the end of input, is still a logoff there).
            if (event)
                deferred_.push_back(*event);
            // Looked at only when typed_ is empty, so bytes typed before the drop are still handed
            // out. Once set, neither byte reader asks the source again.
            dropped_ = true;
            return std::nullopt;
        }
        if (event->kind == SessionEvent::Kind::Type)
            typed_.append(event->text);
        else
            deferred_.push_back(std::move(*event));
    }
    return take_typed();
}

void ScriptTerminal::print(std::string_view cp437) {
    if (session_ != nullptr)
        session_->print(cp437);
}

void ScriptTerminal::color(uint8_t attribute) {
    if (session_ != nullptr)
        session_->set_color(attribute);
}

CallEvent ScriptTerminal::next() {
    while (true) {
        std::optional<SessionEvent> event = next_event();
        if (!event)
            return CallEvent(CallEvent::Kind::Logoff);
        // An event deferred by a module is traced here when the call takes it, not when it was
        // met.
        if (trace_ != nullptr)
            *trace_ << "\npexhost: event " << describe(*event) << "\n";
        switch (event->kind) {
        // Stays in the loop: "type y\r" followed by "menu FILES" leaves two bytes in typed_ and
        // returns the Menu event.
        case SessionEvent::Kind::Type: typed_ += event->text; break;
        case SessionEvent::Kind::Menu: return CallEvent(CallEvent::Kind::Menu, event->text);
        case SessionEvent::Kind::Mail: return CallEvent(CallEvent::Kind::Mail, event->text);
        case SessionEvent::Kind::Key: return CallEvent::sysop_keys({event->key});
        case SessionEvent::Kind::Drop: return CallEvent(CallEvent::Kind::CarrierLost, "drop event");
        case SessionEvent::Kind::Logoff: return CallEvent(CallEvent::Kind::Logoff);
        }
    }
}

std::optional<char> ScriptTerminal::host_key() {
    while (typed_.empty()) {
        if (dropped_)
            return std::nullopt;
        std::optional<SessionEvent> event = next_event();
        if (!event)
            return std::nullopt;
        if (event->kind != SessionEvent::Kind::Type) {
            // Back to the front, where it came from: with a key and then a menu deferred,
            // push_back would let the menu overtake the key.
            deferred_.push_front(std::move(*event));
            return std::nullopt;
        }
        typed_.append(event->text);
    }
    return take_typed();
}

std::optional<SessionEvent> ScriptTerminal::next_event() {
    if (!deferred_.empty()) {
        SessionEvent event = std::move(deferred_.front());
        deferred_.pop_front();
        return event;
    }
    return source_();
}

// Needs a byte in typed_, since front() on an empty string is undefined; both callers loop until
// there is one.
char ScriptTerminal::take_typed() {
    const char byte = typed_.front();
    typed_.erase(0, 1);
    return byte;
}

std::string describe(const SessionEvent &event) {
    const std::string where = "(line " + std::to_string(event.line) + ")";
    switch (event.kind) {
    case SessionEvent::Kind::Menu: return "menu " + cp437_to_utf8(event.text) + " " + where;
    // Gives the size only, so typed control bytes do not reach the trace.
    case SessionEvent::Kind::Type: return "type " + std::to_string(event.text.size()) + " bytes " + where;
    case SessionEvent::Kind::Key: {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", event.key);
        return std::string("key 0x") + code + " " + where;
    }
    case SessionEvent::Kind::Mail: return event.text + " " + where;
    case SessionEvent::Kind::Drop: return "drop " + where;
    case SessionEvent::Kind::Logoff: return "logoff " + where;
    }
    return where;
}

} // namespace pexhost
