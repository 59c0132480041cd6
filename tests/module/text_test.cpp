// Tests of the module's two text types: the fixed-capacity text cuts at capacity, stays
// terminated and says when something did not fit; the heap text grows without a limit.
#include <string>

#include <gtest/gtest.h>

#include "module/text/FixedText.h"
#include "module/text/HeapText.h"

namespace {

TEST(module_fixed_text, assignment_and_addition_cut_at_capacity_and_report_it) {
    struct Case {
        const char* name;
        std::string first, second;
        std::string expected;
        bool whole;
    };
    // FixedText<9> holds 8 characters and the terminator. "abcde" and "fgh" fill it exactly; of
    // "abcde" and "fghij", 10 characters, the last two are lost and the result is reported as not
    // whole.
    const Case cases[] = {
        {"both fit", "ab", "cd", "abcd", true},
        {"exactly full", "abcde", "fgh", "abcdefgh", true},
        {"addition cut", "abcde", "fghij", "abcdefgh", false},
        {"assignment cut", "abcdefghijk", "", "abcdefgh", false},
        {"empty", "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedText<9> text;
        // The two results are kept apart so that the addition runs even after a cut assignment;
        // joined by && in one expression it would be skipped.
        const bool assigned = text.assign(c.first);
        const bool appended = text.append(c.second);
        EXPECT_EQ(assigned && appended, c.whole);
        EXPECT_EQ(text.view(), c.expected);
        EXPECT_EQ(text.c_str()[text.size()], '\0');
    }
}

TEST(module_fixed_text, seal_terminates_what_an_outside_writer_left) {
    FixedText<4> text;
    text.destination()[0] = 'a';
    text.destination()[1] = 'b';
    text.destination()[2] = 'c';
    // This takes the last of the four places, the one meant for the terminator; seal writes over
    // it, so 'd' is lost.
    text.destination()[3] = 'd';
    text.seal();
    EXPECT_EQ(text.view(), "abc");
}

TEST(module_heap_text, grows_past_any_size_and_clears_for_the_next_use) {
    HeapText text;
    // A text that was never filled still gives an empty string and not a null pointer.
    EXPECT_EQ(text.c_str(), std::string_view(""));
    std::string expected;
    // The pieces "0," to "299," come to 20 + 270 + 800 = 1090 characters.
    for (int piece = 0; piece < 300; ++piece) {
        const std::string part = std::to_string(piece) + ",";
        ASSERT_TRUE(text.append(part));
        expected += part;
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.c_str()[text.size()], '\0');
    EXPECT_TRUE(text.complete());

    // The cast does what std::move does. The new text takes over the contents, and the old one
    // must be left empty.
    HeapText moved = static_cast<HeapText&&>(text);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_TRUE(text.empty());

    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.c_str(), std::string_view(""));
    ASSERT_TRUE(moved.append("again"));
    EXPECT_EQ(moved.view(), "again");
}

} // namespace
