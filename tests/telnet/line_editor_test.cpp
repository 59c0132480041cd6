// The prompt's line editing: what ends up in the line, what the caller sees echoed, and
// which lines are marked as holding control bytes.
#include "pexhost/telnet/LineEditor.h"

#include <gtest/gtest.h>

#include <string>

namespace pexhost {
namespace {

// Types bytes one at a time into a LineEditor and compares the stored line, the echo, whether
// Enter came and whether a control byte was marked. type() runs one input through a fresh editor
// and packs the outcome into a Result; the test's table holds the expected Result beside each
// input.
struct Result {
    std::string line, echo;
    bool done, control;
};

// Stops at the byte for which feed() returns true, so in "a\rb" the b is never fed. Input without
// Enter runs out instead, and done() stays false.
Result type(const std::string &typed, std::size_t bound, LineEditor::Echo echo_mode) {
    LineEditor editor(bound, echo_mode);
    std::string echo;
    for (const char byte : typed)
        if (editor.feed(byte, echo))
            break;
    return {editor.line(), echo, editor.done(), editor.had_control()};
}

TEST(line_editor, edits_echoes_and_marks_control_bytes) {
    using Echo = LineEditor::Echo;
    // In "Sax\b\x7Fm" both erasing bytes take a letter, x and then a, and each echoes backspace,
    // blank, backspace; m then gives "Sm". With a bound of 2, "abcd" keeps "ab" and rings once
    // each for c and d. Some literals are split because a hex escape takes all the hex digits
    // after it: "\x01b" would be the single byte 0x1B.
    struct Case {
        const char *name;
        std::string typed;
        std::size_t bound;
        Echo echo_mode;
        Result expected;
    } cases[] = {
        {"plain name", "Sam\r", 35, Echo::Shown, {"Sam", "Sam\r\n", true, false}},
        {"backspace and delete erase", "Sax\b\x7Fm\r", 35, Echo::Shown, {"Sm", "Sax\b \b\b \bm\r\n", true, false}},
        {"erase on empty line does nothing", "\b\bA\r", 35, Echo::Shown, {"A", "A\r\n", true, false}},
        {"past the bound rings the bell", "abcd\r", 2, Echo::Shown, {"ab", "ab\a\a\r\n", true, false}},
        {"hidden line echoes only Enter", "s3cret\b!\r", 35, Echo::Hidden, {"s3cre!", "\r\n", true, false}},
        // Cursor keys, function keys and Tab are ignored alike, shown or hidden: nothing
        // stored, nothing echoed, the line not refused.
        {"cursor key ignored", "A\x1b[DB\r", 35, Echo::Shown, {"AB", "AB\r\n", true, false}},
        {"cursor key with parameters ignored", "A\x1b[1;5CB\r", 35, Echo::Shown, {"AB", "AB\r\n", true, false}},
        {"ESC O sequence ignored", "\x1bOPx\r", 35, Echo::Shown, {"x", "x\r\n", true, false}},
        {"tab ignored", "a\tb\r", 35, Echo::Shown, {"ab", "ab\r\n", true, false}},
        {"hidden: cursor key and tab ignored", "pa\x1b[Dss\t1\r", 35, Echo::Hidden, {"pass1", "\r\n", true, false}},
        {"other control bytes are marked",
         "a\x01"
         "b\r",
         35,
         Echo::Shown,
         {"ab", "ab\r\n", true, true}},
        {"hidden: other control bytes are marked",
         "a\x01"
         "b\r",
         35,
         Echo::Hidden,
         {"ab", "\r\n", true, true}},
        {"CP437 letters kept", "J\x81rgen\r", 35, Echo::Shown, {"J\x81rgen", "J\x81rgen\r\n", true, false}},
        {"no Enter yet", "Sam", 35, Echo::Shown, {"Sam", "Sam", false, false}},
        {"bytes after Enter are not taken", "a\rb", 35, Echo::Shown, {"a", "a\r\n", true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result got = type(c.typed, c.bound, c.echo_mode);
        // EXPECT and not ASSERT, so one failing case shows all its differences and the later cases
        // still run.
        EXPECT_EQ(got.line, c.expected.line);
        EXPECT_EQ(got.echo, c.expected.echo);
        EXPECT_EQ(got.done, c.expected.done);
        EXPECT_EQ(got.control, c.expected.control);
    }
}

} // namespace
} // namespace pexhost
