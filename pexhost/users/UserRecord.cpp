// Packing and unpacking of the user record a module sees, and the validation of the fields
// before they are stored. Every write into the record is bounded by its field's capacity.
#include "pexhost/users/UserRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace pexhost {
namespace {

// Needs a record already filled with zeros, as only the text's own bytes are written, and a
// capacity of at least 1, or capacity - 1 would wrap round. With a capacity of 4, "abcde" is
// stored as "abc" and a NUL.
void put_text(UserRecordBytes &record, std::size_t offset, std::size_t capacity, std::string_view text) {
    const std::size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(record.data() + offset, text.data(), length);
    // The rest of the field, its terminating NUL included, is already zero.
}

std::string get_text(const UserRecordBytes &record, std::size_t offset, std::size_t capacity) {
    const auto *begin = record.data() + offset;
    // Without a NUL in the field the search gives the field's end, so the copy never runs into the
    // next field.
    const auto *end = std::find(begin, begin + capacity, uint8_t{0});
    return std::string(begin, end);
}

// Low byte first: 0x1234 is stored as 0x34, 0x12.
void put_u16(UserRecordBytes &record, std::size_t offset, uint16_t value) {
    record[offset] = static_cast<uint8_t>(value & 0xFFu);
    record[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get_u16(const UserRecordBytes &record, std::size_t offset) {
    return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}

// Takes an unsigned byte so that the CP437 characters from 0x80 up don't turn negative and pass
// for control bytes. Unlike shows_as_blank(), it lets 0xFF through.
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// One byte of the capacity is kept for the NUL. A NUL inside the text is refused with the other
// control bytes; get_text() would end the text there.
Status check_text(const char *field, std::string_view text, std::size_t capacity) {
    if (text.size() > capacity - 1)
        return Status::failure(std::string(field) + " is longer than " + std::to_string(capacity - 1) + " characters");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (is_control(byte)) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", byte);
            return Status::failure(std::string(field) + " has a control character (" + code + ") at position " +
                                   std::to_string(i + 1));
        }
    }
    return Status::success();
}

} // namespace

// Fields that validate_user_fields() accepts come back equal from unpack_user_record().
void pack_user_record(const UserFields &user, UserRecordBytes &record) {
    // Comes before any field: it ends the texts, and clears what a longer text left in a reused
    // record.
    record.fill(0);
    // Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        record[PEX_USER_NUMBER + i] = static_cast<uint8_t>(user.number >> (8 * i));
    put_text(record, PEX_USER_NAME, PEX_USER_NAME_SIZE, user.name);
    put_text(record, PEX_USER_ALIAS, PEX_USER_ALIAS_SIZE, user.alias);
    put_u16(record, PEX_USER_LEVEL, user.level);
    put_text(record, PEX_USER_PHONE, PEX_USER_PHONE_SIZE, user.phone);
    put_text(record, PEX_USER_CITY, PEX_USER_CITY_SIZE, user.city);
    put_text(record, PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, user.language);
    put_u16(record, PEX_USER_EXPIRY_LEVEL, user.expiry_level);
}

UserFields unpack_user_record(const UserRecordBytes &record) {
    UserFields user;
    // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit
    // a signed int. The OR relies on number starting at 0.
    for (int i = 0; i < 4; ++i)
        user.number |= static_cast<uint32_t>(record[PEX_USER_NUMBER + i]) << (8 * i);
    user.name = get_text(record, PEX_USER_NAME, PEX_USER_NAME_SIZE);
    user.alias = get_text(record, PEX_USER_ALIAS, PEX_USER_ALIAS_SIZE);
    user.level = get_u16(record, PEX_USER_LEVEL);
    user.phone = get_text(record, PEX_USER_PHONE, PEX_USER_PHONE_SIZE);
    user.city = get_text(record, PEX_USER_CITY, PEX_USER_CITY_SIZE);
    user.language = get_text(record, PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE);
    user.expiry_level = get_u16(record, PEX_USER_EXPIRY_LEVEL);
    return user;
}

// Stops at the first rule broken, the name's before the other texts'. The number and the levels
// need no check, since every value of their types fits the record. Doubled blanks and 0xFF pass
// here and are refused only by check_new_name().
Status validate_user_fields(const UserFields &user) {
    if (user.name.empty())
        return Status::failure("name is empty");
    if (Status name = check_text("name", user.name, PEX_USER_NAME_SIZE); !name)
        return name;
    // front() and back() need a name that is not empty, which the first check makes sure of.
    if (user.name.front() == ' ')
        return Status::failure("name starts with a blank");
    if (user.name.back() == ' ')
        return Status::failure("name ends with a blank");
    // These texts may be empty and may start or end with a blank. The table refers to the strings
    // of `user` without copying them.
    const struct {
        const char *field;
        const std::string &text;
        std::size_t capacity;
    } texts[] = {
        {"alias", user.alias, PEX_USER_ALIAS_SIZE},
        {"phone", user.phone, PEX_USER_PHONE_SIZE},
        {"city", user.city, PEX_USER_CITY_SIZE},
        {"language", user.language, PEX_USER_LANGUAGE_SIZE},
    };
    for (const auto &text : texts)
        if (Status checked = check_text(text.field, text.text, text.capacity); !checked)
            return checked;
    return Status::success();
}

} // namespace pexhost
