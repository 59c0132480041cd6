// One caller's line on a node as a state machine over buffers and a clock it is given: the
// caller's bytes and the console's bytes go in, the time goes in with every question, and
// what comes out is the next event for the session (a typed byte, the sysop's keys, the loss
// of carrier, the system stopping) and the bytes to write to the caller and to the console.
// The clock ends a call that holds a node without a caller behind it: the login has a
// deadline whatever is typed, and only input the node acts on restarts the idle clock, with
// warnings before the idle hang-up; it also ends a call whose time is up, at the moment the
// call gives. It owns no socket and reads no clock; the node process
// does the I/O and feeds it.
#pragma once

#include "pexhost/screen/Screen.h"
#include "pexhost/telnet/TelnetConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

struct NodeLineSettings {
    int node = 1;                 // shown to the console when it attaches
    int idle_timeout_seconds = 0; // 0: a caller may stay idle for ever
    // From the start of the call to the end of the login, whatever the caller types.
    int login_timeout_seconds = 60;
    // Seconds before an idle hang-up at which the caller is warned, largest first; a warning
    // as long as the idle timeout itself is not given.
    std::vector<int> idle_warning_seconds{60, 10};
    // An idle hang-up is a loss of carrier (true) or a logoff (false).
    bool idle_drops_carrier = false;
    // Typed bytes kept until the session takes them; a flood past this is read and dropped.
    std::size_t typed_bound = 1024;
    // Console keys kept until the session takes them; more are dropped.
    std::size_t key_bound = 256;
    // The caller's screen kept for a console that attaches later, from the last clear
    // screen on; when it would grow past this it starts again from empty.
    std::size_t replay_bound = 16384;
    // Output for the caller is gathered until this much waits, then it should be written
    // (a screen goes out in a few segments rather than one per colour change).
    std::size_t output_bound = 4096;
};

class NodeLine {
public:
    using Clock = std::chrono::steady_clock;

    // Online: the caller is there. Stopping: the system is stopping and the caller is still
    // there (the session ends as a logoff). TimedOut: the login's deadline passed, or the
    // caller was idle too long, for the reason in time_up(); the goodbye is queued, typing is
    // no longer taken, and the session ends as a logoff. HungUp: the host dropped the line;
    // the next question turns it into Lost. Lost: the carrier is gone, for the reason in
    // loss().
    enum class State { Online, Stopping, TimedOut, HungUp, Lost };

    // None: nothing to do until something arrives, or until wake_at when it is set.
    enum class Event { None, Typed, Keys, CarrierLost, Shutdown, TimedOut };
    struct Next {
        Event event = Event::None;
        std::optional<Clock::time_point> wake_at;
    };

    // now: the time the call starts, from which the login's deadline and the idle clock run.
    NodeLine(NodeLineSettings settings, Clock::time_point now);

    // Queues the telnet proposals for the caller.
    void start();

    // The caller's side. receive() takes bytes as read from the socket (telnet answers wait
    // in take_output()). Receiving does not restart the idle clock: used_input() does, once
    // the byte taken has done something (a menu choice, a character into a line, a key a
    // module asked for); a DEL on an empty line, telnet negotiation or a NUL does not.
    void receive(std::string_view bytes);
    void used_input(Clock::time_point now);
    // The login is over: its deadline no longer runs, and the idle clock starts at now.
    void logged_in(Clock::time_point now);
    void send(std::string_view terminal_bytes);
    std::string take_output();
    // Enough output waits that it should be written now.
    bool output_full() const;

    // What happens to the line: the caller's side is lost (for the reason given; only the
    // first reason counts), the host hangs up, the system stops. A hang-up of a line still
    // there queues the reset of the attributes (ESC[0m) as its last output, so that the
    // caller's terminal is left in its own colours.
    void lose_carrier(std::string reason);
    void hang_up();
    void stop();
    // The call's own end, the caller's time being up: at that moment the line ends as an
    // idle one does (goodbye told, TimedOut for the reason given; a loss of carrier for it
    // when idle_drops_carrier), inside a module's wait too. nullopt: no such end.
    void end_call_at(std::optional<Clock::time_point> at, std::string goodbye, std::string reason);

    // The sysop's console. attach_console() queues the greeting and the screen so far;
    // receive_console() takes keys as two bytes each, low byte first, in any split.
    // show() is each piece of the caller's screen in CP437 (or a colour), as the caller's
    // terminal gets it: kept for replay and, while a console is attached, queued for it.
    void attach_console();
    void detach_console();
    bool console_attached() const { return console_attached_; }
    void receive_console(std::string_view bytes);
    void show(std::string_view cp437, bool is_color, uint8_t attribute);
    std::string take_console_output();
    // Who is on the line and where, for the console's greeting.
    void set_status(std::string caller, std::string menu);
    // The node the line is on, once the call has taken one after its login.
    void set_node(int node) { settings_.node = node; }

    // The next event, at the time now. Typed bytes come first, even after a loss; console
    // keys only with deliver_keys (a module waiting for a key does not get them: they wait
    // until the session asks again with deliver_keys).
    Next next(Clock::time_point now, bool deliver_keys);
    // After Event::Typed: the oldest typed byte. After Event::Keys: every queued key.
    char take_typed();
    std::vector<uint16_t> take_keys();

    State state() const { return state_; }
    const std::string &loss() const { return loss_; }
    const std::string &time_up() const { return time_up_; }
    // The line ended, or is ending, in good order: the system stops, or the time is up, and
    // the caller is there.
    bool closing_normally() const { return state_ == State::Stopping || state_ == State::TimedOut; }
    const TelnetConnection &telnet() const { return telnet_; }
    // When the login's time runs out: every wait of the login (a throttle's delay, a turn
    // at the password check) ends by then too.
    Clock::time_point login_deadline() const {
        return started_ + std::chrono::seconds(settings_.login_timeout_seconds);
    }

private:
    enum class Change { Stop, TimeUp, HangUp, Lose };
    // The one place the state changes.
    void change(Change change, std::string reason = {});
    // The login's deadline, the idle warnings and the idle hang-up at the time now.
    Next watch_clock(Clock::time_point now);
    bool login_over(Clock::time_point now) const;
    void time_up_login();
    // Ends the logged-in call for the clock (idle, or its time up): goodbye told and
    // TimedOut for reason, or a loss of carrier for it when idle_drops_carrier.
    Next end_call(const std::string &goodbye, const std::string &reason);
    // Text for the caller (and the console) from the host itself, in LF lines.
    void notice(std::string_view text, bool bell);

    NodeLineSettings settings_;
    State state_ = State::Online;
    std::string loss_;
    TelnetConnection telnet_;
    std::deque<char> typed_;
    std::deque<uint16_t> keys_;
    Clock::time_point started_;
    Clock::time_point last_input_;
    bool logging_in_ = true;
    std::size_t warned_ = 0; // idle warnings given (or passed over) since the last input
    std::optional<Clock::time_point> call_end_;
    std::string call_end_goodbye_, call_end_reason_;
    std::string time_up_;

    ScreenRenderer console_renderer_;
    bool console_attached_ = false;
    std::string console_pending_; // half a key
    std::string console_output_;
    std::string replay_;
    std::string status_caller_;
    std::string status_menu_ = "login";
};

} // namespace pexhost
