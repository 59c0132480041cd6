// The node's line from buffers and a clock the tests set: its states and what moves it
// between them, the order in which events reach the session, the idle clock, the bounds on
// what it keeps, the console's keys in any split and the screen replayed to a console that
// attaches late. No socket and no real clock: each case is bytes and times in, events out.
#include "pexhost/node/NodeLine.h"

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

NodeLine make_line(int idle_seconds = 0) {
    NodeLineSettings settings;
    settings.node = 3;
    settings.idle_timeout_seconds = idle_seconds;
    return NodeLine(settings, t0);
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NodeLine line = make_line();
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
    NodeLine line = make_line();
    line.receive("ab", t0);
    line.receive_console(std::string("\x00\x23", 2)); // Alt-H
    line.stop();
    line.lose_carrier("the caller closed the connection");

    // What the caller typed before the line went is still delivered, in order.
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'a');
    ASSERT_EQ(line.next(t0, true).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'b');
    EXPECT_EQ(line.next(t0, true).event, Event::CarrierLost);

    NodeLine stopping = make_line();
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
    NodeLine line = make_line();
    line.receive_console(std::string("\x00\x23\x0d\x1c", 4));
    EXPECT_EQ(line.next(t0, false).event, Event::None);
    line.receive("y", t0);
    ASSERT_EQ(line.next(t0, false).event, Event::Typed);
    EXPECT_EQ(line.take_typed(), 'y');
    ASSERT_EQ(line.next(t0, true).event, Event::Keys);
    EXPECT_EQ(line.take_keys(), (std::vector<uint16_t>{0x2300, 0x1c0d}));
    EXPECT_EQ(line.next(t0, true).event, Event::None);
}

TEST(node_line_idle, the_clock_runs_from_the_last_typed_byte) {
    NodeLine line = make_line(5);
    NodeLine::Next next = line.next(t0 + 4s, true);
    EXPECT_EQ(next.event, Event::None);
    ASSERT_TRUE(next.wake_at.has_value());
    EXPECT_EQ(*next.wake_at, t0 + 5s);

    line.receive("x", t0 + 3s);
    ASSERT_EQ(line.next(t0 + 3s, true).event, Event::Typed);
    line.take_typed();
    // Telnet negotiation is not typing: it does not restart the clock.
    line.receive("\xFF\xFD\x01", t0 + 7s); // DO ECHO
    next = line.next(t0 + 7s, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_EQ(next.wake_at, t0 + 8s);
    EXPECT_EQ(line.state(), State::Online);

    next = line.next(t0 + 8s, true);
    EXPECT_EQ(next.event, Event::CarrierLost);
    EXPECT_EQ(line.state(), State::Lost);
    EXPECT_EQ(line.loss(), "idle for 5 seconds");
    EXPECT_FALSE(line.closing_normally());
}

TEST(node_line_idle, no_timeout_without_a_limit_or_once_the_system_stops) {
    NodeLine unlimited = make_line(0);
    const NodeLine::Next next = unlimited.next(t0 + 100000h, true);
    EXPECT_EQ(next.event, Event::None);
    EXPECT_FALSE(next.wake_at.has_value());

    // Stopping wins over the idle clock: the caller is logged off, not punished.
    NodeLine stopping = make_line(5);
    stopping.stop();
    EXPECT_EQ(stopping.next(t0 + 60s, false).event, Event::Shutdown);
    EXPECT_TRUE(stopping.closing_normally());
}

TEST(node_line_caller, telnet_answers_and_output_are_gathered_for_the_socket) {
    NodeLine line = make_line();
    line.start();
    EXPECT_NE(line.take_output().find("\xFF\xFB\x01"), std::string::npos); // WILL ECHO
    line.receive("\xFF\xFB\x18", t0); // WILL TTYPE: the line asks for the type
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
    NodeLine line = make_line();
    line.receive(std::string(1000, 'a'), t0);
    line.receive(std::string(100, 'b'), t0);
    std::string typed;
    while (line.next(t0, true).event == Event::Typed)
        typed += line.take_typed();
    EXPECT_EQ(typed, std::string(1000, 'a') + std::string(24, 'b'));
    // Room again once the session has taken them; Enter arrives as one CR.
    line.receive("c\r\n", t0);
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
        NodeLine line = make_line();
        line.attach_console();
        for (const auto &piece : c.pieces)
            line.receive_console(piece);
        EXPECT_EQ(line.take_keys(), c.keys);
    }

    NodeLine line = make_line();
    line.receive_console(std::string(2 * 300, '\x01'));
    EXPECT_EQ(line.take_keys().size(), 256u);

    // A console that attaches starts on a whole key: half a key from the one before is gone.
    line.receive_console("\x1b");
    line.attach_console();
    line.receive_console(std::string("\x00\x23", 2));
    EXPECT_EQ(line.take_keys(), std::vector<uint16_t>{0x2300});
}

TEST(node_line_console, a_late_console_gets_the_greeting_and_the_screen_so_far) {
    NodeLine line = make_line();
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
