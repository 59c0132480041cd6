// Hostile caller data: names, cities and typed input with controls, ANSI escapes, '%'
// formats, CR and LF, CP437 bytes and 0xFF, and overlong values, through `pexhost user`
// and a real session. Nothing crashes, nothing is formatted, no log or TRASHCAN.CTL line is
// forged, and no escape sequence reaches the sysop's terminal raw.
#include "tests/support/SystemDirectory.h"

#include "pexhost/jam/BaseReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// What a terminal could take for a control: C0 bytes other than the line end, DEL, and the
// 8-bit C1 range (0x9B is CSI on such terminals) as bare bytes outside UTF-8 sequences.
bool has_raw_control(const std::string &text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
            return true;
        if (byte >= 0x80) { // must be a whole UTF-8 sequence
            const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
            if (length == 0 || at + static_cast<std::size_t>(length) > text.size())
                return true;
            for (int next = 1; next < length; ++next)
                if ((static_cast<unsigned char>(text[at + static_cast<std::size_t>(next)]) & 0xC0) != 0x80)
                    return true;
            at += static_cast<std::size_t>(length - 1);
        }
    }
    return false;
}

TEST(hostile_user_values, pexhost_user_refuses_controls_and_shows_the_rest_harmlessly) {
    struct Case {
        const char *name;
        std::vector<std::string> command;
        int status;
        const char *said; // a part of what pexhost prints
    } cases[] = {
        {"an escape sequence in a name", {"add", "Evil\x1b[2JName"}, 1, "control character (0x1B)"},
        {"CR LF to forge a line", {"add", "Anna\r\nForged Line"}, 1, "control character (0x0D)"},
        {"a no-break blank, CP437's 0xFF and telnet's IAC", {"add", "\u00A0¢Ç Caller"}, 1, "(0xFF)"},
        {"CP437 letters in UTF-8", {"add", "¢Ç■ Caller"}, 0, "added user 2: ¢Ç■ Caller"},
        {"CP437 bytes, which are not UTF-8, with an escape",
         {"add", "\x9B\x1b[2J\xFE Caller"},
         1,
         "\"¢←[2J■ Caller\" is not UTF-8 (byte 0x9B at character 1)"},
        {"printf formats", {"add", "%s%n%x%99999999d"}, 0, "added user 3: %s%n%x%99999999d"},
        {"an overlong name", {"add", std::string(200, 'A')}, 1, "longer than 35"},
        {"an escape sequence in a city", {"set", "Plain Caller", "city=\x1b]0;owned\x07"}, 1, "control character (0x1B)"},
        {"an overlong city", {"set", "Plain Caller", "city=" + std::string(300, 'c')}, 1, "city"},
        {"a level past 65535", {"set", "Plain Caller", "level=70000"}, 1, "level"},
    };
    SystemDirectory system;
    system.add_user("Plain Caller");
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> args{"user", "--sysdir", system.root().string()};
        args.insert(args.end(), test.command.begin(), test.command.end());
        const ProgramRun run = run_pexhost(args);
        EXPECT_EQ(run.status, test.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(test.said), std::string::npos) << run.out << run.err;
        EXPECT_FALSE(has_raw_control(run.out + run.err)) << run.out << run.err;
    }
    // The list shows every stored name without a raw byte.
    const ProgramRun list = run_pexhost({"user", "--sysdir", system.root().string(), "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_FALSE(has_raw_control(list.out)) << list.out;
    EXPECT_EQ(system.level("Plain Caller"), 20);
}

TEST(hostile_session, formats_escapes_and_line_ends_in_names_menus_and_keys_stay_text) {
    SystemDirectory system;
    // What the user base lets in: '%' formats, '~' macros and CP437 (0xFF, which shows as a
    // blank, only in names stored before that was refused).
    const std::string name = "%s%n~N \xFE\x9B\x80";
    const std::string typed = "%s%n~N ■¢Ç"; // the same name as the sysop types it, in UTF-8
    system.add_user(name);
    // A menu name with an escape sequence, a CR and formats, and typed escapes and IACs.
    const std::string menu = "F\x1b[2J\rIL%sES%n";
    const ProgramRun run = system.session(typed, "type \\x1b[2J\\xFF\\xFB\\x01%s%n\\r\\n\nmenu " + menu +
                                                     "\ntype \\x1b]0;owned\\x07\ndrop\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "an escape reached the sysop's screen";

    const auto log = file_lines(system.file("PEXHOST.LOG"));
    // The log is UTF-8: \xFE\x9B\x80 are ■¢Ç there.
    const std::string dropped = "Vardell 1.2 ■ %s%n~N ■¢Ç Dropped Carrier in F\\x1B[2J\\x0DIL%sES%n!";
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string &line) { return line.find(dropped) != std::string::npos; }),
              1)
        << read_file(system.file("PEXHOST.LOG"));
    const std::string whole_log = read_file(system.file("PEXHOST.LOG"));
    EXPECT_EQ(whole_log.find('\x1b'), std::string::npos);
    EXPECT_EQ(whole_log.find('\r'), std::string::npos);
    for (const auto &line : log)
        EXPECT_EQ(line.rfind("20", 0), 0u) << "a forged log line: " << line;

    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), name + "\n");
    EXPECT_EQ(system.level(name), 5);
    std::vector<pexhost::StoredMessage> messages;
    ASSERT_TRUE(pexhost::BaseReader(system.base().string()).read_all(messages));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].to, name);
    // The macros of the message file expand to the name as it is, not expanded again.
    EXPECT_NE(messages[0].text.find("%s%n~N"), std::string::npos) << messages[0].text;

    // The same name is refused next time, matched byte for byte.
    EXPECT_EQ(system.session(typed, "logoff\n").status, 3);
}

// Known fault of the session command (pexhost/local/LocalSession.cpp): the messages for an
// unknown or refused --user repeat the name raw on standard error, escape sequences and all.
TEST(hostile_session, an_unknown_name_with_escapes_is_not_echoed_raw) {
    SystemDirectory system;
    system.add_user("Plain Caller");
    const ProgramRun run = system.session("No\x1b[2Jbody\x9b"
                                          "31m",
                                          "logoff\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(has_raw_control(run.err)) << run.err;
}

} // namespace
