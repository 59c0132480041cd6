// Reading a base's thread fields by offset: .jdx record (number − BaseMsgNum) gives the
// header's offset in .jhr; the fixed part holds the CRCs and links at 16..35, the subfields
// follow it.
#include "tests/support/JamThread.h"

#include "tests/support/TemporaryDirectory.h"

namespace test_support {

namespace {

// Reads four bytes as little-endian: 34 12 00 00 gives 0x1234. The cast through unsigned char
// keeps a byte such as 0x80 from being sign-extended over the higher bits. The caller must make
// sure that offset + 4 lies within bytes.
uint32_t u32(const std::string &bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + index])) << (8 * index);
    return value;
}

} // namespace

ThreadFields thread_fields(const std::string &base, uint32_t number) {
    ThreadFields fields;
    const std::string headers = read_file(base + ".jhr"), index = read_file(base + ".jdx");
    if (headers.size() < 1024)
        return fields;
    const uint32_t first = u32(headers, 20);
    // An index record is eight bytes with the header's offset in the last four. With first 1,
    // number 5 needs 40 bytes of index and finds its offset at byte 36. The 64-bit arithmetic
    // keeps a large number from wrapping past the check.
    if (number < first || (uint64_t{number} - first + 1) * 8 > index.size())
        return fields;
    const uint32_t offset = u32(index, (number - first) * 8 + 4);
    // The size test must come before compare and u32, which rely on the 76-byte fixed part being
    // in bounds.
    if (offset == 0xFFFFFFFFu || uint64_t{offset} + 76 > headers.size() ||
        headers.compare(offset, 4, "JAM\0", 4) != 0 || u32(headers, offset + 48) != number)
        return fields;
    fields.present = true;
    fields.msgid_crc = u32(headers, offset + 16);
    fields.reply_crc = u32(headers, offset + 20);
    fields.reply_to = u32(headers, offset + 24);
    fields.reply_first = u32(headers, offset + 28);
    fields.reply_next = u32(headers, offset + 32);
    fields.attribute = u32(headers, offset + 52);
    const uint64_t end = uint64_t{offset} + 76 + u32(headers, offset + 8);
    // If the subfield block runs past the end of the file, no subfield is read, but present and
    // the fixed fields stand.
    for (uint64_t at = uint64_t{offset} + 76; at + 8 <= end && end <= headers.size();) {
        const unsigned id = static_cast<unsigned char>(headers[at]) | static_cast<unsigned char>(headers[at + 1]) << 8;
        const uint32_t length = u32(headers, at + 4);
        if (at + 8 + length > end)
            break;
        const std::string data = headers.substr(at + 8, length);
        if (id == 4) {
            fields.msgid = data;
            fields.has_msgid = true;
        } else if (id == 5) {
            fields.replyid = data;
            fields.has_replyid = true;
        }
        at += 8 + length;
    }
    return fields;
}

std::vector<uint32_t> replies_to(const std::string &base, uint32_t number, std::size_t limit) {
    std::vector<uint32_t> replies;
    uint32_t next = thread_fields(base, number).reply_first;
    while (next != 0) {
        // Tested only while a link is left to follow, so a chain of exactly limit replies ends
        // without the 0.
        if (replies.size() == limit) {
            replies.push_back(0);
            break;
        }
        replies.push_back(next);
        const ThreadFields fields = thread_fields(base, next);
        // The number that led nowhere stays in the list: 5 followed by a broken link to 9 gives 5,
        // 9, 0.
        if (!fields.present) {
            replies.push_back(0);
            break;
        }
        next = fields.reply_next;
    }
    return replies;
}

} // namespace test_support
