// Reading a JAM base through its index: each message's header found at the offset its index
// record gives, checked to lie inside the file before it is read, then its subfields and its
// text. Damage turns into a failure naming the file and the message, never a read past an end.
#include "pexhost/jam/BaseReader.h"

#include "pexhost/jam/BaseFile.h"
#include "pexhost/jam/JamFormat.h"

#include <utility>

#include <fcntl.h>

namespace pexhost {

using namespace jam;

namespace {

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

    // wanted, when given, is asked once the header is read: a message it declines is left
    // with its header only (text empty) and taken set false, its text neither read nor checked.
    Status message_at(uint64_t position, StoredMessage &message,
                      const std::function<bool(const StoredMessage &)> *wanted = nullptr, bool *taken = nullptr) const {
        message = StoredMessage{};
        if (taken != nullptr)
            *taken = true;
        uint64_t number = base_.base_message_number + position;
        if (number > largest_offset)
            return Status::failure(index_.path() + ": record " + std::to_string(position) +
                                   " has no valid message number");
        message.number = static_cast<uint32_t>(number);
        const std::string which = "message " + std::to_string(number);

        std::string bytes;
        Status status = index_.read_at(position * index_record_size, index_record_size, bytes);
        if (!status)
            return status;
        IndexRecord record = decode_index_record(bytes);
        if (record.blank()) {
            message.deleted = true;
            return Status::success();
        }
        if (record.header_offset < base_header_size || record.header_offset + message_header_size > header_size_)
            return Status::failure(headers_.path() + ": " + which + "'s header offset " +
                                   std::to_string(record.header_offset) + " lies outside the file");
        MessageHeader header;
        status = headers_.read_at(record.header_offset, message_header_size, bytes);
        if (status)
            status = decode_message_header(bytes, header);
        if (!status)
            return Status::failure(headers_.path() + ": " + which + ": " + status.message());
        uint64_t subfields_start = record.header_offset + message_header_size;
        if (header.subfield_length > header_size_ - subfields_start)
            return Status::failure(headers_.path() + ": " + which + "'s subfields run past the end of the file");
        std::vector<Subfield> subfields;
        status = headers_.read_at(subfields_start, header.subfield_length, bytes);
        if (status)
            status = decode_subfields(bytes, subfields);
        if (!status)
            return Status::failure(headers_.path() + ": " + which + ": " + status.message());

        bool have_from = false, have_to = false, have_subject = false;
        for (Subfield &subfield : subfields) {
            // The first of a repeated field counts.
            if (subfield.id == subfield_sender_name && !have_from) {
                message.from = std::move(subfield.data);
                have_from = true;
            } else if (subfield.id == subfield_receiver_name && !have_to) {
                message.to = std::move(subfield.data);
                have_to = true;
            } else if (subfield.id == subfield_subject && !have_subject) {
                message.subject = std::move(subfield.data);
                have_subject = true;
            }
        }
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

Status BaseReader::read_each(std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                             const std::function<bool(const StoredMessage &)> &wanted) const {
    messages.clear();
    problems.clear();
    OpenBase reader;
    Status status = reader.open(base_path_);
    if (!status)
        return status;
    StoredMessage message;
    for (uint64_t position = 0; position < reader.records(); ++position) {
        bool taken = true;
        if (status = reader.message_at(position, message, &wanted, &taken); !status) {
            problems.push_back(status.message());
            continue;
        }
        if (taken)
            messages.push_back(std::move(message));
    }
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
