// The post record over buffers: what an in-progress record holds comes back whole, its bytes
// stay as files already written hold them, and a record that is torn, foreign or out of its
// limits says nothing rather than send the next post after a message that is not there.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/PostRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pexhost::jam::PostRecord;

// Encodes one sample record, compares it byte for byte with a written-out layout, decodes it
// again, and then feeds the decoder damaged variants of it. The decoder answers with two flags:
// known says the bytes could be read as a record, in_progress that a post was under way. This
// sample feeds both tests, and its values reappear in the expected bytes: the 15-character
// delivery name is the length 0x0F, and the header copy, five bytes longer than a bare header, is
// the length 0x51, or 81.
PostRecord in_progress_record() {
    PostRecord record;
    record.position = 3;
    record.header_offset = 0x0500;
    record.mod_counter = 7;
    record.active = 2;
    record.delivery = "20261225-000001";
    record.header = std::string(pexhost::jam::message_header_size + 5, 'H');
    return record;
}

TEST(post_record, an_in_progress_record_comes_back_whole_in_its_stored_layout) {
    const PostRecord written = in_progress_record();
    const std::string bytes = pexhost::jam::encode_post_record(written);
    // Magic, state 1, position, header offset, ModCounter, ActiveMsgs, the two lengths.
    const std::string head("PXP\1"
                           "\1\0\0\0"
                           "\3\0\0\0"
                           "\0\5\0\0"
                           "\7\0\0\0"
                           "\2\0\0\0"
                           "\x0F\0\0\0"
                           "\x51\0\0\0",
                           pexhost::jam::post_record_head);
    EXPECT_EQ(bytes, head + written.delivery + written.header);

    const PostRecord read = pexhost::jam::decode_post_record(bytes);
    EXPECT_TRUE(read.known);
    EXPECT_TRUE(read.in_progress);
    EXPECT_EQ(read.position, written.position);
    EXPECT_EQ(read.header_offset, written.header_offset);
    EXPECT_EQ(read.mod_counter, written.mod_counter);
    EXPECT_EQ(read.active, written.active);
    EXPECT_EQ(read.delivery, written.delivery);
    EXPECT_EQ(read.header, written.header);

    // A cleared record is still known, which keeps "no post under way" apart from "cannot be
    // read".
    const PostRecord cleared = pexhost::jam::decode_post_record(pexhost::jam::cleared_post_record());
    EXPECT_TRUE(cleared.known);
    EXPECT_FALSE(cleared.in_progress);
}

TEST(post_record, a_damaged_or_foreign_record_says_nothing) {
    const std::string whole = pexhost::jam::encode_post_record(in_progress_record());
    // Returns a copy of the good record with one four-byte field overwritten; offset 4 is the
    // state and offset 28 the header length, the last field of the fixed part.
    const auto with_u32 = [&](std::size_t offset, uint32_t value) {
        std::string bytes = whole, field;
        pexhost::jam::put_u32(field, value);
        return bytes.replace(offset, 4, field);
    };
    // These two break a limit by one byte and go through the encoder, so the limit is what is
    // tested, not a mismatch between length and data.
    PostRecord long_delivery = in_progress_record();
    long_delivery.delivery.assign(pexhost::jam::delivery_limit + 1, 'd');
    PostRecord short_header = in_progress_record();
    short_header.header.resize(pexhost::jam::message_header_size - 1);
    // 0xFFFFFFF0 also probes overflow: added in 32 bits to the 32 fixed bytes and the 15 of the
    // name it wraps to 31, which would seem to fit in the file.
    const struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"another magic", "PXQ\1" + whole.substr(4)},
        {"an unknown state", with_u32(4, 2)},
        {"cut inside the fixed part", whole.substr(0, pexhost::jam::post_record_head - 1)},
        {"cut inside the header copy", whole.substr(0, whole.size() - 1)},
        {"a delivery name over its limit", pexhost::jam::encode_post_record(long_delivery)},
        {"a header copy shorter than a header", pexhost::jam::encode_post_record(short_header)},
        {"a header length past the end", with_u32(28, 0xFFFFFFF0u)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const PostRecord read = pexhost::jam::decode_post_record(test.bytes);
        EXPECT_FALSE(read.known);
        // An unreadable record must not claim a post in progress either, whatever its state field
        // says.
        EXPECT_FALSE(read.in_progress);
    }
}

} // namespace
