// Posting into and reading from a JAM base on disk. A post locks byte 0 of the .jhr with
// an open-file-description lock (which JAM tools' POSIX record locks also respect), repairs
// the tail an interrupted post may have left, then appends text, header, index record and
// base header in that order; its cost does not depend on how many messages the base holds.
#include "pexhost/jam/MessageBase.h"

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexhost {

using namespace jam;

namespace {

constexpr uint64_t largest_offset = 0xFFFFFFFFu;   // JAM offsets and lengths are u32

std::string system_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// An open file descriptor that closes itself (and so drops any lock taken through it).
class File {
public:
    File() = default;

    const std::string &path() const { return path_; }
    int descriptor() const { return descriptor_.get(); }

    Status open_existing(std::string path, int flags) {
        path_ = std::move(path);
        descriptor_.reset(::open(path_.c_str(), flags | O_CLOEXEC));
        if (!descriptor_.is_open())
            return Status::failure(system_error("cannot open", path_));
        return Status::success();
    }

    // Opens for reading and writing, creating the file (mode 0644) if it is missing.
    Status open_or_create(std::string path, bool &created) {
        path_ = std::move(path);
        descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        created = descriptor_.is_open();
        if (!created && errno == EEXIST)
            descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        if (!descriptor_.is_open())
            return Status::failure(system_error("cannot open or create", path_));
        return Status::success();
    }

    Status size(uint64_t &bytes) const {
        struct stat status {};
        if (::fstat(descriptor_.get(), &status) != 0)
            return Status::failure(system_error("cannot get the size of", path_));
        bytes = static_cast<uint64_t>(status.st_size);
        return Status::success();
    }

    // Reads exactly length bytes at offset; a file that ends first is a failure.
    Status read_at(uint64_t offset, std::size_t length, std::string &out) const {
        out.resize(length);
        std::size_t done = 0;
        while (done < length) {
            ssize_t got = ::pread(descriptor_.get(), out.data() + done, length - done,
                                  static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return Status::failure(system_error("cannot read", path_));
            if (got == 0)
                return Status::failure(path_ + ": ends before offset " +
                                       std::to_string(offset + length));
            done += static_cast<std::size_t>(got);
        }
        return Status::success();
    }

    Status write_at(uint64_t offset, std::string_view bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t put = ::pwrite(descriptor_.get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return Status::failure(system_error("cannot write", path_));
            done += static_cast<std::size_t>(put);
        }
        return Status::success();
    }

    Status truncate(uint64_t bytes) const {
        if (::ftruncate(descriptor_.get(), static_cast<off_t>(bytes)) != 0)
            return Status::failure(system_error("cannot truncate", path_));
        return Status::success();
    }

private:
    FileDescriptor descriptor_;
    std::string path_;
};

// Takes the JAM write lock: byte 0 of the .jhr, retried until the timeout runs out.
Status lock_base(const File &headers, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const clock::time_point deadline = clock::now() + timeout;
    std::chrono::microseconds pause{100};
    for (;;) {
        if (::fcntl(headers.descriptor(), F_OFD_SETLK, &lock) == 0)
            return Status::success();
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return Status::failure(system_error("cannot lock", headers.path()));
        clock::time_point now = clock::now();
        if (now >= deadline)
            return Status::failure(
                headers.path() + " stays locked by another writer; gave up after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
                " ms without writing");
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
}

std::string cut_to_limit(const std::string &field) {
    return field.substr(0, std::min(field.size(), name_limit));
}

// Counts the messages whose index record leads to a readable header without MSG_DELETED.
// Reads the whole index: used only when the base header's count cannot be trusted.
Status count_active_messages(const File &index, uint64_t records, const File &headers,
                             uint64_t header_size, uint32_t &active) {
    constexpr uint64_t chunk_records = 4096;
    active = 0;
    std::string chunk, fixed;
    for (uint64_t first = 0; first < records; first += chunk_records) {
        uint64_t count = std::min(chunk_records, records - first);
        Status status = index.read_at(first * index_record_size, count * index_record_size, chunk);
        if (!status)
            return status;
        for (uint64_t position = 0; position < count; ++position) {
            IndexRecord record =
                decode_index_record(std::string_view(chunk).substr(position * index_record_size));
            if (record.blank() || record.header_offset < base_header_size ||
                record.header_offset + message_header_size > header_size)
                continue;
            MessageHeader header;
            if (!headers.read_at(record.header_offset, message_header_size, fixed) ||
                !decode_message_header(fixed, header))
                continue;
            if ((header.attribute & attribute_deleted) == 0)
                ++active;
        }
    }
    return Status::success();
}

// Whether the message of one index record is there and not deleted.
bool record_is_active(const File &index, uint64_t position, const File &headers, uint64_t header_size) {
    std::string bytes, fixed;
    if (!index.read_at(position * index_record_size, index_record_size, bytes))
        return false;
    const IndexRecord record = decode_index_record(bytes);
    MessageHeader header;
    return !record.blank() && record.header_offset >= base_header_size &&
           record.header_offset + message_header_size <= header_size &&
           headers.read_at(record.header_offset, message_header_size, fixed) &&
           decode_message_header(fixed, header) && (header.attribute & attribute_deleted) == 0;
}

// In a base where messages were deleted, ActiveMsgs is below the number of index records,
// and the two alone cannot tell that from a post cut off between its index record and its
// counters. The count note, a file of pexhost's own beside the base (other JAM tools ignore
// it), keeps what the last post of pexhost left: with it a post checks one record instead of
// walking the whole index. Bases without deletions never get one.
struct CountNote {
    uint32_t records = 0, active = 0, mod_counter = 0;
};
constexpr std::string_view count_note_magic{"PXC\1", 4};

bool read_count_note(const std::string &path, CountNote &note) {
    File file;
    std::string bytes;
    if (!file.open_existing(path, O_RDONLY) || !file.read_at(0, 16, bytes) ||
        std::string_view(bytes).substr(0, 4) != count_note_magic)
        return false;
    note = {get_u32(bytes, 4), get_u32(bytes, 8), get_u32(bytes, 12)};
    return true;
}

// A note that cannot be written costs one walk of the index at the next post, nothing more.
void write_count_note(const std::string &path, const CountNote &note) {
    File file;
    bool created = false;
    std::string bytes(count_note_magic);
    put_u32(bytes, note.records);
    put_u32(bytes, note.active);
    put_u32(bytes, note.mod_counter);
    if (file.open_or_create(path, created))
        (void)file.write_at(0, bytes);
}

// The three files a reader needs, their sizes taken once, and the decoded base header.
class BaseReader {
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

    Status message_at(uint64_t position, StoredMessage &message) const {
        message = StoredMessage{};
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
        if (record.header_offset < base_header_size ||
            record.header_offset + message_header_size > header_size_)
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
            return Status::failure(headers_.path() + ": " + which +
                                   "'s subfields run past the end of the file");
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
        message.deleted = (header.attribute & attribute_deleted) != 0;

        bool text_fits = static_cast<uint64_t>(header.text_offset) + header.text_length <= text_size_;
        if (!text_fits) {
            // A deleted copy may have lost its text to a packer; only a live message needs it.
            if (message.deleted)
                return Status::success();
            return Status::failure(texts_.path() + ": " + which + "'s text (" +
                                   std::to_string(header.text_length) + " bytes at " +
                                   std::to_string(header.text_offset) + ") runs past the end of the file");
        }
        return texts_.read_at(header.text_offset, header.text_length, message.text);
    }

private:
    File headers_, index_, texts_;
    uint64_t header_size_ = 0, index_size_ = 0, text_size_ = 0;
    BaseHeader base_{};
};

// One post from lock to unlock. The files stay open for the whole post, so the lock,
// held through the .jhr's open file description, lasts until the Append is gone.
class Append {
public:
    Append(const std::string &base_path, std::vector<std::string> &repairs,
           const std::function<void(AppendWrite)> &after_write)
        : base_path_(base_path), repairs_(repairs), after_write_(after_write) {}

    Status run(const NewMessage &message, std::chrono::milliseconds lock_timeout, uint32_t &number) {
        const std::time_t moment = message.when != 0 ? message.when : std::time(nullptr);
        const uint32_t date = jam_local_time(moment);

        // The first post into an area creates its base, and the folder it lives in.
        if (const auto folder = std::filesystem::path(base_path_).parent_path(); !folder.empty()) {
            std::error_code ignored; // a folder that cannot be made fails the open below
            std::filesystem::create_directories(folder, ignored);
        }
        bool created = false;
        Status status = headers_.open_or_create(base_path_ + ".jhr", created);
        if (status)
            status = lock_base(headers_, lock_timeout);
        if (status)
            status = headers_.size(header_size_);
        if (!status)
            return status;
        status = header_size_ < base_header_size ? create_base(date) : open_base();
        if (status)
            status = repair_index_tail();
        if (status)
            status = check_counters();
        if (!status)
            return status;
        return append(message, date, number);
    }

private:
    void after(AppendWrite write) const {
        if (after_write_)
            after_write_(write);
    }

    Status create_base(uint32_t date) {
        bool texts_created = false, index_created = false, last_read_created = false;
        Status status = texts_.open_or_create(base_path_ + ".jdt", texts_created);
        if (status)
            status = index_.open_or_create(base_path_ + ".jdx", index_created);
        if (status)
            status = last_read_.open_or_create(base_path_ + ".jlr", last_read_created);
        uint64_t text_size = 0, index_size = 0;
        if (status)
            status = texts_.size(text_size);
        if (status)
            status = index_.size(index_size);
        if (!status)
            return status;
        if (text_size != 0 || index_size != 0)
            return Status::failure(headers_.path() + " has no base header but " + base_path_ +
                                   ".jdt/.jdx hold data; leaving the base as it is");
        if (header_size_ != 0 || !texts_created || !index_created || !last_read_created)
            repairs_.push_back(base_path_ + ": finished creating the base, whose creation had "
                                            "been interrupted");
        base_bytes_ = encode_base_header(BaseHeader{date, 0, 0, no_value, 1});
        status = headers_.write_at(0, base_bytes_);
        if (!status)
            return status;
        header_size_ = base_header_size;
        after(AppendWrite::base_created);
        return decode_base_header(base_bytes_, base_);
    }

    Status open_base() {
        Status status = texts_.open_existing(base_path_ + ".jdt", O_RDWR);
        if (status)
            status = index_.open_existing(base_path_ + ".jdx", O_RDWR);
        bool last_read_created = false;
        if (status)
            status = last_read_.open_or_create(base_path_ + ".jlr", last_read_created);
        if (status)
            status = headers_.read_at(0, base_header_size, base_bytes_);
        if (!status)
            return status;
        status = decode_base_header(base_bytes_, base_);
        if (!status)
            return Status::failure(headers_.path() + ": " + status.message() + "; not writing");
        if (last_read_created)
            repairs_.push_back(last_read_.path() + ": created the missing last-read file (empty)");
        return Status::success();
    }

    // A crash inside the index write can leave part of a record; the message it belonged
    // to was never reported stored, so the part goes.
    Status repair_index_tail() {
        uint64_t index_size = 0;
        Status status = index_.size(index_size);
        if (!status)
            return status;
        uint64_t partial = index_size % index_record_size;
        if (partial != 0) {
            status = index_.truncate(index_size - partial);
            if (!status)
                return status;
            repairs_.push_back(index_.path() + ": dropped " + std::to_string(partial) +
                               " bytes of a partly written index record");
        }
        records_ = index_size / index_record_size;
        return Status::success();
    }

    // Every post leaves ActiveMsgs equal to the number of index records unless messages
    // were deleted. When the two differ, the count note of pexhost's last post says whether
    // the counters are as that post left them, or whether it was cut off after its index
    // record (then only that record is checked); otherwise, after a crash in a base without
    // deletions or a change by another tool, the index is walked once for the true count.
    Status check_counters() {
        if (base_.active_messages == records_)
            return Status::success();
        CountNote note;
        if (read_count_note(count_note_path(), note) && note.active == base_.active_messages &&
            note.mod_counter == base_.mod_counter) {
            if (note.records == records_)
                return Status::success();
            if (static_cast<uint64_t>(note.records) + 1 == records_) {
                if (record_is_active(index_, records_ - 1, headers_, header_size_)) {
                    repairs_.push_back(headers_.path() + ": the last post was cut off before its "
                                                         "counters; counted message " +
                                       std::to_string(base_.base_message_number + records_ - 1));
                    ++base_.active_messages;
                    ++base_.mod_counter;
                }
                return Status::success();
            }
        }
        uint32_t active = 0;
        Status status = count_active_messages(index_, records_, headers_, header_size_, active);
        if (!status)
            return status;
        if (active != base_.active_messages) {
            repairs_.push_back(headers_.path() + ": ActiveMsgs was " +
                               std::to_string(base_.active_messages) + " but the index holds " +
                               std::to_string(active) + " active messages; counters recomputed");
            base_.active_messages = active;
            ++base_.mod_counter;   // the repair is a change of its own
        }
        return Status::success();
    }

    Status append(const NewMessage &message, uint32_t date, uint32_t &number) {
        uint64_t text_offset = 0;
        Status status = texts_.size(text_offset);
        if (!status)
            return status;
        const uint64_t next_number = static_cast<uint64_t>(base_.base_message_number) + records_;
        if (next_number > largest_offset || records_ * index_record_size > largest_offset)
            return Status::failure(index_.path() + ": the base has no message numbers left");

        const std::string text = jam_text_from_lines(message.lines);
        if (text_offset + text.size() > largest_offset)
            return Status::failure(texts_.path() + ": the text would end past the 4 GiB a base can address");

        const std::string receiver = cut_to_limit(message.to);
        MessageHeader header;
        header.date_written = date;
        header.date_processed = date;
        header.message_number = static_cast<uint32_t>(next_number);
        header.attribute = attribute_local | attribute_type_local |
                           (message.is_private ? attribute_private : 0);
        header.text_offset = static_cast<uint32_t>(text_offset);
        header.text_length = static_cast<uint32_t>(text.size());
        const std::string record = encode_message_header(
            header, {{subfield_sender_name, cut_to_limit(message.from)},
                     {subfield_receiver_name, receiver},
                     {subfield_subject, cut_to_limit(message.subject)}});
        const uint64_t header_offset = header_size_;
        if (header_offset + record.size() > largest_offset)
            return Status::failure(headers_.path() + ": the header would end past the 4 GiB a base can address");

        // Text, header, index record, base header: until the index record is in place the
        // message does not exist for any reader, and what came before it is unreferenced.
        // A failed write is what is reported; cutting off what it left is only tidying: a tail
        // that stays is unreferenced, and the next post copes with it as with one a crash leaves.
        if (!text.empty()) {
            status = texts_.write_at(text_offset, text);
            if (!status) {
                (void)texts_.truncate(text_offset);
                return status;
            }
        }
        after(AppendWrite::text);
        status = headers_.write_at(header_offset, record);
        if (!status) {
            (void)headers_.truncate(header_offset);
            return status;
        }
        after(AppendWrite::message_header);
        status = index_.write_at(records_ * index_record_size,
                                 encode_index_record({jam_crc(receiver), static_cast<uint32_t>(header_offset)}));
        if (!status) {
            (void)index_.truncate(records_ * index_record_size);
            return status;
        }
        after(AppendWrite::index_record);
        number = header.message_number;

        std::string counters;
        put_u32(counters, base_.mod_counter + 1);   // wraps to 0 as the format wants
        put_u32(counters, base_.active_messages + 1);
        status = headers_.write_at(mod_counter_offset, counters);
        if (!status)
            return Status::failure("message " + std::to_string(number) + " was stored, but " +
                                   status.message() + " (the next post recomputes the counters)");
        after(AppendWrite::base_header);
        if (base_.active_messages + 1 != records_ + 1)
            write_count_note(count_note_path(), {static_cast<uint32_t>(records_ + 1),
                                                 base_.active_messages + 1, base_.mod_counter + 1});
        return Status::success();
    }

    std::string count_note_path() const { return base_path_ + ".pxcount"; }

    const std::string &base_path_;
    std::vector<std::string> &repairs_;
    const std::function<void(AppendWrite)> &after_write_;
    File headers_, texts_, index_, last_read_;
    uint64_t header_size_ = 0;
    uint64_t records_ = 0;
    std::string base_bytes_;
    BaseHeader base_{};
};

} // namespace

MessageBase::MessageBase(std::string base_path) : base_path_(std::move(base_path)) {}

Status MessageBase::post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs) {
    number = 0;
    repairs.clear();
    Append append(base_path_, repairs, after_write_);
    return append.run(message, lock_timeout_, number);
}

Status MessageBase::read(uint32_t number, StoredMessage &message) const {
    BaseReader reader;
    Status status = reader.open(base_path_);
    if (!status)
        return status;
    const uint32_t first = reader.base().base_message_number;
    if (number < first || number - first >= reader.records())
        return Status::failure(base_path_ + ": no message " + std::to_string(number) + " (the base holds " +
                               std::to_string(reader.records()) + " numbers from " +
                               std::to_string(first) + ")");
    return reader.message_at(number - first, message);
}

Status MessageBase::read_all(std::vector<StoredMessage> &messages) const {
    messages.clear();
    BaseReader reader;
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

Status MessageBase::read_header(BaseHeader &header) const {
    BaseReader reader;
    Status status = reader.open(base_path_);
    if (status)
        header = reader.base();
    return status;
}

std::string jam_text_from_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        std::string_view content = line;
        if (!content.empty() && content.back() == '\n') {
            content.remove_suffix(1);
            // A message file saved with DOS line ends gives CR LF: that is one line end.
            if (!content.empty() && content.back() == '\r')
                content.remove_suffix(1);
        }
        for (std::size_t i = 0; i < content.size(); ++i) {
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                continue; // an inner CR LF is one line end too
            text.push_back(content[i] == '\n' ? '\r' : content[i]);
        }
        text.push_back('\r');
    }
    return text;
}

} // namespace pexhost
