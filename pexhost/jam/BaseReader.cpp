// Reading a JAM base through its index: each message's header found at the offset its index
// record gives, checked to lie inside the file before it is read, then its subfields and its
// text. Damage turns into a failure naming the file and the message, never a read past an end.
#include "pexhost/jam/BaseReader.h"

#include "pexhost/jam/BaseFile.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fcntl.h>

namespace pexhost {

using namespace jam;

namespace {

// The records the index walk tests at once: in a large base almost none passes, and the walk
// costs what this test of a group costs.
constexpr std::size_t group_records = 16;

// Whether any of the group's records (group: their bytes) passes(to_crc): every record tested,
// without a branch for each.
template <typename Passes> bool any_passes(const Passes &passes, std::string_view group) {
    int any = 0;
    for (std::size_t record = 0; record < group_records; ++record)
        any |= static_cast<int>(passes(get_u32(group, record * index_record_size)));
    return any != 0;
}

// The test of a ToCRC against one receiver's CRC, the usual case.
struct OneReceiver {
    uint32_t crc;
    bool operator()(uint32_t to_crc) const { return to_crc == crc; }
};

// The same for one receiver, two records to a vector of four lanes (ToCRC, header offset,
// ToCRC, header offset), on a machine whose own order of bytes is the file's.
bool any_passes(const OneReceiver &one, std::string_view group) {
    if constexpr (std::endian::native != std::endian::little) {
        return any_passes<OneReceiver>(one, group);
    } else {
        using Lanes = uint32_t __attribute__((vector_size(16)));
        const Lanes wanted = {one.crc, one.crc, one.crc, one.crc};
        Lanes hits = {0, 0, 0, 0};
#pragma GCC unroll 8
        for (std::size_t pair = 0; pair < group_records / 2; ++pair) {
            Lanes lanes;
            std::memcpy(&lanes, group.data() + pair * 2 * index_record_size, sizeof lanes);
            hits |= reinterpret_cast<Lanes>(lanes == wanted);
        }
        hits &= Lanes{~0u, 0, ~0u, 0}; // the offsets are not CRCs
        uint64_t halves[2];
        std::memcpy(halves, &hits, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }
}

// The three files a reader needs, their sizes taken once, and the decoded base header.
class OpenBase {
public:
    Status open(const std::string &base_path) {
        Status status = headers_.open_existing(base_path + ".jhr", O_RDONLY);
        if (status)
            status = index_.open_existing(base_path + ".jdx", O_RDONLY);
        if (status)
            status = texts_.open_existing(base_path + ".jdt", O_RDONLY);
        if (status)
            status = headers_.size(header_size_);
        if (status)
            status = index_.size(index_size_);
        if (status)
            status = texts_.size(text_size_);
        if (!status)
            return status;
        if (header_size_ < base_header_size)
            return Status::failure(headers_.path() + ": shorter than the 1024-byte base header");
        std::string bytes;
        status = headers_.read_at(0, base_header_size, bytes);
        if (status)
            status = decode_base_header(bytes, base_);
        if (!status)
            return Status::failure(headers_.path() + ": " + status.message());
        return Status::success();
    }

    const BaseHeader &base() const { return base_; }
    // A partly written record at the end of the index (a post in progress or interrupted)
    // is not counted.
    uint64_t records() const { return index_size_ / index_record_size; }

    Status index_record(uint64_t position, IndexRecord &record) const {
        std::string bytes;
        Status status = index_.read_at(position * index_record_size, index_record_size, bytes);
        if (status)
            record = decode_index_record(bytes);
        return status;
    }

    // The index from record `first` on, window by window: visit(position, record) for each
    // record that passes(to_crc), where visit returns nothing and passes is cheap, as it sees
    // every record. Fails when a window cannot be read; what was visited stays visited.
    template <typename Passes, typename Visit>
    Status each_index_record(uint64_t first, Passes &&passes, Visit &&visit) const {
        constexpr uint64_t window_records = 8192; // 64 KiB a read
        std::string window;
        for (uint64_t position = first; position < records();) {
            const uint64_t count = std::min(window_records, records() - position);
            if (Status status = index_.read_at(position * index_record_size, count * index_record_size, window); !status)
                return status;
            const std::string_view bytes = window;
            const auto record_at = [&](uint64_t at) {
                const uint32_t to_crc = get_u32(bytes, at * index_record_size);
                if (passes(to_crc))
                    visit(position + at, IndexRecord{to_crc, get_u32(bytes, at * index_record_size + 4)});
            };
            uint64_t at = 0;
            for (; at + group_records <= count; at += group_records) {
                if (!any_passes(passes, {bytes.data() + at * index_record_size, group_records * index_record_size}))
                    continue;
                for (uint64_t one = at; one < at + group_records; ++one)
                    record_at(one);
            }
            for (; at < count; ++at)
                record_at(at);
            position += count;
        }
        return Status::success();
    }

    // wanted, when given, is asked once the header is read: a message it declines is left
    // with its header only (text empty) and taken set false, its text neither read nor checked.
    Status message_at(uint64_t position, StoredMessage &message,
                      const std::function<bool(const StoredMessage &)> *wanted = nullptr, bool *taken = nullptr) const {
        message = StoredMessage{};
        IndexRecord record;
        if (Status status = checked_number(position, message); !status)
            return status;
        if (Status status = index_record(position, record); !status)
            return status;
        return message_from(position, record, message, wanted, taken, true);
    }

    Status checked_number(uint64_t position, StoredMessage &message) const {
        const uint64_t number = base_.base_message_number + position;
        if (number > largest_offset)
            return Status::failure(index_.path() + ": record " + std::to_string(position) +
                                   " has no valid message number");
        message.number = static_cast<uint32_t>(number);
        return Status::success();
    }

    // The message of an index record read already; as message_at, and without its text
    // when read_text is false (the text is still checked to lie inside the .jdt).
    Status message_from(uint64_t position, const IndexRecord &record, StoredMessage &message,
                        const std::function<bool(const StoredMessage &)> *wanted, bool *taken, bool read_text) const {
        message = StoredMessage{};
        if (taken != nullptr)
            *taken = true;
        if (Status status = checked_number(position, message); !status)
            return status;
        const std::string which = "message " + std::to_string(message.number);
        if (record.blank()) {
            message.deleted = true;
            return Status::success();
        }
        if (record.header_offset < base_header_size || record.header_offset + message_header_size > header_size_)
            return Status::failure(headers_.path() + ": " + which + "'s header offset " +
                                   std::to_string(record.header_offset) + " lies outside the file");
        // The fixed part and, in the same read, the subfields of a usual header.
        constexpr uint64_t usual_subfields = 512;
        std::string bytes;
        MessageHeader header;
        Status status = headers_.read_at(
            record.header_offset, std::min(message_header_size + usual_subfields, header_size_ - record.header_offset),
            bytes);
        if (status)
            status = decode_message_header(std::string_view(bytes).substr(0, message_header_size), header);
        if (!status)
            return Status::failure(headers_.path() + ": " + which + ": " + status.message());
        const uint64_t subfields_start = record.header_offset + message_header_size;
        if (header.subfield_length > header_size_ - subfields_start)
            return Status::failure(headers_.path() + ": " + which + "'s subfields run past the end of the file");
        std::string_view subfields;
        std::string longer;
        if (header.subfield_length <= bytes.size() - message_header_size) {
            subfields = std::string_view(bytes).substr(message_header_size, header.subfield_length);
        } else {
            status = headers_.read_at(subfields_start, header.subfield_length, longer);
            subfields = longer;
        }
        NameFields names;
        if (status)
            status = find_name_fields(subfields, names);
        if (!status)
            return Status::failure(headers_.path() + ": " + which + ": " + status.message());
        message.from.assign(names.from);
        message.to.assign(names.to);
        message.subject.assign(names.subject);
        message.attribute = header.attribute;
        message.date_written = header.date_written;
        message.date_received = header.date_received;
        message.reply_to = header.reply_to;
        message.deleted = (header.attribute & attribute_deleted) != 0;
        if (wanted != nullptr && *wanted && !(*wanted)(message)) {
            if (taken != nullptr)
                *taken = false;
            return Status::success();
        }
        bool text_fits = static_cast<uint64_t>(header.text_offset) + header.text_length <= text_size_;
        if (!text_fits) {
            // A deleted copy may have lost its text to a packer; only a live message needs it.
            if (message.deleted)
                return Status::success();
            return Status::failure(texts_.path() + ": " + which + "'s text (" + std::to_string(header.text_length) +
                                   " bytes at " + std::to_string(header.text_offset) + ") runs past the end of the file");
        }
        if (!read_text)
            return Status::success();
        return texts_.read_at(header.text_offset, header.text_length, message.text);
    }

private:
    BaseFile headers_, index_, texts_;
    uint64_t header_size_ = 0, index_size_ = 0, text_size_ = 0;
    BaseHeader base_{};
};

} // namespace

BaseReader::BaseReader(std::string base_path) : base_path_(std::move(base_path)) {}

Status BaseReader::read(uint32_t number, StoredMessage &message) const {
    OpenBase reader;
    Status status = reader.open(base_path_);
    if (!status)
        return status;
    const uint32_t first = reader.base().base_message_number;
    if (number < first || number - first >= reader.records())
        return Status::failure(base_path_ + ": no message " + std::to_string(number) + " (the base holds " +
                               std::to_string(reader.records()) + " numbers from " + std::to_string(first) + ")");
    return reader.message_at(number - first, message);
}

Status BaseReader::read_all(std::vector<StoredMessage> &messages) const {
    messages.clear();
    OpenBase reader;
    Status status = reader.open(base_path_);
    if (!status)
        return status;
    StoredMessage message;
    for (uint64_t position = 0; position < reader.records(); ++position) {
        status = reader.message_at(position, message);
        if (!status) {
            messages.clear();
            return status;
        }
        messages.push_back(std::move(message));
    }
    return Status::success();
}

namespace {

// The position of the first index record a filter looks at.
uint64_t first_position(const IndexFilter &filter, const OpenBase &reader) {
    const uint32_t base_number = reader.base().base_message_number;
    if (filter.from_number <= base_number)
        return 0;
    return std::min<uint64_t>(filter.from_number - base_number, reader.records());
}

// Samples up to eight records spread over the walk, the first and the last among them.
Status sampled_index_agrees(const OpenBase &reader, uint64_t first, bool &agrees) {
    constexpr uint64_t samples = 8;
    agrees = true;
    const uint64_t count = reader.records() - first;
    StoredMessage message;
    for (uint64_t sample = 0; sample < std::min(samples, count); ++sample) {
        const uint64_t position = first + (count <= samples ? sample : sample * (count - 1) / (samples - 1));
        IndexRecord record;
        if (Status status = reader.index_record(position, record); !status)
            return status;
        if (record.blank() || !reader.message_from(position, record, message, nullptr, nullptr, false))
            continue;
        if (jam_crc(message.to) != record.to_crc) {
            agrees = false;
            return Status::success();
        }
    }
    return Status::success();
}

} // namespace

Status BaseReader::index_agrees(const IndexFilter &filter, bool &agrees) const {
    OpenBase reader;
    Status status = reader.open(base_path_);
    if (status)
        status = sampled_index_agrees(reader, first_position(filter, reader), agrees);
    return status;
}

Status BaseReader::read_each(const IndexFilter &filter, std::vector<StoredMessage> &messages,
                             std::vector<std::string> &problems,
                             const std::function<bool(const StoredMessage &)> &wanted) const {
    messages.clear();
    problems.clear();
    OpenBase reader;
    if (Status status = reader.open(base_path_); !status)
        return status;
    const uint64_t first = first_position(filter, reader);
    bool by_crc = filter.trust_index && !filter.receiver_crcs.empty();
    if (by_crc) {
        if (Status status = sampled_index_agrees(reader, first, by_crc); !status) {
            problems.push_back(status.message());
            by_crc = false;
        }
    }
    StoredMessage message;
    const auto visit = [&](uint64_t position, const IndexRecord &record) {
        if (record.blank())
            return;
        bool taken = true;
        if (Status status = reader.message_from(position, record, message, &wanted, &taken, filter.read_texts); !status)
            problems.push_back(status.message());
        else if (taken)
            messages.push_back(std::move(message));
    };
    // The test each record meets, in the form the usual case (one name) makes cheapest.
    const uint32_t *const crcs = filter.receiver_crcs.data();
    const std::size_t crc_count = filter.receiver_crcs.size();
    Status walked = Status::success();
    if (!by_crc) {
        walked = reader.each_index_record(
            first, [](uint32_t) { return true; }, visit);
    } else if (crc_count == 1) {
        walked = reader.each_index_record(first, OneReceiver{crcs[0]}, visit);
    } else {
        walked = reader.each_index_record(
            first,
            [crcs, crc_count](uint32_t to_crc) { return std::find(crcs, crcs + crc_count, to_crc) != crcs + crc_count; },
            visit);
    }
    if (!walked)
        problems.push_back(walked.message());
    return Status::success();
}

Status BaseReader::read_header(BaseHeader &header) const {
    OpenBase reader;
    Status status = reader.open(base_path_);
    if (status)
        header = reader.base();
    return status;
}

} // namespace pexhost
