// The byte layout of a JAM base's records: base header, message header with its subfields,
// index record, and the local-time date the format stores. Pure functions over buffers,
// so every layout rule can be tested without files; the reader, the append and the last-read
// keeping do the file work.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/jam/Messages.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost::jam {

inline constexpr std::size_t base_header_size = 1024;
inline constexpr std::size_t message_header_size = 76; // the fixed part, before subfields
inline constexpr std::size_t index_record_size = 8;
inline constexpr std::size_t subfield_head_size = 8;
inline constexpr std::size_t name_limit = 100;          // names, subject, addresses
inline constexpr uint32_t no_value = 0xFFFFFFFFu;       // "none" for CRCs and passwords
inline constexpr uint64_t largest_offset = 0xFFFFFFFFu; // JAM offsets and lengths are u32
inline constexpr std::string_view signature{"JAM\0", 4};

inline constexpr uint32_t attribute_local = 0x00000001u;
inline constexpr uint32_t attribute_private = 0x00000004u;
inline constexpr uint32_t attribute_read = 0x00000008u;       // read by the addressee
inline constexpr uint32_t attribute_no_display = 0x20000000u; // never shown to callers
inline constexpr uint32_t attribute_type_local = 0x00800000u;
inline constexpr uint32_t attribute_deleted = 0x80000000u;

inline constexpr uint16_t subfield_sender_name = 2;
inline constexpr uint16_t subfield_receiver_name = 3;
inline constexpr uint16_t subfield_message_id = 4; // MSGID: "origin serial"
inline constexpr uint16_t subfield_reply_id = 5;   // REPLYID: the MSGID of the message replied to
inline constexpr uint16_t subfield_subject = 6;

// Offsets inside the base header of the two counters every change rewrites; they are
// adjacent, so one 8-byte write updates both.
inline constexpr std::size_t mod_counter_offset = 8;
inline constexpr std::size_t active_messages_offset = 12;
// Offsets inside a message header of DateReceived and Attribute, which a reader's read mark
// rewrites in place (the 16 bytes from DateReceived to Attribute, in one write).
inline constexpr std::size_t date_received_offset = 40;
inline constexpr std::size_t attribute_offset = 52;
// Offsets inside a message header of the thread links a reply rewrites in place in the
// header of the message it answers (Reply1st) or of its last sibling (ReplyNext).
inline constexpr std::size_t reply_first_offset = 28;
inline constexpr std::size_t reply_next_offset = 32;

inline constexpr std::size_t last_read_record_size = 16;

// The fixed part of a message header record.
struct MessageHeader {
    uint16_t revision = 1;
    uint32_t subfield_length = 0;
    uint32_t times_read = 0;
    uint32_t msgid_crc = no_value, reply_crc = no_value;
    uint32_t reply_to = 0, reply_first = 0, reply_next = 0;
    uint32_t date_written = 0, date_received = 0, date_processed = 0;
    uint32_t message_number = 0;
    uint32_t attribute = 0, attribute2 = 0;
    uint32_t text_offset = 0, text_length = 0;
    uint32_t password_crc = no_value;
    uint32_t cost = 0;
};

struct Subfield {
    uint16_t id = 0;
    std::string data;
};

// One .jdx record. Both fields all ones: the number has no header (deleted by a JAM tool).
struct IndexRecord {
    uint32_t to_crc = no_value;
    uint32_t header_offset = no_value;
    bool blank() const { return to_crc == no_value && header_offset == no_value; }
};

std::string encode_base_header(const BaseHeader &header);
// bytes must hold the whole 1024-byte header and start with the signature.
Status decode_base_header(std::string_view bytes, BaseHeader &header);

// The record as stored: fixed part (subfield_length taken from the subfields) + subfields.
std::string encode_message_header(const MessageHeader &header, const std::vector<Subfield> &subfields);
// bytes: the 76-byte fixed part; checks the signature.
Status decode_message_header(std::string_view bytes, MessageHeader &header);
// bytes: exactly subfield_length bytes; fails when a subfield runs past the end.
Status decode_subfields(std::string_view bytes, std::vector<Subfield> &subfields);

// The first SENDERNAME, RECEIVERNAME and SUBJECT of a header's subfields, as views into the
// bytes they were found in (empty when the header has none); what a reader shows of a message.
struct NameFields {
    std::string_view from, to, subject;
};
// bytes: exactly subfield_length bytes. Every other subfield is skipped by its length,
// nothing copied; fails where decode_subfields fails.
Status find_name_fields(std::string_view bytes, NameFields &fields);

// One .jlr record: whose place it keeps (UserCRC, the JAM CRC of the lower-cased name, and
// UserID, the user's number) and the place. Both user fields all ones: a freed record.
struct LastReadRecord {
    uint32_t user_crc = no_value;
    uint32_t user_id = no_value;
    uint32_t last_read = 0;
    uint32_t high_read = 0;
    bool freed() const { return user_crc == no_value && user_id == no_value; }
};

std::string encode_last_read_record(const LastReadRecord &record);
LastReadRecord decode_last_read_record(std::string_view bytes); // bytes: 16

// Where a reader's record goes in a .jlr of these bytes, and what it becomes once message
// `number` has been read: the record of that UserCRC and UserID is updated where it is
// (LastReadMsg = number, HighReadMsg the larger of the two), else the first freed record is
// reused, else a record is added at the end. A file that is not a whole number of records
// (another tool cut it short) is searched over its whole records only, and gets no record
// added: one at its end would sit across the broken one. problem then says why.
struct LastReadPlan {
    enum class Kind { Updated, Reused, Added, NotKept };
    Kind kind = Kind::NotKept;
    std::size_t offset = 0;       // of the record to write
    LastReadRecord before, after; // before: the record found (for Updated), else freed
    std::string problem;          // empty unless the file is damaged
};
LastReadPlan plan_last_read(std::string_view file, uint32_t user_crc, uint32_t user_id, uint32_t number);

// The reader's record in a .jlr of these bytes, or nullopt when it has none.
std::optional<LastReadRecord> find_last_read(std::string_view file, uint32_t user_crc, uint32_t user_id);

std::string encode_index_record(const IndexRecord &record);
IndexRecord decode_index_record(std::string_view bytes); // bytes: 8

// JAM's date for a moment: seconds since 1970 of the local wall clock read as if it were
// UTC (timegm(localtime(t))). Outside what a u32 holds gives 0, "not set".
uint32_t jam_local_time(std::time_t moment);

// Little-endian access, used by the codec and by the small in-place updates of the counters,
// the read mark and the post record.
void put_u16(std::string &out, uint16_t value);
void put_u32(std::string &out, uint32_t value);
// The reads are inline, one load each: a walk of a large index reads two per record.
inline uint16_t get_u16(std::string_view bytes, std::size_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap16(value);
    return value;
}
inline uint32_t get_u32(std::string_view bytes, std::size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    return value;
}

} // namespace pexhost::jam
