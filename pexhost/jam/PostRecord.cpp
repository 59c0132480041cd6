// Encoding and decoding of the post record. A record is trusted only when its magic, its
// state and its lengths all agree; anything else says nothing, and the next post then
// checks the counters against the index instead.
#include "pexhost/jam/PostRecord.h"

#include "pexhost/jam/JamFormat.h"

namespace pexhost::jam {

PostRecord decode_post_record(std::string_view bytes) {
    PostRecord record;
    if (bytes.size() < 8 || bytes.substr(0, 4) != post_record_magic)
        return record;
    if (get_u32(bytes, 4) == 0) {
        record.known = true; // cleared
        return record;
    }
    if (get_u32(bytes, 4) != 1 || bytes.size() < post_record_head)
        return record; // a torn or foreign record says nothing
    const uint32_t delivery_length = get_u32(bytes, 24), header_length = get_u32(bytes, 28);
    if (delivery_length > delivery_limit || header_length < message_header_size ||
        post_record_head + delivery_length + header_length > bytes.size())
        return record;
    record.known = true;
    record.in_progress = true;
    record.position = get_u32(bytes, 8);
    record.header_offset = get_u32(bytes, 12);
    record.mod_counter = get_u32(bytes, 16);
    record.active = get_u32(bytes, 20);
    record.delivery = std::string(bytes.substr(post_record_head, delivery_length));
    record.header = std::string(bytes.substr(post_record_head + delivery_length, header_length));
    return record;
}

std::string encode_post_record(const PostRecord &record) {
    std::string bytes(post_record_magic);
    put_u32(bytes, 1);
    put_u32(bytes, record.position);
    put_u32(bytes, record.header_offset);
    put_u32(bytes, record.mod_counter);
    put_u32(bytes, record.active);
    put_u32(bytes, static_cast<uint32_t>(record.delivery.size()));
    put_u32(bytes, static_cast<uint32_t>(record.header.size()));
    return bytes + record.delivery + record.header;
}

std::string cleared_post_record() {
    std::string bytes(post_record_magic);
    put_u32(bytes, 0);
    return bytes;
}

} // namespace pexhost::jam
