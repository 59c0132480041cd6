// A user as the host keeps it, and the 1024-byte record a module sees of it: packing the
// fields at their offsets, reading them back, and the rules every stored field obeys.
// Texts are code page 437 bytes throughout; nothing here converts them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pex/pex.h"
#include "pexhost/common/Status.h"

namespace pexhost {

struct UserFields {
    uint32_t number = 0;                            // record number, assigned by the store
    std::string name, alias, phone, city, language; // CP437 bytes
    uint16_t level = 0, expiry_level = 0;           // L and X values

    bool operator==(const UserFields &) const = default;
};

using UserRecordBytes = std::array<uint8_t, PEX_USER_RECORD_SIZE>;

// Zero-fill, then each field at its offset (texts NUL-terminated within their capacity,
// integers little-endian). Texts are validated before, so nothing is cut here; still never
// write past a field: a text too long for its field keeps its first capacity - 1 bytes.
void pack_user_record(const UserFields &user, UserRecordBytes &record);

// Reads the fields back; a text without NUL within its field is taken up to the field's end.
UserFields unpack_user_record(const UserRecordBytes &record);

// Name: not empty, at most 35 bytes, no control bytes (0x00-0x1F, 0x7F), no leading or
// trailing blank; alias/phone/city/language: fit their field (capacity - 1) and no control
// bytes. The message names the field and the rule, e.g. "name is longer than 35 characters".
Status validate_user_fields(const UserFields &user);

} // namespace pexhost
