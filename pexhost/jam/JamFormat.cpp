// Encoding and decoding of JAM's fixed records, and a message's text made from its lines.
// Every decoder checks its input's length before it reads, so damaged files turn into
// failures, never into reads out of bounds.
#include "pexhost/jam/JamFormat.h"

#include <algorithm>

namespace pexhost::jam {

void put_u16(std::string &out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFFu));
    out.push_back(static_cast<char>(value >> 8));
}

// Shifting instead of copying memory gives the same bytes on a host of either byte order:
// 0x12345678 is appended as 78 56 34 12, which get_u32 reads back.
void put_u32(std::string &out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
}

std::string encode_base_header(const BaseHeader &header) {
    // The signature is a view of four bytes with its length given, so its closing NUL is copied
    // too and the first field lands at offset 4, where decode_base_header looks for it.
    std::string out(signature);
    put_u32(out, header.date_created);
    put_u32(out, header.mod_counter);
    put_u32(out, header.active_messages);
    put_u32(out, header.password_crc);
    put_u32(out, header.base_message_number);
    // The signature and five fields fill 24 bytes; the rest is zeroed up to 1024, since the
    // decoder refuses anything shorter.
    out.resize(base_header_size, '\0');
    return out;
}

Status decode_base_header(std::string_view bytes, BaseHeader &header) {
    if (bytes.size() < base_header_size)
        return Status::failure("shorter than the 1024-byte base header");
    if (bytes.substr(0, 4) != signature)
        return Status::failure("no JAM signature at the start of the base header");
    // Nothing is assigned until both checks have passed, so a failure leaves the caller's header
    // as it was.
    header.date_created = get_u32(bytes, 4);
    header.mod_counter = get_u32(bytes, mod_counter_offset);
    header.active_messages = get_u32(bytes, active_messages_offset);
    header.password_crc = get_u32(bytes, 16);
    header.base_message_number = get_u32(bytes, 20);
    return Status::success();
}

// The subfields are packed first because their total length stands in the fixed part, ahead of
// them. That length is taken from the packed bytes; header.subfield_length is not looked at, so a
// caller need not keep it in step.
std::string encode_message_header(const MessageHeader &header, const std::vector<Subfield> &subfields) {
    std::string packed;
    for (const Subfield &subfield : subfields) {
        put_u16(packed, subfield.id);
        put_u16(packed, 0);
        put_u32(packed, static_cast<uint32_t>(subfield.data.size()));
        packed += subfield.data;
    }
    std::string out(signature);
    out.reserve(message_header_size + packed.size());
    put_u16(out, header.revision);
    put_u16(out, 0);
    put_u32(out, static_cast<uint32_t>(packed.size()));
    // The order of this list is the file layout: sixteen values from offset 12 end at 12 + 16 * 4
    // = 76. It must match the list in decode_message_header and the offsets used for in-place
    // updates, such as DateReceived, eighth in the list, at 12 + 7 * 4 = 40.
    for (uint32_t value :
         {header.times_read, header.msgid_crc, header.reply_crc, header.reply_to, header.reply_first, header.reply_next,
          header.date_written, header.date_received, header.date_processed, header.message_number, header.attribute,
          header.attribute2, header.text_offset, header.text_length, header.password_crc, header.cost})
        put_u32(out, value);
    return out + packed;
}

Status decode_message_header(std::string_view bytes, MessageHeader &header) {
    if (bytes.size() < message_header_size)
        return Status::failure("message header cut short");
    if (bytes.substr(0, 4) != signature)
        return Status::failure("no JAM signature at the message header");
    header.revision = get_u16(bytes, 4);
    header.subfield_length = get_u32(bytes, 8);
    uint32_t *fields[] = {&header.times_read,     &header.msgid_crc,      &header.reply_crc,    &header.reply_to,
                          &header.reply_first,    &header.reply_next,     &header.date_written, &header.date_received,
                          &header.date_processed, &header.message_number, &header.attribute,    &header.attribute2,
                          &header.text_offset,    &header.text_length,    &header.password_crc, &header.cost};
    std::size_t offset = 12;
    for (uint32_t *field : fields) {
        *field = get_u32(bytes, offset);
        offset += 4;
    }
    return Status::success();
}

Status decode_subfields(std::string_view bytes, std::vector<Subfield> &subfields) {
    subfields.clear();
    std::size_t offset = 0;
    // Empty input skips the loop and succeeds with an empty list. On a failure, the subfields
    // decoded before the damaged one stay in the list.
    while (offset < bytes.size()) {
        if (bytes.size() - offset < subfield_head_size)
            return Status::failure("subfield head runs past the end of the header");
        Subfield subfield;
        subfield.id = get_u16(bytes, offset);
        uint32_t length = get_u32(bytes, offset + 4);
        offset += subfield_head_size;
        // The length comes from the file and may be anything up to 0xFFFFFFFF, so it is compared
        // with what is left rather than added to offset, where the sum could wrap on a 32-bit
        // size_t. With 20 bytes in all, a first subfield may hold 12 after its head; 13 fails.
        if (length > bytes.size() - offset)
            return Status::failure("subfield data runs past the end of the header");
        subfield.data.assign(bytes.substr(offset, length));
        offset += length;
        subfields.push_back(std::move(subfield));
    }
    return Status::success();
}

// The views point into bytes, so the caller must keep that buffer alive and unchanged while using
// them. The walk goes on after all three names are found, so that damage further along is reported
// just as decode_subfields would.
Status find_name_fields(std::string_view bytes, NameFields &fields) {
    fields = NameFields{};
    // Flags are needed because an empty view can't tell a missing field from one of length zero:
    // an empty first subject still counts, and a later one doesn't replace it.
    bool have_from = false, have_to = false, have_subject = false;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < subfield_head_size)
            return Status::failure("subfield head runs past the end of the header");
        const uint16_t id = get_u16(bytes, offset);
        const uint32_t length = get_u32(bytes, offset + 4);
        offset += subfield_head_size;
        if (length > bytes.size() - offset)
            return Status::failure("subfield data runs past the end of the header");
        const std::string_view data = bytes.substr(offset, length);
        offset += length;
        // The first of a repeated field counts.
        if (id == subfield_sender_name && !have_from) {
            fields.from = data;
            have_from = true;
        } else if (id == subfield_receiver_name && !have_to) {
            fields.to = data;
            have_to = true;
        } else if (id == subfield_subject && !have_subject) {
            fields.subject = data;
            have_subject = true;
        }
    }
    return Status::success();
}

std::string encode_index_record(const IndexRecord &record) {
    std::string out;
    put_u32(out, record.to_crc);
    put_u32(out, record.header_offset);
    return out;
}

// The length isn't checked here: the caller must pass at least 8 bytes.
IndexRecord decode_index_record(std::string_view bytes) { return IndexRecord{get_u32(bytes, 0), get_u32(bytes, 4)}; }

std::string encode_last_read_record(const LastReadRecord &record) {
    std::string out;
    put_u32(out, record.user_crc);
    put_u32(out, record.user_id);
    put_u32(out, record.last_read);
    put_u32(out, record.high_read);
    return out;
}

LastReadRecord decode_last_read_record(std::string_view bytes) {
    return LastReadRecord{get_u32(bytes, 0), get_u32(bytes, 4), get_u32(bytes, 8), get_u32(bytes, 12)};
}

std::optional<LastReadRecord> find_last_read(std::string_view file, uint32_t user_crc, uint32_t user_id) {
    // The subtraction can't wrap, since offset only advances when a whole record was left. In a
    // 40-byte file, records at 0 and 16 are looked at and the last 8 bytes are ignored.
    for (std::size_t offset = 0; file.size() - offset >= last_read_record_size; offset += last_read_record_size) {
        const LastReadRecord record = decode_last_read_record(file.substr(offset));
        if (record.user_crc == user_crc && record.user_id == user_id)
            return record;
    }
    return std::nullopt;
}

LastReadPlan plan_last_read(std::string_view file, uint32_t user_crc, uint32_t user_id, uint32_t number) {
    LastReadPlan plan;
    // Integer division drops a broken tail: 40 bytes give 40 / 16 * 16 = 32.
    const std::size_t whole = file.size() / last_read_record_size * last_read_record_size;
    // A damaged size doesn't end the planning: problem may be set together with Updated or Reused,
    // as both write inside the whole records.
    if (whole != file.size())
        plan.problem = "is " + std::to_string(file.size()) + " bytes, not a whole number of " +
                       std::to_string(last_read_record_size) + "-byte records";
    // The first freed record is only remembered, since the user's own record may still follow;
    // taking it at once would give the user two.
    std::optional<std::size_t> freed;
    for (std::size_t offset = 0; offset < whole; offset += last_read_record_size) {
        const LastReadRecord record = decode_last_read_record(file.substr(offset));
        if (record.user_crc == user_crc && record.user_id == user_id) {
            plan.kind = LastReadPlan::Kind::Updated;
            plan.offset = offset;
            plan.before = record;
            break;
        }
        if (record.freed() && !freed)
            freed = offset;
    }
    if (plan.kind != LastReadPlan::Kind::Updated) {
        if (freed) {
            plan.kind = LastReadPlan::Kind::Reused;
            plan.offset = *freed;
        } else if (whole == file.size()) {
            plan.kind = LastReadPlan::Kind::Added;
            plan.offset = whole;
        } else {
            return plan; // NotKept
        }
    }
    // Going back to message 30 after reading up to 50 stores last_read 30 and high_read 50. A
    // reused or added record has no earlier place, so both start at number.
    plan.after = LastReadRecord{user_crc, user_id, number,
                                plan.kind == LastReadPlan::Kind::Updated ? std::max(plan.before.high_read, number)
                                                                         : number};
    return plan;
}

uint32_t jam_local_time(std::time_t moment) {
    std::tm fields{};
    if (localtime_r(&moment, &fields) == nullptr)
        return 0;
    // Reading the local fields as UTC shifts the result by the zone's offset: moment 0 in a zone
    // two hours ahead gives 7200.
    std::time_t local = timegm(&fields);
    // Five hours behind UTC, moment 0 gives -18000, which a u32 can't hold; timegm's -1 for
    // failure is caught here as well.
    if (local < 0 || static_cast<uint64_t>(local) > 0xFFFFFFFFu)
        return 0;
    return static_cast<uint32_t>(local);
}

} // namespace pexhost::jam

namespace pexhost {

std::string jam_text_from_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        std::string_view content = line;
        // One closing line end is taken off because the loop adds one to every entry, so "a" and
        // "a\n" both give "a\r", and an empty entry gives a lone CR.
        if (!content.empty() && content.back() == '\n') {
            content.remove_suffix(1);
            // A message file saved with DOS line ends gives CR LF: that is one line end.
            if (!content.empty() && content.back() == '\r')
                content.remove_suffix(1);
        }
        for (std::size_t i = 0; i < content.size(); ++i) {
            // Only the CR is skipped; the LF after it is then turned into CR, so "a\r\nb" becomes
            // "a\rb\r".
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                continue; // an inner CR LF is one line end too
            text.push_back(content[i] == '\n' ? '\r' : content[i]);
        }
        text.push_back('\r');
    }
    return text;
}

} // namespace pexhost
