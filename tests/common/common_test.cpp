// Tests of what the rooms share: the bounded whole-number reader, ASCII case (which must leave
// the CP437 bytes above 0x7F alone), and the file descriptor's owner.
#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/WholeNumber.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace pexhost {
namespace {

// Each text is taken whole or refused whole: "12abc" gives std::nullopt, not 12. Both bounds
// belong to the range, so with 1 to 250 the texts "1" and "250" pass while "0" and "251" do not.
// Leading zeros are accepted ("007" is 7), but blanks, a plus sign, a fraction or an exponent are
// not.
TEST(parse_whole_number, takes_only_decimal_digits_within_the_bounds) {
    const struct {
        const char *name;
        std::string text;
        int minimum, maximum;
        // std::nullopt stands for a refusal, which keeps it apart from a number that was read, 0
        // included.
        std::optional<int> expected;
    } cases[] = {
        {"a number", "250", 1, 250, 250},
        {"the lower bound", "1", 1, 250, 1},
        {"below the lower bound", "0", 1, 250, std::nullopt},
        {"above the upper bound", "251", 1, 250, std::nullopt},
        {"leading zeros", "007", 0, 999, 7},
        {"empty", "", 0, 999, std::nullopt},
        {"a blank before", " 5", 0, 999, std::nullopt},
        {"a blank after", "5 ", 0, 999, std::nullopt},
        {"a plus sign", "+5", 0, 999, std::nullopt},
        {"a minus sign where no negative is allowed", "-1", 0, 999, std::nullopt},
        {"minus zero where no negative is allowed", "-0", 0, 999, std::nullopt},
        {"a negative where one is allowed", "-40", -100, 100, -40},
        {"a minus sign alone", "-", -100, 100, std::nullopt},
        {"two minus signs", "--4", -100, 100, std::nullopt},
        {"trailing letters", "12abc", 0, 999, std::nullopt},
        {"hexadecimal", "0x10", 0, 999, std::nullopt},
        {"a fraction", "1.5", 0, 999, std::nullopt},
        {"an exponent", "1e3", 0, 9999, std::nullopt},
        {"a NUL inside", std::string{'1', '\0', '2'}, 0, 999, std::nullopt},
        {"too large for the type", "99999999999999999999", 0, 999, std::nullopt},
        {"INT_MAX", "2147483647", 0, 2147483647, 2147483647},
        {"one past INT_MAX", "2147483648", 0, 2147483647, std::nullopt},
    };
    for (const auto &c : cases) {
        // The checks of all rows share one source line, so the row's name in the trace is what
        // tells a failure apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_whole_number(c.text, c.minimum, c.maximum), c.expected);
    }
}

TEST(parse_whole_number, the_bounds_default_to_those_of_the_type) {
    // With no bounds passed there is no argument to deduce the type from, so it is named
    // explicitly and its own limits apply.
    EXPECT_EQ(parse_whole_number<uint16_t>("65535"), uint16_t{65535});
    EXPECT_EQ(parse_whole_number<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(parse_whole_number<uint16_t>("-1"), std::nullopt); // not 65535
    EXPECT_EQ(parse_whole_number<uint32_t>("4294967295"), uint32_t{4294967295u});
    EXPECT_EQ(parse_whole_number<uint32_t>("4294967296"), std::nullopt);
    // The text is -2^63, so this line expects a signed 64-bit std::time_t. The smallest value has
    // no positive counterpart in the type: a reader that gathered the digits as a positive number
    // and negated it last would overflow here.
    EXPECT_EQ(parse_whole_number<std::time_t>("-9223372036854775808"), std::numeric_limits<std::time_t>::min());
    EXPECT_EQ(parse_whole_number<std::time_t>("9223372036854775808"), std::nullopt);
}

TEST(ascii_case, folds_only_a_to_z) {
    std::string all;
    // The counter is an int because 256 does not fit an unsigned char, in which the loop would not
    // end. The string starts with a NUL byte, so the folding has to go by length rather than stop
    // at a terminator.
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    const std::string lowered = ascii_lowered(all), uppered = ascii_uppered(all);
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const bool capital = byte >= 'A' && byte <= 'Z', small = byte >= 'a' && byte <= 'z';
        // Plain char may be signed, and then byte 0x8E would read as -114 and not match 142; the
        // cast brings it back to 0 to 255. 'A' is 65 and must come out as 97, while '[' (91) lies
        // just past 'Z' and stays.
        EXPECT_EQ(static_cast<unsigned char>(lowered[byte]), capital ? byte + 32 : byte);
        EXPECT_EQ(static_cast<unsigned char>(uppered[byte]), small ? byte - 32 : byte);
        // The one-character functions must agree with the string ones for each byte. Both sides
        // are char here, so no cast is needed.
        EXPECT_EQ(ascii_lower(static_cast<char>(byte)), lowered[byte]);
        EXPECT_EQ(ascii_upper(static_cast<char>(byte)), uppered[byte]);
    }
}

TEST(ascii_case, equal_ignoring_case) {
    const struct {
        const char *name, *left, *right;
        // '@' (0x40) and '`' (0x60) differ by 32, just as 'A' and 'a' do, so a comparison that
        // merely ignored that bit would wrongly call them equal.
        bool equal;
    } cases[] = {
        {"same", "Menu", "Menu", true},
        {"other case", "MsgFile_1", "MSGFILE_1", true},
        {"both empty", "", "", true},
        {"different length", "Menu", "Menus", false},
        {"a prefix only", "Men", "Menu", false},
        {"CP437 capital and small letter", "\x8E", "\x84", false},
        {"high bytes equal", "JOS\x90", "jos\x90", true},
        {"@ and ` are one apart from A and a but are not letters", "@", "`", false},
        {"[ and { likewise", "[", "{", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equal_ignoring_case(c.left, c.right), c.equal);
        // The swapped call puts the longer text on the left too, so "Menu" against "Men" is tried
        // as well as "Men" against "Menu".
        EXPECT_EQ(equal_ignoring_case(c.right, c.left), c.equal);
    }
}

// F_GETFD changes nothing and fails when the number is not open. It speaks for the number alone:
// the system hands out the lowest free number again, so a test that opened something between a
// close and this check could see the old number as open.
bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

// A pipe's two ends; each test closes what it owns, and the fixture what is left.
class file_descriptor : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(ends_), 0); }
    // This runs after the test's body, when the owners local to it are gone. It asks is_open first
    // because an owner may already have closed an end.
    void TearDown() override {
        for (const int end : ends_)
            if (end >= 0 && is_open(end))
                ::close(end);
    }
    // If pipe() fails, the test's body is skipped but TearDown still runs; the -1 values then keep
    // it from closing anything.
    int ends_[2] = {-1, -1};
};

TEST_F(file_descriptor, closes_what_it_holds_when_it_goes) {
    {
        const FileDescriptor owner(ends_[0]);
        EXPECT_TRUE(owner.is_open());
        EXPECT_EQ(owner.get(), ends_[0]);
    }
    EXPECT_FALSE(is_open(ends_[0]));
    // An owner made without a descriptor holds none.
    EXPECT_FALSE(FileDescriptor().is_open());
}

TEST_F(file_descriptor, a_move_hands_the_descriptor_on_and_closes_the_one_replaced) {
    FileDescriptor first(ends_[0]);
    FileDescriptor second(std::move(first));
    // The moved-from owner is what this looks at.
    EXPECT_FALSE(first.is_open()); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(second.get(), ends_[0]);
    EXPECT_TRUE(is_open(ends_[0]));

    FileDescriptor third(ends_[1]);
    // Here the target already holds a descriptor. The assignment has to close ends_[1] before
    // losing track of it, or that end would leak.
    third = std::move(second);
    EXPECT_FALSE(is_open(ends_[1])) << "the descriptor third held before is closed";
    EXPECT_EQ(third.get(), ends_[0]);
    EXPECT_TRUE(is_open(ends_[0]));

    // The reference lets the owner be moved onto itself without naming it on both sides, which
    // compilers warn about.
    auto &same = third;
    third = std::move(same);
    EXPECT_TRUE(is_open(ends_[0])) << "a move onto itself keeps the descriptor";
}

TEST_F(file_descriptor, release_gives_the_descriptor_up_unclosed) {
    // Declared outside the block so that the number can still be checked once the owner has been
    // destroyed.
    int released = -1;
    {
        FileDescriptor owner(ends_[0]);
        released = owner.release();
        EXPECT_FALSE(owner.is_open());
    }
    EXPECT_EQ(released, ends_[0]);
    // Nobody owns the descriptor now; TearDown finds it open and closes it.
    EXPECT_TRUE(is_open(ends_[0]));
}

TEST_F(file_descriptor, reset_closes_the_old_descriptor_and_keeps_errno) {
    FileDescriptor owner(ends_[0]);
    errno = ENOENT; // as a failed open() leaves it, before its -1 is handed to reset
    // The old descriptor is closed inside reset, and that close must not disturb the errno a
    // caller is about to report.
    owner.reset(-1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(owner.is_open());
    EXPECT_FALSE(is_open(ends_[0]));

    owner.reset(ends_[1]);
    // Closing the old descriptor and then storing the new one would leave the owner with a closed
    // number here, since both are the same.
    owner.reset(ends_[1]);
    EXPECT_TRUE(is_open(ends_[1])) << "resetting to the descriptor held does not close it";
}

} // namespace
} // namespace pexhost
