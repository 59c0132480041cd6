// The node's line over its sockets, a telnet stream whether the caller came by telnet or by
// SSH: it feeds the caller's link, the sysop's console and the clock into a NodeLine and
// writes out what that gives, waiting in ppoll in between. It is the session's line, the
// terminal of the login and the menus, and the call's source of events at once.
#pragma once

#include "pexhost/call/CallDriver.h"
#include "pexhost/line/CallerLine.h"
#include "pexhost/line/CallerLink.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/line/NodeLine.h"
#include "pexhost/node/ConsoleLink.h"
#include "pexhost/node/NodeProcess.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Session.h"

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

class TelnetTerminal : public CallerLine, public CallerTerminal, public CallEvents {
public:
    using Clock = NodeLine::Clock;

    // stop_asked says whether the system is stopping; it is asked at every wait.
    TelnetTerminal(CallerLink &caller, const NodeOptions &options, std::function<bool()> stop_asked);
    ~TelnetTerminal() override;
    TelnetTerminal(const TelnetTerminal &) = delete;
    TelnetTerminal &operator=(const TelnetTerminal &) = delete;

    void start();
    // What the link already holds goes through the line: over SSH, the terminal's type and
    // size answer the telnet questions at once, before the log names them.
    void settle();
    // After the login: the caller's encoding is known, and the screen goes through the
    // session so that the console sees it.
    void attach(Session &session, Encoding encoding);

    // CallerLine and CallerTerminal.
    void send(std::string_view bytes) override;
    // Called inside a module (HostWaitKey) or by the login: keys are kept for later.
    std::optional<char> next_byte() override;
    // The login or the module used the byte it took: the idle clock starts again.
    void used_input() override;
    void hang_up() override;
    bool closing_normally() const override { return line_.closing_normally(); }
    void print(std::string_view cp437) override;
    void color(uint8_t attribute) override;

    // CallEvents: the next event with the sysop's keys delivered; a host key is a typed byte
    // that, once taken, restarts the idle clock.
    CallEvent next() override;
    std::optional<char> host_key() override;
    TerminalSize size() const override { return {line_.telnet().width(), line_.telnet().height()}; }
    // Only the call's own waits (next) end then; a module's wait for a key goes on.
    void wake_at(std::optional<Clock::time_point> at) override { call_wake_ = at; }
    void end_call_at(std::optional<Clock::time_point> at, const std::string &goodbye, const std::string &reason) override {
        line_.end_call_at(at, goodbye, reason);
    }

    const std::string &loss() const { return line_.loss(); }
    const std::string &time_up() const { return line_.time_up(); }
    const TelnetConnection &telnet() const { return line_.telnet(); }
    Clock::time_point login_deadline() const { return line_.login_deadline(); }

    // The node taken after the login, when it is not the number the caller was greeted with.
    void set_node(int node);
    // The console's listening socket, NODES/NODEn.SOCK in the private node folder.
    void open_console();
    // Each piece of the caller's screen, as the session renders it.
    void console_output(std::string_view cp437, bool is_color, uint8_t attribute);
    void set_status_text(std::string caller, std::string menu);
    // Told each time the caller's input is used (for the status file's idle time).
    void watch_input(std::function<void()> heard) { heard_ = std::move(heard); }

private:
    // Waits for the next event. With deliver_keys false (inside a module, or before the
    // session), console keys are queued. until: the wait ends by then with Event::None.
    NodeLine::Event wait(bool deliver_keys, std::optional<Clock::time_point> until = std::nullopt);
    // Once, in the menus or inside a module alike: why a logged-in caller is logged off.
    void log_time_up();
    void flush();
    void read_caller();
    void accept_console();
    void read_console();
    void send_console();

    CallerLink &caller_;
    int node_;
    std::function<bool()> stop_asked_;
    std::function<void()> heard_;
    ConsoleLink console_;
    NodeLine line_;
    ScreenRenderer renderer_;
    Session *session_ = nullptr;
    bool time_up_logged_ = false;
    std::size_t column_ = 0;                     // where the host's own text left the caller's cursor
    std::optional<Clock::time_point> call_wake_; // when the call looks at the caller's time
    sigset_t wait_mask_;
};

} // namespace pexhost
