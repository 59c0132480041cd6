// The byte layout of a JAM base's records: base header, message header with its subfields,
// index record, and the local-time date the format stores. Pure functions over buffers,
// so every layout rule can be tested without files; MessageBase does the file work.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/jam/MessageBase.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost::jam {

inline constexpr std::size_t base_header_size = 1024;
inline constexpr std::size_t message_header_size = 76;   // the fixed part, before subfields
inline constexpr std::size_t index_record_size = 8;
inline constexpr std::size_t subfield_head_size = 8;
inline constexpr std::size_t name_limit = 100;            // names, subject, addresses
inline constexpr uint32_t no_value = 0xFFFFFFFFu;         // "none" for CRCs and passwords
inline constexpr std::string_view signature{"JAM\0", 4};

inline constexpr uint32_t attribute_local = 0x00000001u;
inline constexpr uint32_t attribute_private = 0x00000004u;
inline constexpr uint32_t attribute_type_local = 0x00800000u;
inline constexpr uint32_t attribute_deleted = 0x80000000u;

inline constexpr uint16_t subfield_sender_name = 2;
inline constexpr uint16_t subfield_receiver_name = 3;
inline constexpr uint16_t subfield_subject = 6;

// Offsets inside the base header of the two counters every change rewrites; they are
// adjacent, so one 8-byte write updates both.
inline constexpr std::size_t mod_counter_offset = 8;
inline constexpr std::size_t active_messages_offset = 12;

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

std::string encode_index_record(const IndexRecord &record);
IndexRecord decode_index_record(std::string_view bytes);   // bytes: 8

// JAM's date for a moment: seconds since 1970 of the local wall clock read as if it were
// UTC (timegm(localtime(t))). Outside what a u32 holds gives 0, "not set".
uint32_t jam_local_time(std::time_t moment);

// Little-endian access, used by the codec and by MessageBase's small in-place updates.
void put_u16(std::string &out, uint16_t value);
void put_u32(std::string &out, uint32_t value);
uint16_t get_u16(std::string_view bytes, std::size_t offset);
uint32_t get_u32(std::string_view bytes, std::size_t offset);

} // namespace pexhost::jam
