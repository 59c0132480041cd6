// The node's line from buffers and a clock the tests set: its states and what moves it
// between them, the order in which events reach the session, the idle clock, the bounds on
// what it keeps, the console's keys in any split and the screen replayed to a console that
// attaches late. No socket and no real clock: each case is bytes and times in, events out.
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/line/NodeLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pexhost {
namespace {

using namespace std::chrono_literals;
using Clock = NodeLine::Clock;
using Event = NodeLine::Event;
using State = NodeLine::State;

const Clock::time_point t0{}; // the call starts here; each case adds its own seconds

NodeLineSettings node_settings(int idle_seconds) {
    NodeLineSettings settings;
    settings.node = 3;
    settings.idle_timeout_seconds = idle_seconds;
    return settings;
}

// A line whose caller has logged in at t0 (the login's deadline no longer runs).
struct LoggedInLine : NodeLine {
    explicit LoggedInLine(int idle_seconds = 0) : NodeLine(node_settings(idle_seconds), t0) { logged_in(t0); }
};

NodeLineSettings clock_settings(int idle_seconds, std::vector<int> warnings = {}, bool drops_carrier = false) {
    NodeLineSettings settings;
    settings.idle_timeout_seconds = idle_seconds;
    settings.idle_warning_seconds = std::move(warnings);
    settings.idle_drops_carrier = drops_carrier;
    return settings;
}

TEST(node_line_states, transitions_and_the_event_they_give) {
    struct Case {
        const char *name;
        std::function<void(NodeLine &)> inputs;
        State after_inputs;
        Event event; // the next event, asked at t0 with keys delivered
        State after_event;
        std::string loss;
        bool closing_normally;
        // clang-format off
    } cases[] = {
        {"nothing happens", [](NodeLine &) {}, State::Online, Event::None, State::Online, "", false},
        {"the system stops", [](NodeLine &line) { line.stop(); }, State::Stopping, Event::Shutdown,
         State::Stopping, "", true},
        {"stopping twice is stopping", [](NodeLine &line) { line.stop(); line.stop(); }, State::Stopping,
         Event::Shutdown, State::Stopping, "", true},
        {"the carrier is lost",
         [](NodeLine &line) { line.lose_carrier("the caller closed the connection"); }, State::Lost,
         Event::CarrierLost, State::Lost, "the caller closed the connection", false},
        {"lost while stopping is a loss, not a logoff",
         [](NodeLine &line) { line.stop(); line.lose_carrier("the connection was reset"); }, State::Lost,
         Event::CarrierLost, State::Lost, "the connection was reset", false},
        {"the first reason stands",
         [](NodeLine &line) { line.lose_carrier("first"); line.lose_carrier("second"); }, State::Lost,
         Event::CarrierLost, State::Lost, "first", false},
        {"a stop after the loss changes nothing",
         [](NodeLine &line) { line.lose_carrier("gone"); line.stop(); }, State::Lost, Event::CarrierLost,
         State::Lost, "gone", false},
        {"the host hangs up", [](NodeLine &line) { line.hang_up(); }, State::HungUp, Event::CarrierLost,
         State::Lost, "the line was hung up", false},
        {"hung up while stopping", [](NodeLine &line) { line.stop(); line.hang_up(); }, State::HungUp,
         Event::CarrierLost, State::Lost, "the line was hung up", false},
        {"a failure after the hang-up gives its reason",
         [](NodeLine &line) { line.hang_up(); line.lose_carrier("waiting failed"); }, State::Lost,
         Event::CarrierLost, State::Lost, "waiting failed", false},
        {"a hang-up after the loss keeps the loss",
         [](NodeLine &line) { line.lose_carrier("gone"); line.hang_up(); }, State::Lost, Event::CarrierLost,
         State::Lost, "gone", false},
        {"a stop after the hang-up changes nothing", [](NodeLine &line) { line.hang_up(); line.stop(); },
         State::HungUp, Event::CarrierLost, State::Lost, "the line was hung up", false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedInLine line;
        c.inputs(line);
        EXPECT_EQ(line.state(), c.after_inputs);
        const NodeLine::Next next = line.next(t0, true);
        EXPECT_EQ(next.event, c.event);
        EXPECT_FALSE(next.wake_at.has_value());
        EXPECT_EQ(line.state(), c.after_event);
        EXPECT_EQ(line.loss(), c.loss);
        EXPECT_EQ(line.closing_normally(), c.closing_normally);
        // Asking again gives the same: an ended line stays ended, a stopping one stops.
        EXPECT_EQ(line.next(t0, true).event, c.event);
    }
}

TEST(node_line_events, typed_bytes_come_first_then_loss_then_keys_then_the_stop) {
    LoggedInLine line;
    line.receive("ab");
    line.receive_console(std::string("\x00\x23", 2)); // Alt-H
    line.stop();
    line.lose_carrier("the caller closed the connection");

    // What the caller typed before the line went is still delivered, in order.
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'a');
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'b');
    EXPECT_EQ(line.next(t0, true).event, Event::CarrierLost);

    LoggedInLine stopping;
    stopping.receive_console(std::string("\x00\x23", 2));
    stopping.stop();
    // A module waiting for a key does not get the sysop's keys: it is told the system stops.
    EXPECT_EQ(stopping.next(t0, false).event, Event::Shutdown);
    // The session, asking between modules, gets them before the stop.
    ASSERT_EQ(stopping.next(t0, true).event, Event::Keys);
    EXPECT_EQ(stopping.take_keys(), std::vector<uint16_t>{0x2300});
    EXPECT_EQ(stopping.next(t0, true).event, Event::Shutdown);
}

TEST(node_line_events, console_keys_wait_while_a_module_waits_for_a_key) {
    LoggedInLine line;
    line.receive_console(std::string("\x00\x23\x0d\x1c", 4));
    EXPECT_EQ(line.next(t0, false).event, Event::None);
    line.receive("y");
    ASSERT_EQ(line.next(t0, false).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'y');
    ASSERT_EQ(line.next(t0, true).event, Event::Keys);
    EXPECT_EQ(line.take_keys(), (std::vector<uint16_t>{0x2300, 0x1c0d}));
    EXPECT_EQ(line.next(t0, true).event, Event::None);
}

TEST(node_line_idle, only_used_input_restarts_the_clock) {
    NodeLine line(clock_settings(5), t0);
    line.logged_in(t0);
    NodeLine::Next next = line.next(t0 + 4s, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_EQ(next.wake_at, t0 + 5s);

    // Bytes that arrive and are taken restart nothing until the taker says it used them:
    // a DEL on an empty line, telnet negotiation and a NUL all leave the deadline where it is.
    line.receive("\x7f");
    ASSERT_EQ(line.next(t0 + 1s, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), '\x7f');
    line.receive("\xFF\xFD\x01"); // DO ECHO
    line.receive(std::string(1, '\0'));
    EXPECT_EQ(line.next(t0 + 3s, true).wake_at, t0 + 5s);

    line.receive("x");
    ASSERT_EQ(line.next(t0 + 3s, true).event, Event::Typed);
    line.take_typed();
    line.used_input(t0 + 3s);
    next = line.next(t0 + 7s, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_EQ(next.wake_at, t0 + 8s);
    EXPECT_EQ(line.state(), State::Online);
}

// A call the host ends leaves the caller's terminal with its attributes reset, once; a line
// already lost gets nothing more.
TEST(node_line_states, the_hang_up_resets_the_callers_attributes_last) {
    const struct {
        const char *name;
        std::function<void(NodeLine &)> inputs;
        std::string output;
        // clang-format off
    } cases[] = {
        {"after red text", [](NodeLine &line) { line.send("\x1b[0;1;31mSorry.\r\n"); line.hang_up(); },
         "\x1b[0;1;31mSorry.\r\n\x1b[0m"},
        {"hung up twice", [](NodeLine &line) { line.hang_up(); line.hang_up(); }, "\x1b[0m"},
        {"while stopping", [](NodeLine &line) { line.stop(); line.hang_up(); }, "\x1b[0m"},
        {"the carrier was lost", [](NodeLine &line) { line.lose_carrier("gone"); line.hang_up(); }, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedInLine line;
        c.inputs(line);
        EXPECT_EQ(line.take_output(), c.output);
    }
}

TEST(node_line_idle, the_hang_up_is_a_logoff_or_a_loss_as_set) {
    struct Case {
        const char *name;
        bool drops_carrier;
        Event event;
        State state;
        std::string loss, time_up;
        bool closing_normally;
    } cases[] = {
        {"logged off (the default)", false, Event::TimedOut, State::TimedOut, "", "idle for 5 seconds", true},
        {"counted as a dropped carrier", true, Event::CarrierLost, State::Lost, "idle for 5 seconds", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NodeLine line(clock_settings(5, {}, c.drops_carrier), t0);
        line.logged_in(t0);
        line.take_output();
        EXPECT_EQ(line.next(t0 + 5s, false).event, c.event);
        EXPECT_EQ(line.state(), c.state);
        EXPECT_EQ(line.loss(), c.loss);
        EXPECT_EQ(line.time_up(), c.time_up);
        EXPECT_EQ(line.closing_normally(), c.closing_normally);
        // A logoff says goodbye; a dropped carrier is a line that simply goes.
        const std::string said = line.take_output();
        EXPECT_EQ(said.find("No key for 5 seconds: the call ends. Goodbye.") != std::string::npos, !c.drops_carrier)
            << said;
        EXPECT_EQ(line.next(t0 + 6s, true).event, c.event); // and it stays so
    }
}

TEST(node_line_call_end, the_callers_time_ends_the_line_as_an_idle_hang_up_does) {
    struct Case {
        const char *name;
        bool drops_carrier;
        bool deliver_keys; // false: a module waits for a key
        Event event;
        std::string loss, time_up;
    } cases[] = {
        {"at a menu", false, true, Event::TimedOut, "", "time up"},
        {"inside a module's wait", false, false, Event::TimedOut, "", "time up"},
        {"counted as a dropped carrier", true, true, Event::CarrierLost, "time up", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NodeLine line(clock_settings(300, {60}, c.drops_carrier), t0);
        line.logged_in(t0);
        line.take_output();
        line.end_call_at(t0 + 90s, "\nYour time is up.\n", "time up");
        // The wait ends at the call's end, before the idle clock's warning at 240 s.
        const NodeLine::Next before = line.next(t0 + 30s, c.deliver_keys);
        EXPECT_EQ(before.event, Event::None);
        EXPECT_EQ(before.wake_at, t0 + 90s);
        line.receive("x"); // typing does not put the end off
        EXPECT_EQ(line.next(t0 + 40s, c.deliver_keys).event, Event::Typed);
        line.take_typed();
        line.used_input(t0 + 40s);
        EXPECT_EQ(line.next(t0 + 90s, c.deliver_keys).event, c.event);
        EXPECT_EQ(line.loss(), c.loss);
        EXPECT_EQ(line.time_up(), c.time_up);
        const std::string said = line.take_output();
        EXPECT_EQ(said.find("\r\nYour time is up.\r\n") != std::string::npos, !c.drops_carrier) << said;
    }
    // An end taken back (more time given) no longer ends the line.
    LoggedInLine line;
    line.end_call_at(t0 + 10s, "bye", "time up");
    line.end_call_at(std::nullopt, {}, {});
    const NodeLine::Next later = line.next(t0 + 20s, true);
    EXPECT_EQ(later.event, Event::None);
    EXPECT_EQ(later.wake_at, std::nullopt);
}

TEST(node_line_idle, the_caller_is_warned_with_a_bell_before_the_hang_up) {
    NodeLine line(clock_settings(120, {60, 10}), t0);
    line.logged_in(t0);
    line.take_output();
    const auto warning = [](int seconds) {
        return "\a\r\nAre you still there? Without a key, this call ends in " + std::to_string(seconds) + " seconds.\r\n";
    };
    NodeLine::Next next = line.next(t0 + 59s, true);
    EXPECT_EQ(next.wake_at, t0 + 60s);
    EXPECT_EQ(line.take_output(), "");
    next = line.next(t0 + 60s, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_EQ(next.wake_at, t0 + 110s);
    EXPECT_EQ(line.take_output(), warning(60));
    EXPECT_EQ(line.next(t0 + 61s, true).wake_at, t0 + 110s); // once only
    EXPECT_EQ(line.take_output(), "");
    next = line.next(t0 + 110s, true);
    EXPECT_EQ(next.wake_at, t0 + 120s);
    EXPECT_EQ(line.take_output(), warning(10));
    // The console sees the warning too.
    line.attach_console();
    EXPECT_NE(line.take_console_output().find("this call ends in 10 seconds."), std::string::npos);

    // Used input starts the clock and the warnings again.
    line.used_input(t0 + 115s);
    EXPECT_EQ(line.next(t0 + 115s, true).wake_at, t0 + 175s);
    // Looked at late (the node was busy past both warnings): one warning, with the time left.
    next = line.next(t0 + 232s, true);
    EXPECT_EQ(next.wake_at, t0 + 235s);
    EXPECT_EQ(line.take_output(), "\a\r\nAre you still there? Without a key, this call ends in 3 seconds.\r\n");
    EXPECT_EQ(line.next(t0 + 235s, true).event, Event::TimedOut);
}

// A warning as long as the idle time or longer would come at the last input or before it:
// it is passed over, and the first warning that fits is the first given.
TEST(node_line_idle, a_warning_not_shorter_than_the_idle_time_is_passed_over) {
    const struct {
        const char *name;
        int idle_seconds;
        std::vector<int> warnings;
        Clock::time_point first_wake;
    } cases[] = {
        {"longer", 30, {60, 10}, t0 + 20s},
        {"as long", 60, {60, 10}, t0 + 50s},
        {"all passed over", 10, {60, 10}, t0 + 10s},
        {"one second shorter", 60, {59, 10}, t0 + 1s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NodeLine line(clock_settings(c.idle_seconds, c.warnings), t0);
        line.logged_in(t0);
        line.take_output();
        const NodeLine::Next next = line.next(t0, true);
        EXPECT_EQ(next.event, Event::None);
        EXPECT_EQ(next.wake_at, c.first_wake);
        EXPECT_EQ(line.take_output(), "");
    }
}

TEST(node_line_login, the_deadline_holds_whatever_is_typed) {
    NodeLineSettings settings = clock_settings(0, {60, 10}); // IdleTimeout = 0: still a deadline
    settings.login_timeout_seconds = 60;
    NodeLine line(settings, t0);
    for (int second = 1; second < 60; second += 2) {
        line.receive("a");
        ASSERT_EQ(line.next(t0 + std::chrono::seconds(second), false).event, Event::Typed);
        line.take_typed();
        line.used_input(t0 + std::chrono::seconds(second));
        EXPECT_EQ(line.next(t0 + std::chrono::seconds(second), false).wake_at, t0 + 60s);
    }
    line.take_output();
    // Typed but not yet taken when the time is up: the login gets none of it.
    line.receive("Sam Caller\r");
    EXPECT_EQ(line.next(t0 + 60s, false).event, Event::TimedOut);
    EXPECT_EQ(line.next(t0 + 60s, false).event, Event::TimedOut);

    // The system stopping first is a stop, and a loss stays a loss: the clock changes neither.
    NodeLine stopping(settings, t0);
    stopping.stop();
    EXPECT_EQ(stopping.next(t0 + 60s, false).event, Event::Shutdown);
    NodeLine lost(settings, t0);
    lost.lose_carrier("the connection was reset");
    EXPECT_EQ(lost.next(t0 + 60s, false).event, Event::CarrierLost);
    EXPECT_EQ(lost.time_up(), "");
}

TEST(node_line_login, past_the_deadline_the_call_ends_and_nothing_more_is_taken) {
    NodeLineSettings settings = clock_settings(0);
    settings.login_timeout_seconds = 60;
    NodeLine line(settings, t0);
    line.take_output();
    EXPECT_EQ(line.next(t0 + 60s, false).event, Event::TimedOut);
    EXPECT_EQ(line.time_up(), "no login within 60 seconds");
    EXPECT_TRUE(line.closing_normally());
    EXPECT_EQ(line.take_output(), "\r\n\r\nNo login within 60 seconds: the call ends. Goodbye.\r\n");
    line.receive("Sam Caller\r");
    EXPECT_EQ(line.next(t0 + 61s, false).event, Event::TimedOut);
    // What follows the end in good order: the caller may still go, or the host hangs up.
    line.lose_carrier("the caller closed the connection");
    EXPECT_EQ(line.next(t0 + 62s, false).event, Event::CarrierLost);
    EXPECT_FALSE(line.closing_normally());

    // Logged in in time: the deadline is gone, and with IdleTimeout = 0 nothing else runs.
    NodeLine in_time(settings, t0);
    in_time.logged_in(t0 + 30s);
    const NodeLine::Next next = in_time.next(t0 + 100000h, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_FALSE(next.wake_at.has_value());

    // An idle timeout shorter than the login's deadline ends the login first, warned; a
    // longer one gives no warning at all, since the deadline ends the call before.
    NodeLineSettings short_idle = clock_settings(20, {10});
    short_idle.login_timeout_seconds = 60;
    NodeLine idle_login(short_idle, t0);
    idle_login.take_output();
    EXPECT_EQ(idle_login.next(t0 + 10s, false).wake_at, t0 + 20s);
    EXPECT_NE(idle_login.take_output().find("ends in 10 seconds"), std::string::npos);
    EXPECT_EQ(idle_login.next(t0 + 20s, false).event, Event::TimedOut);
    EXPECT_EQ(idle_login.time_up(), "idle for 20 seconds");

    NodeLineSettings long_idle = clock_settings(120, {60, 10});
    long_idle.login_timeout_seconds = 60;
    NodeLine long_login(long_idle, t0);
    long_login.take_output();
    EXPECT_EQ(long_login.next(t0, false).wake_at, t0 + 60s);
    EXPECT_EQ(long_login.next(t0 + 60s, false).event, Event::TimedOut);
    EXPECT_EQ(long_login.take_output().find("Are you still there?"), std::string::npos);
}

// The login's prompts say which typed bytes did something; the others leave the idle clock.
class ScriptedTerminal : public CallerTerminal {
public:
    explicit ScriptedTerminal(std::string bytes) : bytes_(std::move(bytes)) {}
    std::optional<char> next_byte() override {
        if (at_ == bytes_.size())
            return std::nullopt;
        return bytes_[at_++];
    }
    void used_input() override { used_ += bytes_[at_ - 1]; }
    void print(std::string_view) override {}
    void color(uint8_t) override {}
    std::string used_;

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

TEST(node_line_login, a_prompt_reports_only_the_bytes_that_changed_the_line) {
    struct Case {
        const char *name;
        std::string typed, used;
    } cases[] = {
        {"characters and Enter", "ab\r", "ab\r"},      {"DEL and backspace on an empty line", "\x7f\x08\x7f\r", "\r"},
        {"DEL that erases", "a\x7f\x7f\r", "a\x7f\r"}, {"a cursor key", "\x1b[A\r", "\r"},
        {"past the bound", "abcd\r", "abc\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(c.typed);
        ASSERT_TRUE(read_line(terminal, 3, LineEditor::Echo::Shown).has_value());
        EXPECT_EQ(terminal.used_, c.used);
    }
}

TEST(node_line_idle, no_timeout_without_a_limit_or_once_the_system_stops) {
    LoggedInLine unlimited(0);
    const NodeLine::Next next = unlimited.next(t0 + 100000h, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_FALSE(next.wake_at.has_value());

    // Stopping wins over the idle clock: the caller is logged off, not punished.
    LoggedInLine stopping(5);
    stopping.stop();
    EXPECT_EQ(stopping.next(t0 + 60s, false).event, Event::Shutdown);
    EXPECT_TRUE(stopping.closing_normally());
}

TEST(node_line_caller, telnet_answers_and_output_are_gathered_for_the_socket) {
    LoggedInLine line;
    line.start();
    EXPECT_NE(line.take_output().find("\xFF\xFB\x01"), std::string::npos); // WILL ECHO
    line.receive("\xFF\xFB\x18");                                          // WILL TTYPE: the line asks for the type
    EXPECT_EQ(line.take_output(), "\xFF\xFA\x18\x01\xFF\xF0");
    EXPECT_EQ(line.next(t0, true).event, Event::None); // nothing was typed

    line.send("ab\xFF");
    EXPECT_FALSE(line.output_full());
    EXPECT_EQ(line.take_output(), "ab\xFF\xFF"); // 0xFF doubled as telnet needs
    line.send(std::string(4095, 'x'));
    EXPECT_FALSE(line.output_full());
    line.send("x");
    EXPECT_TRUE(line.output_full());
    EXPECT_EQ(line.take_output().size(), 4096u);
    EXPECT_FALSE(line.output_full());
}

TEST(node_line_caller, a_flood_of_typing_is_cut_at_the_bound) {
    LoggedInLine line;
    line.receive(std::string(1000, 'a'));
    line.receive(std::string(100, 'b'));
    std::string typed;
    while (line.next(t0, true).event == Event::Typed)
        typed += line.take_typed();
    EXPECT_EQ(typed, std::string(1000, 'a') + std::string(24, 'b'));
    // Room again once the session has taken them; Enter arrives as one CR.
    line.receive("c\r\n");
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'c');
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), '\r');
    EXPECT_EQ(line.next(t0, true).event, Event::None);
}

TEST(node_line_console, keys_in_any_split_low_byte_first_and_bounded) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        std::vector<uint16_t> keys;
    } cases[] = {
        {"one key", {std::string("\x00\x23", 2)}, {0x2300}},
        {"a key split in two", {std::string(1, '\x00'), "\x23"}, {0x2300}},
        {"split across keys", {std::string("\x00", 1), std::string("\x23\x0d", 2), "\x1c"}, {0x2300, 0x1c0d}},
        {"half a key waits", {"\x1b"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoggedInLine line;
        line.attach_console();
        for (const auto &piece : c.pieces)
            line.receive_console(piece);
        EXPECT_EQ(line.take_keys(), c.keys);
    }

    LoggedInLine line;
    line.receive_console(std::string(2 * 300, '\x01'));
    EXPECT_EQ(line.take_keys().size(), 256u);

    // A console that attaches starts on a whole key: half a key from the one before is gone.
    line.receive_console("\x1b");
    line.attach_console();
    line.receive_console(std::string("\x00\x23", 2));
    EXPECT_EQ(line.take_keys(), std::vector<uint16_t>{0x2300});
}

TEST(node_line_console, a_late_console_gets_the_greeting_and_the_screen_so_far) {
    LoggedInLine line;
    line.show("old screen", false, 0);
    line.show("\f", false, 0); // a clear screen: what came before is not replayed
    line.show({}, true, 0x0E);
    line.show("\xC9\xCD menu\n", false, 0);
    EXPECT_EQ(line.take_console_output(), ""); // nobody is watching yet

    line.set_status("S\x94ren", "MAIN");
    line.attach_console();
    EXPECT_EQ(line.take_console_output(), "\x1b[0m[console: node 3, S\u00f6ren in MAIN; Ctrl-] detaches]\r\n"
                                          "\x1b[2J\x1b[H\x1b[0;1;33m\u2554\u2550 menu\r\n");
    // From now on each piece goes to the console as the caller gets it.
    line.show("more", false, 0);
    EXPECT_EQ(line.take_console_output(), "more");

    line.detach_console();
    line.show(" and more", false, 0);
    EXPECT_EQ(line.take_console_output(), "");
    line.attach_console();
    const std::string again = line.take_console_output();
    EXPECT_NE(again.find("menu\r\nmore and more"), std::string::npos) << again;
}

TEST(node_line_console, the_replay_starts_again_when_it_would_grow_past_its_bound) {
    NodeLineSettings settings;
    settings.replay_bound = 16;
    NodeLine line(settings, t0);
    line.show("0123456789", false, 0);
    line.show("abcdef", false, 0); // exactly the bound: kept
    line.show("X", false, 0);      // past it: the replay starts again from this piece
    line.attach_console();
    const std::string shown = line.take_console_output();
    EXPECT_EQ(shown.substr(shown.find("\r\n") + 2), "X");
}

} // namespace
} // namespace pexhost
