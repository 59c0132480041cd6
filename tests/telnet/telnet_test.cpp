// The telnet connection from buffers: what the node proposes, how it answers, the caller's
// Enter in every spelling, 0xFF both ways, window size and terminal type, and the bounds.
#include "pexhost/telnet/TelnetConnection.h"

#include <gtest/gtest.h>

#include <string>

namespace pexhost {
namespace {

// Drives a TelnetConnection with byte strings in place of a socket. receive() takes the client's
// bytes, take_output() hands over what the node would send, and take_input() what the caller
// typed, with the telnet commands taken out. Both take calls empty their queue, so a test that
// checks a later reply first discards the proposals start() made. command() and sub() build the
// client's side of the talk, and the expected answers, from the constants here.
constexpr char IAC = '\xFF', WILL = '\xFB', WONT = '\xFC', DO = '\xFD', DONT = '\xFE', SB = '\xFA', SE = '\xF0';
constexpr char BINARY = 0, ECHO_OPTION = 1, SGA = 3, TTYPE = 24, NAWS = 31;

// The braces build the string from three chars, which keeps the zero byte of BINARY; a C string
// would end there.
std::string command(char verb, char option) { return {IAC, verb, option}; }
// The body goes in as it is, so a 0xFF in it must already be doubled by the test.
std::string sub(char option, const std::string &body) {
    return std::string{IAC, SB, option} + body + std::string{IAC, SE};
}

TEST(telnet_negotiation, start_proposes_echo_sga_binary_naws_ttype) {
    TelnetConnection telnet;
    telnet.start();
    const std::string expected = command(WILL, ECHO_OPTION) + command(WILL, SGA) + command(WILL, BINARY) +
                                 command(DO, SGA) + command(DO, BINARY) + command(DO, NAWS) + command(DO, TTYPE);
    // The whole output is compared, so the order of the seven proposals is checked along with
    // their content.
    EXPECT_EQ(telnet.take_output(), expected);
}

TEST(telnet_negotiation, client_answers_are_taken_without_replies_and_ttype_is_asked_once) {
    TelnetConnection telnet;
    telnet.start();
    telnet.take_output();
    telnet.receive(command(DO, ECHO_OPTION) + command(DO, SGA) + command(DO, BINARY) + command(WILL, BINARY) +
                   command(WILL, NAWS) + command(WILL, TTYPE));
    // Answers to our own proposals need no reply; WILL TTYPE gets the request for the type.
    EXPECT_EQ(telnet.take_output(), sub(TTYPE, std::string(1, '\x01')));
    EXPECT_TRUE(telnet.server_echo());
    EXPECT_TRUE(telnet.binary_output());
    EXPECT_TRUE(telnet.binary_input());
    telnet.receive(command(WONT, TTYPE) + command(WILL, TTYPE));
    // A search and not a comparison, because the withdrawal and the new offer may draw other
    // replies; the second request for the type is what must be absent.
    EXPECT_EQ(telnet.take_output().find(sub(TTYPE, std::string(1, '\x01'))), std::string::npos);
}

TEST(telnet_negotiation, refusals_turn_options_off) {
    TelnetConnection telnet;
    telnet.start();
    // DONT speaks of what the node sends and WONT of what the client sends, so BINARY needs both
    // to be off in both directions.
    telnet.receive(command(DONT, BINARY) + command(WONT, BINARY) + command(DONT, ECHO_OPTION));
    EXPECT_FALSE(telnet.binary_output());
    EXPECT_FALSE(telnet.binary_input());
    EXPECT_FALSE(telnet.server_echo());
}

TEST(telnet_negotiation, client_requests_are_answered_from_the_table) {
    // A WILL is answered with DO or DONT, and a DO with WILL or WONT. The same option can be taken
    // one way and refused the other: the node echoes but does not let the client echo, and the
    // client reports its window size but the node does not.
    struct Case {
        const char *name;
        std::string request, answer;
    } cases[] = {
        {"DO ECHO before we asked", command(DO, ECHO_OPTION), command(WILL, ECHO_OPTION)},
        {"WILL ECHO refused", command(WILL, ECHO_OPTION), command(DONT, ECHO_OPTION)},
        {"WILL NAWS accepted", command(WILL, NAWS), command(DO, NAWS)},
        {"DO NAWS refused", command(DO, NAWS), command(WONT, NAWS)},
        {"unknown option refused", command(WILL, '\x2A'), command(DONT, '\x2A')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetConnection telnet; // not started: the client speaks first
        telnet.receive(c.request);
        EXPECT_EQ(telnet.take_output(), c.answer);
    }
}

TEST(telnet_input, every_spelling_of_enter_is_one_cr) {
    // A CR gives one Enter and swallows an LF or NUL right after it; an LF with no CR before it is
    // an Enter of its own. So "\r\n\r\n" and "\n\n" both give two. Strings holding a NUL carry
    // their length, as they would otherwise be cut there.
    struct Case {
        const char *name;
        std::string bytes, typed;
    } cases[] = {
        {"CR LF", "ab\r\ncd", "ab\rcd"},
        {"CR NUL", std::string("ab\r\0cd", 6), "ab\rcd"},
        {"lone CR", "ab\rcd", "ab\rcd"},
        {"bare LF", "ab\ncd", "ab\rcd"},
        {"two Enters CR LF CR LF", "\r\n\r\n", "\r\r"},
        {"LF LF is two Enters", "\n\n", "\r\r"},
        {"NUL alone is dropped", std::string("a\0b", 3), "ab"},
        {"doubled IAC is one 0xFF",
         std::string("a\xFF\xFF"
                     "b"),
         "a\xFF"
         "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetConnection telnet;
        telnet.receive(c.bytes);
        EXPECT_EQ(telnet.take_input(), c.typed);
    }
}

TEST(telnet_input, cr_lf_split_across_reads_is_one_enter) {
    TelnetConnection telnet;
    telnet.receive("name\r");
    // The connection must remember the CR between calls; otherwise this LF would count as a second
    // Enter.
    telnet.receive("\nnext");
    EXPECT_EQ(telnet.take_input(), "name\rnext");
}

TEST(telnet_input, raw_client_without_telnet_gets_its_bytes_through) {
    TelnetConnection telnet;
    telnet.start();
    telnet.take_output();
    // This client agreed to nothing, binary mode included, yet 0x82 and 0xC4 must come through
    // unchanged while the LF becomes a CR.
    telnet.receive("Sam Caller\n\x82\xC4");
    EXPECT_EQ(telnet.take_input(), "Sam Caller\r\x82\xC4");
    EXPECT_EQ(telnet.take_output(), ""); // nothing to answer
}

TEST(telnet_input, flood_past_the_bound_is_dropped_and_counted) {
    TelnetConnection telnet(TelnetLimits{.input_bound = 16});
    telnet.receive(std::string(100, 'x'));
    EXPECT_EQ(telnet.take_input(), std::string(16, 'x'));
    // Of 100 bytes 16 fit, so 84 are counted as dropped.
    EXPECT_EQ(telnet.dropped_input(), 84u);
    telnet.receive("y"); // taking the input makes room again
    EXPECT_EQ(telnet.take_input(), "y");
}

TEST(telnet_output, iac_is_doubled) {
    TelnetConnection telnet;
    // The A stands in its own literal because it is a hex digit and would join the escape before
    // it. Two of the 4 bytes are 0xFF, so 6 go out.
    telnet.send(std::string("\xDB\xFF\xFF"
                            "A",
                            4));
    EXPECT_EQ(telnet.take_output(), std::string("\xDB\xFF\xFF\xFF\xFF"
                                                "A",
                                                6));
}

TEST(telnet_subnegotiation, naws_and_ttype_are_read) {
    TelnetConnection telnet;
    telnet.start();
    // The body is width and then height, two bytes each with the high byte first: 0x005A is 90 and
    // 0x0019 is 25.
    telnet.receive(command(WILL, NAWS) + sub(NAWS, std::string("\x00\x5A\x00\x19", 4)));
    EXPECT_EQ(telnet.width(), 90);
    EXPECT_EQ(telnet.height(), 25);
    // A width of 255 arrives with its IAC doubled.
    telnet.receive(sub(NAWS, std::string("\x00\xFF\xFF\x00\x30", 5)));
    EXPECT_EQ(telnet.width(), 255);
    EXPECT_EQ(telnet.height(), 48);
    // The leading zero marks a type being told and is no part of the name.
    telnet.receive(command(WILL, TTYPE) + sub(TTYPE, std::string("\x00"
                                                                 "ANSI",
                                                                 5)));
    EXPECT_EQ(telnet.terminal_type(), "ANSI");
    EXPECT_FALSE(telnet.wants_utf8());
}

TEST(telnet_subnegotiation, terminal_type_is_cleaned_and_utf8_is_recognised) {
    // Cleaning drops the ESC and BEL bytes but keeps the printable rest of the sequence, hence
    // "[2Jansi". A name of 60 letters is cut to 40 and still accepted, unlike the far longer one
    // in the next test.
    struct Case {
        const char *name;
        std::string body, type;
        bool utf8;
    } cases[] = {
        {"xterm utf-8", std::string("\x00xterm-utf-8", 12), "xterm-utf-8", true},
        {"UTF8 upper case", std::string("\x00VT100.UTF8", 11), "VT100.UTF8", true},
        {"escape bytes removed", std::string("\x00\x1b[2Jansi\x07", 10), "[2Jansi", false},
        {"cut at the bound", std::string(1, '\x00') + std::string(60, 'A'), std::string(40, 'A'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetConnection telnet;
        telnet.receive(sub(TTYPE, c.body));
        EXPECT_EQ(telnet.terminal_type(), c.type);
        EXPECT_EQ(telnet.wants_utf8(), c.utf8);
    }
}

TEST(telnet_subnegotiation, malformed_or_long_subnegotiations_are_ignored) {
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"NAWS of 3 bytes", sub(NAWS, std::string("\x00\x50\x00", 3))},
        {"NAWS too long", sub(NAWS, std::string(300, '\x01'))},
        {"TTYPE SEND from the client", sub(TTYPE, std::string("\x01", 1))},
        {"TTYPE past the bound", sub(TTYPE, std::string(1, '\x00') + std::string(1000, 'A'))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TelnetConnection telnet;
        telnet.receive(c.bytes + "after");
        // Each case must count once and leave size and type at their starting values, so a bad
        // body is dropped whole and not read in part.
        EXPECT_EQ(telnet.ignored_subnegotiations(), 1u);
        EXPECT_EQ(telnet.width(), 0);
        EXPECT_EQ(telnet.terminal_type(), "");
        EXPECT_EQ(telnet.take_input(), "after"); // the data after it is still the caller's
    }
}

TEST(telnet_subnegotiation, endless_subnegotiation_is_bounded_and_data_resumes) {
    TelnetConnection telnet;
    // libtelnet gives up on a subnegotiation past its own limit and goes back to data.
    telnet.receive(std::string{IAC, SB, TTYPE} + std::string(70000, 'A'));
    // Clears whatever part of the flood was passed on as data, so that it takes up no room when
    // "hello" arrives.
    telnet.take_input();
    telnet.receive(std::string{IAC, SE} + "hello");
    EXPECT_GE(telnet.protocol_errors(), 1u);
    // A search, since bytes left from the broken subnegotiation may stand before the text.
    EXPECT_NE(telnet.take_input().find("hello"), std::string::npos);
    EXPECT_EQ(telnet.terminal_type(), "");
}

} // namespace
} // namespace pexhost
