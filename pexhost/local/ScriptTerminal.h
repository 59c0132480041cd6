// The caller's line of a local session: the screen goes to an output stream, the typed
// bytes and every other event come from the session's script. It is the session's line, the
// host's screens' terminal and the call's source of events at once, so that a module waiting
// for a key and the call's own loop take the script's events in order.
#pragma once

#include "pexhost/call/CallDriver.h"
#include "pexhost/line/CallerLine.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/local/SessionScript.h"
#include "pexhost/session/Session.h"

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace pexhost {

class ScriptTerminal : public CallerLine, public CallerTerminal, public CallEvents {
public:
    // source gives the script's events in order, nullopt at its end. With trace, each event
    // the call takes is said there.
    ScriptTerminal(std::ostream &out, std::function<std::optional<SessionEvent>()> source, std::ostream *trace = nullptr)
        : out_(out), source_(std::move(source)), trace_(trace) {}

    // The host's own screens go to the caller through the session, as a module's do.
    void attach(Session &session) { session_ = &session; }

    // CallerLine: the rendered screen out; for a module waiting for a key, what is typed
    // already, then the `type` events that follow. Other events met on the way are kept for
    // the call, which takes them once the module has returned; a drop, a logoff or the end of
    // the script is the caller gone.
    void send(std::string_view bytes) override;
    std::optional<char> next_byte() override;
    void hang_up() override { dropped_ = true; }

    // CallerTerminal: only once attached; before, there is no screen to draw on.
    void print(std::string_view cp437) override;
    void color(uint8_t attribute) override;

    // CallEvents. A `type` event is typing ahead for the modules, not an event of the call;
    // the end of the script is a logoff.
    CallEvent next() override;
    // A key for the message reader: what is typed already, then the `type` events that
    // follow; any other event (or the end of the script) closes the reader and stays for the
    // call.
    std::optional<char> host_key() override;

private:
    std::optional<SessionEvent> next_event();
    char take_typed();

    std::ostream &out_;
    std::function<std::optional<SessionEvent>()> source_;
    std::ostream *trace_;
    Session *session_ = nullptr;
    std::string typed_;
    std::deque<SessionEvent> deferred_;
    bool dropped_ = false;
};

// How a trace names an event: its kind, what it carries and its line in the script.
std::string describe(const SessionEvent &event);

} // namespace pexhost
