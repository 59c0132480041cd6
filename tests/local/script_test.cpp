// The local session's event language: every form, and every bad line named by its number.
#include "pexhost/local/SessionScript.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pexhost {
namespace {

using Kind = SessionEvent::Kind;

// menu trims the blanks around its name but keeps those inside it. type drops just the one blank
// after the word, so two blanks leave one at the head of the text. For the H keys the high byte
// stays 0x23 while the low byte follows the modifier: 0x48 is 'H', 0x68 is 'h', and Alt gives 0.
// An area number is rewritten without leading zeros, so "post 007" becomes "post 7".
TEST(session_script, each_event_form) {
    struct Case {
        const char *line;
        Kind kind;
        std::string text;
        uint16_t key;
    } cases[] = {
        {"menu FILES", Kind::Menu, "FILES", 0},
        {"  menu   File Areas  ", Kind::Menu, "File Areas", 0},
        {"type y\\r", Kind::Type, "y\r", 0},
        {"type  two blanks", Kind::Type, " two blanks", 0},
        {"type a\\nb\\t\\\\\\x1b[", Kind::Type, "a\nb\t\\\x1b[", 0},
        {"type 100%s", Kind::Type, "100%s", 0},
        {"key alt-h", Kind::Key, "", 0x2300},
        {"key ALT-H", Kind::Key, "", 0x2300},
        {"key ctrl-h", Kind::Key, "", 0x2308},
        {"key shift-h", Kind::Key, "", 0x2348},
        {"key h", Kind::Key, "", 0x2368},
        {"key enter", Kind::Key, "", 0x1C0D},
        {"key f1", Kind::Key, "", 0x3B00},
        {"key f10", Kind::Key, "", 0x4400},
        {"key 0x2300", Kind::Key, "", 0x2300},
        {"mail", Kind::Mail, "mail", 0},
        {"mail-list", Kind::Mail, "mail-list", 0},
        {"post 1", Kind::Mail, "post 1", 0},
        {"post 007", Kind::Mail, "post 7", 0},
        {"drop", Kind::Drop, "", 0},
        {"logoff\r", Kind::Logoff, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<SessionEvent> event;
        // The line number is passed in by the caller and has to come back in the event, here 4.
        ASSERT_TRUE(parse_session_line(c.line, 4, event).ok());
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->kind, c.kind);
        EXPECT_EQ(event->text, c.text);
        EXPECT_EQ(event->key, c.key);
        EXPECT_EQ(event->line, 4);
    }
}

// A line without an event is a success with an empty optional, not an error. The lone "\r" is what
// a blank line looks like in a script with CR LF line ends.
TEST(session_script, comments_and_blank_lines_give_no_event) {
    for (const char *line : {"", "   ", "# a comment", "   # indented comment", "\r"}) {
        std::optional<SessionEvent> event;
        EXPECT_TRUE(parse_session_line(line, 1, event).ok()) << line;
        EXPECT_FALSE(event.has_value()) << line;
    }
}

// The cases cover unknown words, missing or surplus arguments, broken escapes and numbers out of
// range: 32768 is one more than a signed 16-bit area number can hold.
TEST(session_script, bad_lines_are_errors_that_name_the_line) {
    struct Case {
        const char *line;
        const char *says;
    } cases[] = {
        {"jump FILES", "unknown event 'jump'"},
        {"menu", "menu needs the menu's name"},
        {"type", "type needs the text"},
        {"type bad\\q", "unknown escape \\q"},
        {"type bad\\x4", "two hexadecimal digits"},
        {"type ends in \\", "at the end of the line"},
        {"key alt-", "not a key"},
        {"key", "not a key"},
        {"key 0x123456", "not a key"},
        {"drop now", "drop takes nothing after it"},
        {"mail 2", "mail takes nothing after it"},
        {"post", "post needs the number of an area"},
        {"post one", "post needs the number of an area"},
        {"post 32768", "post needs the number of an area"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<SessionEvent> event;
        const Status status = parse_session_line(c.line, 9, event);
        ASSERT_FALSE(status.ok());
        EXPECT_FALSE(event.has_value());
        // The prefix must stand at the very start of the message, with the number 9 that was
        // passed in.
        EXPECT_EQ(status.message().rfind("line 9: ", 0), 0u) << status.message();
        EXPECT_NE(status.message().find(c.says), std::string::npos) << status.message();
    }
}

TEST(session_script, a_script_with_a_bad_line_gives_no_events_at_all) {
    std::istringstream good("# drop in files\nmenu FILES\n\ndrop\n");
    std::vector<SessionEvent> events;
    ASSERT_TRUE(parse_session_script(good, events).ok());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].line, 4);

    // The first line is good and the second is not, so an event already parsed must not reach the
    // caller.
    std::istringstream bad("menu FILES\nkey alt-q-q\ndrop\n");
    std::vector<SessionEvent> none;
    const Status status = parse_session_script(bad, none);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message().rfind("line 2:", 0), 0u);
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace pexhost
