// A message's lines for the screen, from buffers: every kind of text other JAM tools write
// comes out as lines that fit the width and hold no byte that acts on a terminal.
#include "pexhost/mail/MailText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(mail_text, any_jam_text_becomes_lines_that_fit_and_cannot_act) {
    struct Case {
        const char *name;
        std::string text;
        // Lines hold one column less than this: at 20, the 19 characters of "aaaa bbbb cccc dddd"
        // just fit, and 45 letters without a blank are cut into 19, 19 and 7.
        std::size_t width;
        Lines lines;
    } cases[] = {
        {"CR line ends, the last one too", "one\rtwo\r", 80, {"one", "two"}},
        {"CR LF, a bare LF, no last line end", "one\r\ntwo\nthree", 80, {"one", "two", "three"}},
        {"an empty line inside stays", "one\r\rtwo\r", 80, {"one", "", "two"}},
        {"kludge and SEEN-BY lines are left out", "\x01MSGID: 2:2/3 1\rBody\rSEEN-BY: 1/2 3\r\x01PATH: 1/2\r", 80, {"Body"}},
        {"escape, bell and NUL show as dots", std::string("a\x1b[2Jb\x07\0c", 9), 80, {"a.[2Jb..c"}},
        {"a tab goes to the next stop of 8", "ab\tc", 80, {"ab      c"}},
        {"high bytes are CP437 letters and stay", "\xFE\x8D\xE9 \xB3", 80, {"\xFE\x8D\xE9 \xB3"}},
        {"wrapped at the last blank before the last column", "aaaa bbbb cccc dddd eeee", 20, {"aaaa bbbb cccc dddd", "eeee"}},
        {"a word longer than the line is cut",
         std::string(45, 'x'),
         20,
         {std::string(19, 'x'), std::string(19, 'x'), std::string(7, 'x')}},
        {"a width below 20 is 20", "aaaa bbbb cccc dddd eeee", 5, {"aaaa bbbb cccc dddd", "eeee"}},
        {"blank lines at the end go", "text\r\r  \r", 80, {"text"}},
        {"no text, no lines", "", 80, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pexhost::text_lines(c.text, c.width), c.lines);
    }
}

// Fields are cut to the width rather than wrapped, so the head keeps five lines however long they
// are.
TEST(mail_text, the_head_shows_every_field_made_harmless) {
    pexhost::MessageHead head;
    head.area_number = 1;
    head.area_name = "Local sysop mail";
    head.number = 12;
    head.from = "Sam\x1b[31m Sysop";
    head.to = "John Caller";
    head.subject = std::string(150, 's');
    // Already the writer's local time, so it is shown without a zone conversion and the test needs
    // no TZ of its own.
    head.date_written = 0x65E556BFu; // 2024-03-04 05:06:07 on the writer's clock
    head.is_private = true;
    const Lines lines = pexhost::head_lines(head, 40);
    // Stops the test here if lines are missing, since the checks below index up to lines[4].
    ASSERT_EQ(lines.size(), 5u);
    // 39 columns of the 40: 31 go to the text up to "Area 1: ", which leaves 8 for the name.
    EXPECT_EQ(lines[0], "Message 12 (private)   Area 1: Local sy") << "the area's name is cut, never the mark";
    // Only the escape byte becomes a dot; without it the rest of the sequence is plain text.
    EXPECT_EQ(lines[1], "From:    Sam.[31m Sysop");
    EXPECT_EQ(lines[2], "To:      John Caller");
    // The label takes 9 columns, so 30 of the 150 letters remain.
    EXPECT_EQ(lines[3], "Subject: " + std::string(30, 's'));
    EXPECT_EQ(lines[4], "Date:    04 Mar 2024 05:06");
}

} // namespace
