// Tests of the message file reader: how a file is split into slots of at most 79 bytes,
// the 60-slot limit, expansion in place, and the table's state across loads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/ModuleFixture.h"

namespace {

using module_message_file = ModuleFixture;

// The slots the latest load filled, checking that every slot after them is empty.
std::vector<std::string> FilledSlots() {
    // Collects the slots below MessageLineCount and checks the others on the way, so every test
    // that calls this also proves that no text is left behind the count.
    std::vector<std::string> filled;
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(MessageLineCount); ++slot) {
        filled.emplace_back(MessageLines[slot].view());
    }
    for (std::size_t slot = static_cast<std::size_t>(MessageLineCount); slot < MessageSlotCount; ++slot) {
        EXPECT_TRUE(MessageLines[slot].empty()) << "slot " << slot << " holds " << MessageLines[slot].view();
    }
    return filled;
}

std::string NumberedLines(int count) {
    std::string text;
    for (int line = 1; line <= count; ++line)
        text += "line " + std::to_string(line) + "\n";
    return text;
}

// The newline counts towards the 79 bytes. So 78 characters and a newline fill one slot, while 79
// characters leave the newline to a slot of its own, which then counts as a line.
TEST_F(module_message_file, lines_fill_slots_of_at_most_79_bytes_up_to_60) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> slots;
    };
    std::vector<std::string> sixty;
    for (int line = 1; line <= 60; ++line)
        sixty.push_back("line " + std::to_string(line) + "\n");
    // Splitting comes before expansion: 78 letters and "~" fill a slot, "N\n" starts the next, and
    // neither half is a macro any more. The NUL case passes its length of 6, since the string
    // would otherwise end at the NUL; the reader keeps "a" and loses "b\n". In the last case the
    // newline would need slot 61, so it is dropped with the lines after it.
    const Case cases[] = {
        {"three lines", "one\ntwo\nthree\n", {"one\n", "two\n", "three\n"}},
        {"last line without newline", "one\ntwo", {"one\n", "two"}},
        {"empty lines are lines", "\n\n", {"\n", "\n"}},
        {"empty file", "", {}},
        {"78 characters and newline: one slot", std::string(78, 'a') + "\n", {std::string(78, 'a') + "\n"}},
        {"79 characters and newline: two slots", std::string(79, 'b') + "\n", {std::string(79, 'b'), "\n"}},
        {"100 characters and newline: 79 then 21",
         std::string(100, 'c') + "\n",
         {std::string(79, 'c'), std::string(21, 'c') + "\n"}},
        {"75 lines: the first 60", NumberedLines(75), sixty},
        {"each slot expanded by itself", std::string(78, 'd') + "~N\n", {std::string(78, 'd') + "~", "N\n"}},
        {"a macro expanded in place", "Hello ~N\n", {"Hello ANN SMITH\n"}},
        {"cp437 bytes untouched", "\xFE\xC4\xB3\r\n", {"\xFE\xC4\xB3\r\n"}},
        {"a NUL ends what its slot keeps", std::string("a\0b\nc\n", 6), {"a", "c\n"}},
        {"one line of 61 slots: 60 full slots", std::string(61 * 79, 'f'),
         std::vector<std::string>(60, std::string(79, 'f'))},
        {"60 full slots and their line ends: the line ends cut off",
         std::string(60 * 79, 'g') + "\n" + NumberedLines(3), std::vector<std::string>(60, std::string(79, 'g'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // No message file is deleted between cases, because each write replaces the text of the
        // one before.
        LoadMessageFile(directory.write("message.txt", c.file).c_str());
        EXPECT_EQ(MessageLineCount, static_cast<std::int16_t>(c.slots.size()));
        EXPECT_EQ(FilledSlots(), c.slots);
    }
}

// Slots 4 to 9 were filled by the first load and are past the count after the second. FilledSlots
// checks that they were emptied and not merely left out of the count.
TEST_F(module_message_file, a_shorter_load_leaves_nothing_of_the_earlier_one) {
    LoadMessageFile(directory.write("long.txt", NumberedLines(10)).c_str());
    ASSERT_EQ(MessageLineCount, 10);

    LoadMessageFile(directory.write("short.txt", "a\nb\nc\nd\n").c_str());
    EXPECT_EQ(MessageLineCount, 4);
    EXPECT_EQ(FilledSlots(), (std::vector<std::string>{"a\n", "b\n", "c\n", "d\n"}));
}

// The table is loaded first so that a failed open has something to clear; on a fresh table the
// test would pass even if the load returned at once.
TEST_F(module_message_file, a_file_that_cannot_be_opened_gives_an_empty_table) {
    LoadMessageFile(directory.write("message.txt", NumberedLines(3)).c_str());
    ASSERT_EQ(MessageLineCount, 3);

    LoadMessageFile((sysPath() + "absent.txt").c_str());
    EXPECT_EQ(MessageLineCount, 0);
    // With a count of 0, this call checks all the slots for emptiness.
    EXPECT_TRUE(FilledSlots().empty());

    LoadMessageFile(sysPath().c_str()); // a directory opens for reading but yields no line
    EXPECT_EQ(MessageLineCount, 0);
}

// The limit of 79 bytes applies to what is read, not to what it becomes. The line fits one slot as
// read; the menu name has 154 characters, so the slot ends up with 70 + 1 + 154 + 2 = 227.
TEST_F(module_message_file, an_expansion_longer_than_a_slot_is_kept_whole) {
    const std::string menu = std::string(150, 'M') + " end";
    host.setMenuName(menu);
    const std::string line = std::string(70, '.') + " ~M!\n"; // 77 bytes as read

    LoadMessageFile(directory.write("message.txt", line).c_str());
    EXPECT_EQ(FilledSlots(), std::vector<std::string>{std::string(70, '.') + " " + menu + "!\n"});
}

} // namespace
