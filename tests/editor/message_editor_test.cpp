// The message editor driven by strings of typed keys on a scripted terminal: a table of
// commands and edge cases by the lines it ends with, the screen at the wraps and at
// Backspace across one, and the quoting of a reply.
#include "pexhost/editor/MessageEditor.h"

#include "tests/support/ScriptedTerminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pexhost::EditorEnd;
using pexhost::EditorSetup;
using pexhost::MessageEditor;
using test_support::ScriptedTerminal;
using Lines = std::vector<std::string>;

// Both limits are set together, so a case that tests one gives the other room enough: 1000 bytes
// for the line limit, 10 lines for the byte limit.
EditorSetup small(std::size_t lines, std::size_t bytes) {
    EditorSetup setup;
    setup.max_lines = lines;
    setup.max_bytes = bytes;
    return setup;
}

// The typing width is one less than the columns and at most 79: 40 columns give 39, 21 give 20,
// and 132 still give 79.
EditorSetup narrow(std::size_t columns) {
    EditorSetup setup;
    setup.columns = columns;
    return setup;
}

// A quote in the setup is what makes the editor treat the message as a reply: /Q then works and is
// named in the help.
EditorSetup replying(Lines quote) {
    EditorSetup setup;
    setup.quote = std::move(quote);
    return setup;
}

TEST(message_editor, commands_and_edge_cases_end_with_their_lines) {
    // Exactly one full line at the widest typing width, so whatever a case types after it must
    // wrap, be dropped as the blank at the break, or be refused by a limit.
    const std::string a79(79, 'a');
    const struct Case {
        const char *name;
        EditorSetup setup;
        // A std::string and not a C string because one case types a NUL: its length of 19 is given
        // by hand, and must be counted again if its keys change.
        std::string typed;
        EditorEnd end;
        // Checked after each kind of end, not just a save: an aborted message still has its lines,
        // and a lost line leaves the text typed so far, from which a draft can be made.
        Lines lines;
        Lines draft = {}; // lines to go on with
    } cases[] = {
        {"save", {}, "Hello\r/s\r", EditorEnd::Saved, {"Hello"}},
        {"paragraphs and trailing empty lines", {}, "One\r\rTwo\r\r\r/S\r", EditorEnd::Saved, {"One", "", "Two"}},
        {"an empty message is not saved", {}, "\r  \r/S\r", EditorEnd::LineGone, {}},
        {"abort asks first", {}, "Hi\r/A\rn/a\ry", EditorEnd::Aborted, {"Hi"}},
        {"the line gone keeps the line being typed", {}, "First\rhalf a li", EditorEnd::LineGone, {"First", "half a li"}},
        {"a command half typed is no part of the draft", {}, "First\r/S", EditorEnd::LineGone, {"First"}},
        {"delete a line", {}, "a\rb\rc\r/D 2\r/S\r", EditorEnd::Saved, {"a", "c"}},
        {"delete a line that is not there", {}, "a\r/D 0\r/D 2\r/D 99999999999999\r/S\r", EditorEnd::Saved, {"a"}},
        {"edit a line", {}, "a\rb\r/E2\rbee\r/S\r", EditorEnd::Saved, {"a", "bee"}},
        {"edit keeps the line on Enter alone", {}, "a\r/e 1\r\r/s\r", EditorEnd::Saved, {"a"}},
        {"a command without its number or with one too many", {}, "a\r/E\r/S 1\r/S\r", EditorEnd::Saved, {"a"}},
        {"unknown commands are not text", {}, "a\r/X\r/S\r", EditorEnd::Saved, {"a"}},
        {"a slash that is no command is text", {}, "/usr/bin\r/\r/ S\r/S\r", EditorEnd::Saved, {"/usr/bin", "/", "/ S"}},
        {"list, continue and help change nothing", {}, "a\r/L\r/C\r/?\r/h\rb\r/S\r", EditorEnd::Saved, {"a", "b"}},
        {"quote when replying",
         replying({" SS> Hello", " SS> there"}),
         "/Q\rI agree.\r/S\r",
         EditorEnd::Saved,
         {" SS> Hello", " SS> there", "I agree."}},
        {"no quote when not replying", {}, "/Q\rx\r/S\r", EditorEnd::Saved, {"x"}},
        {"NUL, ESC sequences, Tab and LF are ignored",
         {},
         std::string("a\0b\x1b[Ac\x1bOPd\te\nf\r/S\r", 19),
         EditorEnd::Saved,
         {"abcdef"}},
        {"CP437 high bytes are kept",
         {},
         "Gr\x81\xE1"
         "e \xC9\xCD\xBB\r/S\r",
         EditorEnd::Saved,
         {"Gr\x81\xE1"
          "e \xC9\xCD\xBB"}},
        {"Backspace erases and goes back across a line end", {}, "ab\rc\b\bX\r/S\r", EditorEnd::Saved, {"abX"}},
        {"Backspace at the top does nothing",
         {},
         "\b\x7F"
         "a\r/S\r",
         EditorEnd::Saved,
         {"a"}},
        {"a word wraps as one types",
         {},
         a79.substr(0, 75) + " word" + "\r/S\r",
         EditorEnd::Saved,
         {a79.substr(0, 75), "word"}},
        {"a blank at the end of a full line ends it", {}, a79 + " b\r/S\r", EditorEnd::Saved, {a79, "b"}},
        {"a word longer than a line breaks", {}, a79 + "bc\r/S\r", EditorEnd::Saved, {a79, "bc"}},
        {"a narrow terminal wraps sooner",
         narrow(40),
         std::string(39, 'x') + "y\r/S\r",
         EditorEnd::Saved,
         {std::string(39, 'x'), "y"}},
        {"a wide terminal still wraps at 79", narrow(132), a79 + "z\r/S\r", EditorEnd::Saved, {a79, "z"}},
        {"exactly the line limit", small(2, 1000), "a\rb\r/S\r", EditorEnd::Saved, {"a", "b"}},
        {"one line past the limit is refused", small(2, 1000), "a\rb\rc\r\r/S\r", EditorEnd::Saved, {"a", "b"}},
        {"a wrap past the line limit is refused", small(1, 1000), a79 + "b\r/S\r", EditorEnd::Saved, {a79}},
        // "abcdefghi" and its CR are 10 bytes; "j" and its CR 2 more.
        {"exactly the byte limit", small(10, 12), "abcdefghi\rj\r/S\r", EditorEnd::Saved, {"abcdefghi", "j"}},
        {"one byte past the limit is refused", small(10, 12), "abcdefghi\rjk\r\r/S\r", EditorEnd::Saved, {"abcdefghi", "j"}},
        {"an edit past the byte limit keeps the line",
         small(10, 12),
         "abcdefghi\rj\r/E 2\rjk\r/S\r",
         EditorEnd::Saved,
         {"abcdefghi", "j"}},
        {"a draft goes on", {}, "three\r/S\r", EditorEnd::Saved, {"one", "two", "three"}, {"one", "two"}},
        {"a draft is kept as far as the limits take it", small(2, 1000), "/S\r", EditorEnd::Saved, {"1", "2"}, {"1", "2", "3"}},
        {"a quote is taken as far as the limits take it",
         EditorSetup{0, 0, 2, 1000, {" A> 1", " A> 2", " A> 3"}},
         "/Q\r/S\r",
         EditorEnd::Saved,
         {" A> 1", " A> 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(c.typed);
        // The third argument is the text to go on with, empty for most cases. It is held to the
        // same limits as typing: three draft lines under a limit of two leave "1" and "2".
        MessageEditor editor(terminal, c.setup, c.draft);
        EXPECT_EQ(editor.run(), c.end);
        EXPECT_EQ(editor.lines(), c.lines);
        // LineGone comes from the keys running out, so leftovers are looked for after the other
        // ends only. In "abort asks first", an editor that took the n for a yes would also end
        // Aborted with "Hi", and only the untaken "/a\ry" would give it away.
        if (c.end != EditorEnd::LineGone) {
            EXPECT_EQ(terminal.untaken(), "") << "the editor ended before the keys did";
        }
    }
}

// What the caller sees: the word that wraps is taken off the full line and starts the next,
// and Backspace at the start of a line goes up to the end of the line above.
TEST(message_editor, the_screen_follows_the_wrap_and_the_way_back) {
    const std::string a17(17, 'a');
    // 17 letters, a blank and "bc" fill the 20 columns, so the d wraps the word. Of the four
    // Backspaces, three erase "bcd" and the fourth crosses the line end; the e then follows the
    // last a, as the blank was dropped at the wrap.
    ScriptedTerminal terminal(a17 + " bcd" + "\b\b\b\b" + "e\r/S\r");
    MessageEditor editor(terminal, narrow(21)); // 20 columns to type in
    // An assertion that stops the test, since the expected screen below is worked out for 20
    // columns.
    ASSERT_EQ(editor.width(), 20u);
    EXPECT_EQ(editor.run(), EditorEnd::Saved);
    EXPECT_EQ(editor.lines(), Lines{a17 + "e"});
    const std::string screen = terminal.screen();
    // In order: the two letters already shown are rubbed out with "\b \b" each and the whole word
    // starts the next line; three more rub-outs empty that line; then the cursor goes up, returns
    // to the left, clears the line and the 17 letters are drawn again, which puts it at their end.
    const std::string typing = a17 + " bc" + "\b \b\b \b" + "\nbcd" + "\b \b\b \b\b \b" + "\x1b[A\r\x1b[K" + a17 +
                               "e\n/S\n";
    EXPECT_NE(screen.find(typing), std::string::npos) << screen;
}

TEST(message_editor, the_help_names_the_commands_and_limits) {
    ScriptedTerminal plain("");
    // The editor is a temporary, but its output stays in the terminal, which outlives it. The
    // limits in the help are those of the setup, so 50 and 4000 must appear in the sentence looked
    // for.
    MessageEditor(plain, small(50, 4000)).run();
    EXPECT_NE(plain.screen().find("/S save  /A abort  /L list  /C continue"), std::string::npos);
    EXPECT_NE(plain.screen().find("At most 50 lines and 4000 bytes."), std::string::npos);
    EXPECT_EQ(plain.screen().find("/Q"), std::string::npos);
    ScriptedTerminal reply("");
    MessageEditor(reply, replying({" A> x"})).run();
    EXPECT_NE(reply.screen().find("/Q quote"), std::string::npos);
}

TEST(message_editor, the_list_numbers_lines_and_pages_at_the_terminal_height) {
    EditorSetup setup;
    setup.rows = 4; // two lines a page, then "more"
    // The blank answers the "more" of the list shown at the start, /L asks for a second list, q
    // stops that at its own "more", and /S saves. A pause added or dropped in the editor would
    // shift which key answers what.
    ScriptedTerminal terminal(" /L\rq/S\r");
    MessageEditor editor(terminal, setup, {"one", "two", "three", "four"});
    EXPECT_EQ(editor.run(), EditorEnd::Saved);
    // Shown once at the start (a draft), with a key to go on, then once more, stopped by Q.
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find("  1: one\n  2: two\n-- More"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  3: three\n  4: four\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.rfind("  3: three"), screen.find("  3: three")) << "Q stopped the second list";
}

// The rules the table covers: initials keep their case (de gives d), empty lines get no prefix and
// are dropped at the end, lines already quoted keep their first writer's initials, MSGID and
// SEEN-BY lines are left out, and a control byte becomes a dot.
TEST(message_editor, a_reply_quotes_the_original_behind_its_writers_initials) {
    const struct {
        const char *from;
        std::string text;
        std::vector<std::string> quoted;
    } cases[] = {
        {"John Caller", "Hello Sam,\r\rI was cut off.\r", {" JC> Hello Sam,", "", " JC> I was cut off."}},
        {"Anna de Vries", "Hoi\r", {" AdV> Hoi"}},
        {"Sam Sysop", " JC> earlier words\rAnswer\r\r\r", {" JC> earlier words", " SS> Answer"}},
        {"Sam Sysop", "\x01MSGID: 1:2/3 1234\rSEEN-BY: 1/2\rText\x07\r", {" SS> Text."}},
        {"Sam Sysop", std::string(70, 'w') + " tail\r", {" SS> " + std::string(70, 'w'), " SS> tail"}},
        {"", "x\r", {" > x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        // The width of 79 includes the prefix. " SS> " is 5 bytes, so 70 letters make 75, and "
        // tail" would make 80; the word therefore moves to a line of its own, with the prefix
        // repeated.
        EXPECT_EQ(pexhost::quoted_lines(c.from, c.text, 79), c.quoted);
    }
    // A word with no blank to break at: the prefix leaves 74 bytes a line, so 300 letters need at
    // least five lines.
    for (const auto &line : pexhost::quoted_lines("Sam Sysop", std::string(300, 'v'), 79))
        EXPECT_LE(line.size(), 79u);
}

} // namespace
