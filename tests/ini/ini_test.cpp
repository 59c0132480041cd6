// The INI reader: the syntax from strings, what HostReadIniValue leaves in its destination,
// and the cache over real files in a temporary directory, which parses a file again only
// when its size, modification time or inode changed.
#include "pexhost/ini/IniFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace pexhost {
namespace {

namespace fs = std::filesystem;

// Key_1 = 1 ... Key_60 = 60, enough keys that lookups share slots of the file's table.
std::string many_keys() {
    std::string text;
    for (int n = 1; n <= 60; ++n)
        text += "Key_" + std::to_string(n) + " = " + std::to_string(n) + "\n";
    return text;
}

// Each row parses its own small text and looks up one key in it. Rows with odd but legal text,
// such as a lone quote or a pair hidden in a comment, must also leave problems() empty.
TEST(ini_parse, finds_values_by_the_rules_of_the_syntax) {
    struct Case {
        const char *name;
        std::string text;
        const char *key;
        std::optional<std::string> value; // nullopt: no such key
    } cases[] = {
        {"plain pair", "MsgArea = 12\n", "MsgArea", "12"},
        {"no blanks around =", "MsgArea=12\n", "MsgArea", "12"},
        {"key in other case", "MSGAREA = 12\n", "msgarea", "12"},
        {"tabs and spaces trimmed", "\t MsgFrom \t=\t Sam Sysop \t\n", "MsgFrom", "Sam Sysop"},
        {"inner blanks kept", "MsgSubject = You   dropped\n", "MsgSubject", "You   dropped"},
        {"quotes removed", "MsgFrom = \"Sam Sysop\"\n", "MsgFrom", "Sam Sysop"},
        {"quotes keep blanks", "MsgFrom = \"  Sam  \"\n", "MsgFrom", "  Sam  "},
        {"only one pair removed", "MsgFrom = \"\"Sam\"\"\n", "MsgFrom", "\"Sam\""},
        {"lone quote kept", "MsgFrom = \"\n", "MsgFrom", "\""},
        {"quote on one side kept", "MsgFrom = \"Sam\n", "MsgFrom", "\"Sam"},
        {"empty quotes", "MsgFrom = \"\"\n", "MsgFrom", ""},
        {"empty value", "SDKDataLine =\n", "SDKDataLine", ""},
        {"semicolon is part of the value", "MsgSubject = Bye ; see you\n", "MsgSubject", "Bye ; see you"},
        {"second = is part of the value", "SDKDataLine = a=b\n", "SDKDataLine", "a=b"},
        {"first of two wins", "Expire = Yes\nExpire = No\n", "Expire", "Yes"},
        {"any section", "[One]\nA = 1\n[Two]\nExpire = Yes\n", "Expire", "Yes"},
        {"first across sections", "[One]\nExpire = No\n[Two]\nExpire = Yes\n", "Expire", "No"},
        {"semicolon comment", "; Expire = Yes\n", "Expire", std::nullopt},
        {"hash comment", "# Expire = Yes\n", "Expire", std::nullopt},
        {"indented comment", "   ; Expire = Yes\n", "Expire", std::nullopt},
        {"indented pair", "    Expire = Yes\n", "Expire", "Yes"},
        {"CR LF line ends", "A = 1\r\nExpire = Yes\r\n", "Expire", "Yes"},
        {"no line end at the end", "A = 1\nExpire = Yes", "Expire", "Yes"},
        {"CR without LF at the end", "Expire = Yes\r", "Expire", "Yes"},
        {"CP437 bytes kept",
         "LangDesc_1 = Fran\x87"
         "ais \xB0\xDB\n",
         "LangDesc_1",
         "Fran\x87"
         "ais \xB0\xDB"},
        {"CP437 bytes are not letters", "K\x80Y = 1\n", "k\xA0y", std::nullopt},
        {"missing key", "MsgFile_1 = A.MSG\n", "MsgFile_11", std::nullopt},
        {"key is not a prefix", "MsgFile_10 = A.MSG\n", "MsgFile_1", std::nullopt},
        {"long line", "MsgFile_1 = " + std::string(5000, 'x') + "\n", "MsgFile_1", std::string(5000, 'x')},
        {"empty text", "", "Expire", std::nullopt},
        // Bytes the lookup's hash folds together, as it folds A-Z onto a-z, stay apart.
        {"@ is not `", "K` = 2\nK@ = 1\n", "K@", "1"},
        {"` is not @", "K@ = 1\nK` = 2\n", "K`", "2"},
        {"_ is not DEL", "A_B_C_D_E = 1\n",
         "A\x7f"
         "B_C_D_E",
         std::nullopt},
        {"a key among many, written twice", many_keys() + "Key_37 = again\n", "KEY_37", "37"},
        {"a key past many", many_keys(), "Key_61", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const IniFile file = IniFile::parse(c.text);
        const IniEntry *entry = file.find(c.key);
        // ASSERT_EQ leaves the whole test, so a row whose key is wrongly present or absent stops
        // the rows after it. Past this line, a non-null entry means that c.value holds a string to
        // dereference.
        ASSERT_EQ(entry != nullptr, c.value.has_value());
        if (entry != nullptr) {
            EXPECT_EQ(entry->value, *c.value);
        }
        EXPECT_TRUE(file.problems().empty());
    }
}

// Line numbers start at 1 and count the lines that make no entry: the blank line is 4 and the
// comment is 6, which puts the last pair at 7. The CR LF after the first header ends one line, not
// two.
TEST(ini_parse, entries_carry_their_section_and_lines) {
    const IniFile file = IniFile::parse("Top = 0\n"
                                        "[ Area ]\r\n"
                                        "Number = 1\n"
                                        "\n"
                                        "[Area]\n"
                                        "; the second area\n"
                                        "Number = \"2\"\n");
    // Both Number pairs stay in the list, though find() would give just the first of two equal
    // keys.
    ASSERT_EQ(file.entries().size(), 3u);
    const IniEntry &top = file.entries()[0];
    EXPECT_EQ(top.section, "");
    // 0 is no real line number, so it marks a pair that stands before the first header, as does
    // the empty section name.
    EXPECT_EQ(top.section_line, 0);
    EXPECT_EQ(top.line, 1);
    const IniEntry &first = file.entries()[1];
    EXPECT_EQ(first.section, "Area");
    EXPECT_EQ(first.section_line, 2);
    EXPECT_EQ(first.line, 3);
    EXPECT_FALSE(first.quoted);
    const IniEntry &second = file.entries()[2];
    EXPECT_EQ(second.section, "Area");
    // A header that repeats a name opens a section of its own. Both pairs say "Area", and the
    // header line, 2 or 5, tells them apart.
    EXPECT_EQ(second.section_line, 5);
    EXPECT_EQ(second.line, 7);
    EXPECT_EQ(second.value, "2");
    EXPECT_TRUE(second.quoted);
    ASSERT_EQ(file.sections().size(), 2u);
    EXPECT_EQ(file.sections()[1].line, 5);
}

TEST(ini_parse, records_unreadable_lines_as_problems_and_goes_on) {
    const IniFile file = IniFile::parse("A = 1\n"
                                        "LocalHangUp Yes\n"
                                        "[System\r\n"
                                        "B = 2\n"
                                        "= orphan value\n"
                                        "   indented words\n"
                                        "C = 3\n");
    ASSERT_EQ(file.problems().size(), 4u);
    const struct {
        int line;
        const char *message;
    } expected[] = {
        {2, "LocalHangUp Yes: expected key = value, a [section] header or a ; comment"},
        {3, "[System: expected ] at the end of the section header"},
        {5, "= orphan value: expected a key name before ="},
        {6, "indented words: expected key = value, a [section] header or a ; comment"},
    };
    // Problems come in file order, and each message quotes its line without the blanks around it
    // and without its CR.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(file.problems()[i].line, expected[i].line);
        EXPECT_EQ(file.problems()[i].message, expected[i].message);
    }
    ASSERT_NE(file.find("C"), nullptr);
    EXPECT_EQ(file.find("C")->line, 7);
    // These are A, B and C. The line with no name before = leaves a problem but no entry, and B is
    // kept although the header above it is broken.
    EXPECT_EQ(file.entries().size(), 3u);
}

TEST(ini_parse, a_long_problem_line_is_quoted_in_part) {
    const IniFile file = IniFile::parse(std::string(10000, 'w') + "\n");
    ASSERT_EQ(file.problems().size(), 1u);
    // Of the 10000 characters the message keeps the first 60 and puts "..." in place of the rest,
    // so its length does not grow with the line.
    EXPECT_EQ(file.problems()[0].message,
              std::string(60, 'w') + "...: expected key = value, a [section] header or a ; comment");
}

// A real file in a fresh temporary directory, removed with it.
class ini_files : public testing::Test {
protected:
    // The file is not created here, so each test decides what stands at the path. googletest
    // builds a new fixture object for each test, so the cache starts empty, with parse_count() at
    // 0.
    void SetUp() override { path_ = (directory_ / "QUENLOW.INI").string(); }

    // Truncating rewrites an existing file in place and keeps its inode, which the change tests
    // rely on. The temporary stream closes at the end of the statement, so the text is in the file
    // before the next read.
    void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // Sets the modification time exactly, so that no test waits for the clock to move.
    void set_modified(const std::string &path, long seconds, long nanoseconds) {
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // capacity has to lie between 1 and 80: the array has 80 bytes, and with 0 or less nothing is
    // written, so the returned string would have no terminator to end at.
    std::string read(const char *key, int capacity = 80) {
        char destination[80];
        std::memset(destination, 'X', sizeof destination);
        read_ini_value(cache_, path_.c_str(), key, destination, capacity);
        return destination;
    }

    // Declaration order matters: directory_ is made from scratch_, so scratch_ must come first.
    // Destruction runs the other way, so the cache goes before the directory.
    test_support::TemporaryDirectory scratch_{"ini_test"};
    fs::path directory_ = scratch_.path();
    std::string path_;
    IniCache cache_;
};

TEST_F(ini_files, forty_reads_of_an_unchanged_file_parse_it_once) {
    write(path_, "LangDesc_1 = English\nMsgArea = 1\n");
    for (int read_number = 0; read_number < 40; ++read_number)
        EXPECT_EQ(read(read_number % 2 == 0 ? "LangDesc_1" : "MsgArea"), read_number % 2 == 0 ? "English" : "1");
    EXPECT_EQ(cache_.parse_count(), 1u);
}

TEST_F(ini_files, a_changed_file_is_read_again) {
    write(path_, "MsgArea = 1\n");
    // The time is pinned and the inode stays, so the next step differs in size alone: "MsgArea =
    // 1" with its LF is 12 bytes, "MsgArea = 12" with its LF 13.
    set_modified(path_, 1000000000, 100);
    EXPECT_EQ(read("MsgArea"), "1");

    // Size changed, modification time set back to the same value.
    write(path_, "MsgArea = 12\n");
    set_modified(path_, 1000000000, 100);
    EXPECT_EQ(read("MsgArea"), "12");
    EXPECT_EQ(cache_.parse_count(), 2u);

    // Same size, modification time one nanosecond later.
    write(path_, "MsgArea = 34\n");
    // This step needs a file system that stores nanoseconds; with coarser times, 100 and 101 would
    // be the same stamp.
    set_modified(path_, 1000000000, 101);
    EXPECT_EQ(read("MsgArea"), "34");
    EXPECT_EQ(cache_.parse_count(), 3u);

    // Same size and time, but a new file renamed over the old one: a new inode. The old
    // file is kept open so that its inode cannot be reused.
    const int old_file = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(old_file, 0);
    const std::string replacement = (directory_ / "new.ini").string();
    write(replacement, "MsgArea = 56\n");
    // Renaming keeps the modification time, and the new text is 13 bytes like the old, so the
    // inode is left as the one difference.
    set_modified(replacement, 1000000000, 101);
    fs::rename(replacement, path_);
    EXPECT_EQ(read("MsgArea"), "56");
    EXPECT_EQ(cache_.parse_count(), 4u);
    ::close(old_file);

    EXPECT_EQ(read("MsgArea"), "56");
    EXPECT_EQ(cache_.parse_count(), 4u);
}

TEST_F(ini_files, within_a_burst_each_file_is_looked_at_once_then_again_in_the_next) {
    const std::string other = (directory_ / "OTHER.INI").string();
    const auto read_other = [&] {
        char destination[16];
        read_ini_value(cache_, other.c_str(), "MsgArea", destination, sizeof destination);
        return std::string(destination);
    };
    write(path_, "MsgArea = 1\n");
    {
        // The burst lasts as long as this object, so it ends at the closing brace, and the read
        // after the block looks at the file afresh.
        const IniCache::Burst burst(cache_);
        EXPECT_EQ(read("MsgArea"), "1");
        write(path_, "MsgArea = 22\n");
        EXPECT_EQ(read("MsgArea"), "1") << "looked at again within the burst";
        {
            const IniCache::Burst inner(cache_);
            EXPECT_EQ(read("MsgArea"), "1") << "a burst within a burst began a new one";
        }
        EXPECT_EQ(read("MsgArea"), "1") << "the inner burst's end ended the outer one";
        // OTHER.INI does not exist yet; this read makes its absence the answer for the rest of the
        // burst.
        EXPECT_EQ(read_other(), "");
        write(other, "MsgArea = 5\n");
        EXPECT_EQ(read_other(), "") << "a missing file looked at again within the burst";

        cache_.next_burst();
        EXPECT_EQ(read("MsgArea"), "22");
        EXPECT_EQ(read_other(), "5");
    }
    write(path_, "MsgArea = 333\n");
    EXPECT_EQ(read("MsgArea"), "333") << "outside a burst, every read looks";
    // The four parses are "1", "22" and "333" from the first file and "5" from the other. Finding
    // a file missing is not counted as one.
    EXPECT_EQ(cache_.parse_count(), 4u);
}

TEST_F(ini_files, a_file_that_cannot_be_read_gives_the_empty_text) {
    write(path_, "MsgArea = 1\n");
    EXPECT_EQ(read("MsgArea"), "1");
    fs::remove(path_);
    EXPECT_EQ(read("MsgArea"), "");
    // The value alone cannot tell a missing file from an empty value, as both give "". The null
    // from get() can, and it shows that the text parsed before the removal is no longer served.
    EXPECT_EQ(cache_.get(path_), nullptr);

    fs::create_directory(path_);
    EXPECT_EQ(read("MsgArea"), "");
    EXPECT_EQ(cache_.get(path_), nullptr);
    fs::remove(path_);

    // Opening a FIFO to read normally blocks until something opens it to write, and here nothing
    // does, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(cache_.get(path_), nullptr); // refused, not waited on
    fs::remove(path_);

    write(path_, "MsgArea = 2\n");
    EXPECT_EQ(read("MsgArea"), "2");
}

TEST_F(ini_files, read_ini_value_cuts_at_capacity_and_writes_nothing_beyond) {
    write(path_, "MsgFrom = Sam Sysop\nSDKDataLine =\n");
    using namespace std::string_literals;
    // capacity counts the terminator. "Sam Sysop" has 9 characters and so needs 10 bytes; with 9,
    // the value is cut to the 8 of "Sam Syso" and the terminator takes the last byte.
    struct Case {
        const char *name;
        const char *key;
        int capacity;
        std::string written; // the bytes written, terminator included; every later byte stays 'X'
    } cases[] = {
        {"fits", "MsgFrom", 40, "Sam Sysop\0"s},       {"exactly fits", "MsgFrom", 10, "Sam Sysop\0"s},
        {"one too long", "MsgFrom", 9, "Sam Syso\0"s}, {"capacity one", "MsgFrom", 1, "\0"s},
        {"capacity zero", "MsgFrom", 0, ""},           {"negative capacity", "MsgFrom", -5, ""},
        {"missing key", "MsgSubject", 40, "\0"s},      {"empty value", "SDKDataLine", 5, "\0"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char destination[64];
        std::memset(destination, 'X', sizeof destination);
        read_ini_value(cache_, path_.c_str(), c.key, destination, c.capacity);
        EXPECT_EQ(std::string(destination, c.written.size()), c.written);
        // Bytes within the capacity must stay untouched too if the value does not need them:
        // "fits" may use 40 bytes but writes 10, and the other 54 of the array remain 'X'.
        EXPECT_EQ(std::string(destination + c.written.size(), sizeof destination - c.written.size()),
                  std::string(sizeof destination - c.written.size(), 'X'));
    }
}

TEST_F(ini_files, null_arguments_give_the_empty_text_or_nothing) {
    write(path_, "MsgFrom = Sam\n");
    char destination[8] = "XXXXXXX";
    read_ini_value(cache_, nullptr, "MsgFrom", destination, 8);
    EXPECT_STREQ(destination, "");
    std::strcpy(destination, "XXXXXXX");
    read_ini_value(cache_, path_.c_str(), nullptr, destination, 8);
    EXPECT_STREQ(destination, "");
    read_ini_value(cache_, path_.c_str(), "MsgFrom", nullptr, 8); // must not crash
    // A null path, key or destination is turned away before any parse, even when the other two
    // arguments would do.
    EXPECT_EQ(cache_.parse_count(), 0u);
}

TEST_F(ini_files, read_file_text_reads_bytes_and_explains_failures) {
    const std::string text = "A = \xDB\r\nB = 2\n" + std::string(200000, 'z');
    write(path_, text);
    std::string read_back;
    ASSERT_TRUE(read_file_text(path_, read_back).ok());
    EXPECT_EQ(read_back, text);

    const std::string missing = (directory_ / "none.ini").string();
    Status status = read_file_text(missing, read_back);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "cannot read " + missing + ": No such file or directory");
    status = read_file_text(directory_.string(), read_back);
    ASSERT_FALSE(status.ok());
    // A directory gets a reason of its own, where the missing file above gets the system's text
    // for its error.
    EXPECT_EQ(status.message(), "cannot read " + directory_.string() + ": it is a directory");
}

} // namespace
} // namespace pexhost
