// The list of refused names as a real file: whole lines in CP437 or UTF-8, ASCII case ignored, the
// line's trailing blanks and CR ignored, a missing file refusing nobody and a file that
// cannot be read refusing everybody; the lines a drop added, a name appended, and the lock.
#include "pexhost/refusals/RefusedNames.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace pexhost {
namespace {

using test_support::TemporaryDirectory;

TEST(refused_names, whole_lines_match_without_regard_to_case_and_line_ends) {
    const struct {
        const char *name;
        std::string file;
        std::string caller;
        bool refused;
    } cases[] = {
        {"same line", "John Caller\n", "John Caller", true},
        {"other case", "JOHN CALLER\n", "john caller", true},
        {"among others", "Anna\nJohn Caller\nSam\n", "John Caller", true},
        {"trailing blanks", "John Caller   \n", "John Caller", true},
        {"trailing tab", "John Caller\t\n", "John Caller", true},
        {"CR LF", "Anna\r\nJohn Caller\r\n", "John Caller", true},
        {"blank before CR", "John Caller \r\n", "John Caller", true},
        {"no final newline", "Anna\nJohn Caller", "John Caller", true},
        {"CP437 bytes", "Jos\x82 M\x81ller\n", "JOS\x82 m\x81LLER", true},
        {"CP437 case is not folded", "JOS\x90\n", "jos\x82", false},
        {"first name only", "John\n", "John Caller", false},
        {"longer line", "John Caller Jr\n", "John Caller", false},
        {"name inside a line", "Not John Caller\n", "John Caller", false},
        {"leading blank", " John Caller\n", "John Caller", true},
        {"two blanks typed", "John Caller\n", "John  Caller", true},
        {"two blanks listed", "John  Caller\n", "John Caller", true},
        {"0xFF shows as a blank", "John Caller\n",
         "John\xFF"
         "Caller",
         true},
        {"words run together", "John Caller\n", "JohnCaller", false},
        {"caller's name longer", "John Caller\n", "John Caller Jr", false},
        {"empty file", "", "John Caller", false},
        {"empty lines never refuse an empty name", "\n\n", "", false},
        // A sysop's UTF-8 editor: the line is read as UTF-8, the name is CP437.
        {"UTF-8 line", "Zoë Nieuw\n", "Zo\x89 Nieuw", true},
        {"UTF-8 line, other case, DOS line end", "Anna\r\nZOë  nieuw\r\n", "Zo\x89 Nieuw", true},
        {"byte-order mark", "\xEF\xBB\xBFZoë Nieuw\n", "Zo\x89 Nieuw", true},
        {"byte-order mark before ASCII", "\xEF\xBB\xBFJohn Caller\n", "John Caller", true},
        {"CP437 line after UTF-8 ones", "\xEF\xBB\xBFZoë Nieuw\nJos\x82\n", "Jos\x82", true},
        {"UTF-8 is read as UTF-8, not as the CP437 it also is", "Björn\n", "Bj\xC3\xB6rn", false},
        {"UTF-8 that CP437 lacks refuses no CP437 look-alike", "Zoё\n", "Zo\x89", false},
    };
    TemporaryDirectory directory;
    const std::string path = directory.file("TRASHCAN.CTL");
    const RefusedNames list(path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
        EXPECT_EQ(list.refuses(c.caller), c.refused);
        bool refused = !c.refused;
        EXPECT_TRUE(list.find(c.caller, refused).ok());
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(refused_names, a_missing_file_refuses_nobody_and_an_unreadable_one_everybody) {
    TemporaryDirectory directory;
    bool refused = true;
    const RefusedNames missing = RefusedNames::of_system(directory.path() + "/");
    EXPECT_FALSE(missing.refuses("John Caller"));
    EXPECT_TRUE(missing.find("John Caller", refused).ok());
    EXPECT_FALSE(refused);

    // A directory where the file should be: there, but not readable as a list.
    const std::string in_the_way = directory.file("IN_THE_WAY.CTL");
    std::filesystem::create_directory(in_the_way);
    EXPECT_TRUE(RefusedNames(in_the_way).refuses("John Caller"));
    const Status status = RefusedNames(in_the_way).find("John Caller", refused);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message().rfind(in_the_way + ": ", 0), 0u) << status.message();
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int time = 0; time < times; ++time)
        all += text;
    return all;
}

// What the session's effects count as the handlers' lines: only the lines beyond the length
// the list had before them, and only those that refuse the caller.
TEST(refused_names, the_lines_added_since_a_length_are_those_of_the_name_after_it) {
    const struct {
        const char *name;
        std::string before, appended;
        int lines;
    } cases[] = {
        {"one line appended", "Anna\n", "John Caller\n", 1},
        {"a line before does not count", "John Caller\n", "", 0},
        {"a look-alike, a CR LF and a last line without LF", "", "JOHN  caller\r\nAnna\nJohn Caller", 2},
        {"another name", "Anna\n", "John Caller Jr\nAnna\n", 0},
        {"more than one read holds", "Anna\n", repeated("John Caller\n", 400), 400},
        {"exactly one read's worth", "Anna\n", repeated("John Caller\n", 341) + "Ann\n", 341},
    };
    TemporaryDirectory directory;
    const RefusedNames list = RefusedNames::of_system(directory.path() + "/");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(list.path(), std::ios::binary | std::ios::trunc) << c.before;
        const long long size = list.size();
        EXPECT_EQ(size, static_cast<long long>(c.before.size()));
        std::ofstream(list.path(), std::ios::binary | std::ios::app) << c.appended;
        EXPECT_EQ(list.lines_added_since(size, "John Caller"), c.lines);
    }
    std::filesystem::remove(list.path());
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.lines_added_since(0, "John Caller"), 0);
}

TEST(refused_names, a_name_appended_is_a_line_of_its_own) {
    const struct {
        const char *name;
        std::optional<std::string> before; // none: no file yet
        std::string after;
    } cases[] = {
        {"no file", std::nullopt, "John Caller\n"},
        {"after a whole line", "Anna\n", "Anna\nJohn Caller\n"},
        {"after a last line without its LF", "Anna", "Anna\nJohn Caller\n"},
        {"after a DOS line end", "Anna\r\n", "Anna\r\nJohn Caller\n"},
    };
    TemporaryDirectory directory;
    const RefusedNames list(directory.file("TRASHCAN.CTL"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(list.path());
        if (c.before)
            std::ofstream(list.path(), std::ios::binary) << *c.before;
        ASSERT_TRUE(list.append("John Caller").ok());
        std::string bytes;
        ASSERT_TRUE(list.read(bytes).ok());
        EXPECT_EQ(bytes, c.after);
    }
}

// The lock is a file of its own beside the list: a second taker waits its bound out and is
// told who holds it, and gets it once the first lets go.
TEST(refused_names, the_lock_is_held_by_one_taker_at_a_time) {
    TemporaryDirectory directory;
    const RefusedNames list = RefusedNames::of_system(directory.path() + "/");
    ListLock first, second;
    ASSERT_TRUE(list.lock(first).ok());
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(std::filesystem::exists(list.path() + ".lock"));
    const Status refused = list.lock(second, std::chrono::milliseconds(20));
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("stayed locked for 20 ms (by "), std::string::npos) << refused.message();
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_TRUE(list.lock(second, std::chrono::milliseconds(20)).ok());
}

} // namespace
} // namespace pexhost
