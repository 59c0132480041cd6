// The user record a module sees: every field at its offset in the host's layout, nothing
// outside the fields, texts bounded by their capacity both ways; and the field rules.
#include "pexhost/users/UserRecord.h"

#include <gtest/gtest.h>

#include <set>

namespace pexhost {
namespace {

// Checks the packed bytes of a user record in both directions, then runs validate_user_fields over
// a table of single changes. The tests all start from this one user, which passes validation, so a
// failure points at what the test altered. Its numbers have no two bytes alike within a field, so
// a swapped byte order shows. Offsets are written out as literals because a round trip alone would
// still pass if packing and unpacking misplaced a field in the same way.
UserFields sample_user() {
    UserFields user;
    user.number = 0x04030201;
    user.name = "John Caller";
    user.alias = "Johnny";
    user.phone = "010-5551234";
    user.city = "Rotterdam";
    user.language = "Nederlands";
    user.level = 0x1234;
    user.expiry_level = 0xBEEF;
    return user;
}

TEST(user_record, fields_land_at_their_offsets_and_every_other_byte_is_zero) {
    UserRecordBytes record;
    record.fill(0xAA); // packing must clear what was there
    pack_user_record(sample_user(), record);
    // Numbers are expected low byte first: 0x04030201 gives 01 02 03 04. The strings take an
    // explicit length because construction from a plain literal would stop at the first NUL and
    // leave the terminator unchecked.
    const struct {
        const char *field;
        std::size_t offset;
        std::string bytes; // including the terminating NUL of texts
    } golden[] = {
        {"number", 0x000, std::string("\x01\x02\x03\x04", 4)}, {"name", 0x004, std::string("John Caller\0", 12)},
        {"alias", 0x028, std::string("Johnny\0", 7)},          {"level", 0x060, std::string("\x34\x12", 2)},
        {"phone", 0x062, std::string("010-5551234\0", 12)},    {"city", 0x096, std::string("Rotterdam\0", 10)},
        {"language", 0x227, std::string("Nederlands\0", 11)},  {"expiry level", 0x367, std::string("\xEF\xBE", 2)},
    };
    // Offsets compared in the first loop, so that the second can demand zero of the rest. The name
    // covers 0x004 to 0x00F, which leaves 0x010 to 0x027 to be zero.
    std::set<std::size_t> covered;
    for (const auto &field : golden) {
        SCOPED_TRACE(field.field);
        for (std::size_t i = 0; i < field.bytes.size(); ++i) {
            // Where char is signed, '\xEF' is negative and would not equal the record's 0xEF
            // without the cast.
            EXPECT_EQ(record[field.offset + i], static_cast<uint8_t>(field.bytes[i]))
                << "at offset 0x" << std::hex << field.offset + i;
            covered.insert(field.offset + i);
        }
    }
    for (std::size_t offset = 0; offset < record.size(); ++offset)
        if (!covered.count(offset)) {
            EXPECT_EQ(record[offset], 0) << "reserved byte 0x" << std::hex << offset;
        }
}

TEST(user_record, unpacking_gives_back_what_was_packed) {
    UserRecordBytes record;
    const UserFields user = sample_user();
    pack_user_record(user, record);
    EXPECT_EQ(unpack_user_record(record), user);
}

TEST(user_record, a_text_too_long_for_its_field_never_reaches_the_next_field) {
    UserFields user = sample_user();
    // The 50 letters must be cut to 35 and a NUL, which fill 0x28 to 0x4B.
    user.alias = std::string(50, 'A'); // field of 36 bytes, level follows at 0x60
    user.city = std::string(40, 'C');  // field of 26 bytes
    UserRecordBytes record;
    pack_user_record(user, record);
    EXPECT_EQ(std::string(record.begin() + 0x28, record.begin() + 0x28 + 35), std::string(35, 'A'));
    EXPECT_EQ(record[0x28 + 35], 0) << "alias is still terminated";
    // An unbounded copy of 50 letters would end at 0x59, short of the level at 0x60, so the level
    // check below could not notice it; this byte does.
    EXPECT_EQ(record[0x4C], 0) << "past the alias field";
    EXPECT_EQ(record[0x96 + 25], 0) << "city is still terminated";
    EXPECT_EQ(record[0x96 + 26], 0) << "past the city field";
    const UserFields back = unpack_user_record(record);
    EXPECT_EQ(back.alias, std::string(35, 'A'));
    EXPECT_EQ(back.level, 0x1234);
}

TEST(user_record, a_text_without_nul_is_read_to_the_end_of_its_field) {
    UserRecordBytes record;
    pack_user_record(sample_user(), record);
    // A module filled the whole name and alias fields, leaving no terminator.
    std::fill(record.begin() + 0x04, record.begin() + 0x04 + 36, 'N');
    std::fill(record.begin() + 0x227, record.begin() + 0x227 + 16, 'L');
    const UserFields back = unpack_user_record(record);
    // One character more than validate_user_fields accepts in a name. The alias starts right
    // behind, at 0x04 + 36 = 0x28, so reading on to the next NUL would append "Johnny".
    EXPECT_EQ(back.name, std::string(36, 'N'));
    EXPECT_EQ(back.alias, "Johnny");
    EXPECT_EQ(back.language, std::string(16, 'L'));
    EXPECT_EQ(back.city, "Rotterdam");
}

TEST(validate_user_fields, names_the_field_and_the_rule) {
    // Positions in the messages count from 1: the tab in "John\tCaller" has index 4 and is
    // reported at 5. The rule on outer blanks holds for the name but not the alias, and the CP437
    // bytes above 0x7F pass.
    const struct {
        const char *name;
        void (*change)(UserFields &);
        const char *expected; // empty: valid
    } cases[] = {
        {"sample", [](UserFields &) {}, ""},
        {"name of 35", [](UserFields &u) { u.name = std::string(35, 'n'); }, ""},
        {"name of 36", [](UserFields &u) { u.name = std::string(36, 'n'); }, "name is longer than 35 characters"},
        {"empty name", [](UserFields &u) { u.name.clear(); }, "name is empty"},
        {"leading blank", [](UserFields &u) { u.name = " John"; }, "name starts with a blank"},
        {"trailing blank", [](UserFields &u) { u.name = "John "; }, "name ends with a blank"},
        {"tab in name", [](UserFields &u) { u.name = "John\tCaller"; },
         "name has a control character (0x09) at position 5"},
        {"DEL in name", [](UserFields &u) { u.name = "John\x7F"; }, "name has a control character (0x7F) at position 5"},
        {"NUL in name", [](UserFields &u) { u.name = std::string("Jo\0hn", 5); },
         "name has a control character (0x00) at position 3"},
        {"CP437 name", [](UserFields &u) { u.name = "Jos\x82 M\x81ller \xFE"; }, ""},
        {"empty texts", [](UserFields &u) { u.alias = u.phone = u.city = u.language = ""; }, ""},
        {"alias of 35", [](UserFields &u) { u.alias = std::string(35, 'a'); }, ""},
        {"alias of 36", [](UserFields &u) { u.alias = std::string(36, 'a'); }, "alias is longer than 35 characters"},
        {"alias with blanks around", [](UserFields &u) { u.alias = " x "; }, ""},
        {"phone of 20", [](UserFields &u) { u.phone = std::string(20, '1'); }, "phone is longer than 19 characters"},
        {"city of 25", [](UserFields &u) { u.city = std::string(25, 'c'); }, ""},
        {"city of 26", [](UserFields &u) { u.city = std::string(26, 'c'); }, "city is longer than 25 characters"},
        {"language of 16", [](UserFields &u) { u.language = std::string(16, 'l'); },
         "language is longer than 15 characters"},
        {"escape in city", [](UserFields &u) { u.city = "\x1B[2J"; }, "city has a control character (0x1B) at position 1"},
        {"newline in language", [](UserFields &u) { u.language = "en\n"; },
         "language has a control character (0x0A) at position 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh user for each case, so one change cannot carry over into the next.
        UserFields user = sample_user();
        c.change(user);
        const Status status = validate_user_fields(user);
        EXPECT_EQ(status.ok(), std::string(c.expected).empty());
        // Compared on success too, so a valid user must give an empty message.
        EXPECT_EQ(status.message(), c.expected);
    }
}

} // namespace
} // namespace pexhost
