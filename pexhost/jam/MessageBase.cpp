// Posting into and reading from a JAM base on disk. A post locks byte 0 of the .jhr with
// an open-file-description lock (which JAM tools' POSIX record locks also respect), repairs
// what an interrupted post left (told exactly what by the post record), then appends text,
// header, index record and base header in that order; its cost does not depend on how many
// messages the base holds, nor on what other JAM tools did to it in between.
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
    Status open_creating(std::string path) {
        path_ = std::move(path);
        descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!descriptor_.is_open())
            return Status::failure(system_error("cannot open or create", path_));
        return Status::success();
    }

    // The same, telling whether this open made the file; for the creation of a base only,
    // where the files are expected to be missing (an exclusive create that finds the file
    // there is a failed call).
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

// Who holds the lock that stops ours (F_OFD_GETLK sees POSIX and OFD locks alike).
LockHolder ask_lock_holder(const File &headers) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    LockHolder holder;
    if (::fcntl(headers.descriptor(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return holder;
    holder.known = true;
    holder.process = lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : 0;
    holder.read_lock = lock.l_type == F_RDLCK;
    return holder;
}

// Takes the JAM write lock: byte 0 of the .jhr, retried until the timeout runs out. When
// it runs out, locked_out is set and holder says who had the lock.
Status lock_base(const File &headers, std::chrono::milliseconds timeout, bool &locked_out,
                 LockHolder &holder) {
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
        if (now >= deadline) {
            locked_out = true;
            holder = ask_lock_holder(headers);
            return Status::failure(
                headers.path() + " stays locked by " +
                (holder.known ? describe_lock_holder(holder) : std::string("another process")) +
                "; gave up after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
                " ms without writing");
        }
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
}

std::string cut_to_limit(const std::string &field) {
    return field.substr(0, std::min(field.size(), name_limit));
}

// Reads a file through a large window, so that a walk over records found by offset (mostly
// ascending, as appends leave them) costs one read per window rather than one per record.
class WindowedReader {
public:
    WindowedReader(const File &file, uint64_t size) : file_(file), size_(size) {}

    // The length bytes at offset, or false when they are not all in the file.
    bool get(uint64_t offset, std::size_t length, std::string_view &bytes) {
        if (offset + length > size_)
            return false;
        if (offset < start_ || offset + length > start_ + window_.size()) {
            const uint64_t wanted = std::min<uint64_t>(window_size, size_ - offset);
            if (!file_.read_at(offset, static_cast<std::size_t>(wanted), window_))
                return false;
            start_ = offset;
        }
        bytes = std::string_view(window_).substr(static_cast<std::size_t>(offset - start_), length);
        return true;
    }

private:
    static constexpr uint64_t window_size = 1 << 20;
    const File &file_;
    uint64_t size_;
    uint64_t start_ = 0;
    std::string window_;
};

// Counts the messages whose index record leads to a readable header without MSG_DELETED,
// reading the index and the headers in large sequential blocks. Used only when the base
// header's count cannot be trusted and the post record cannot say why.
Status count_active_messages(const File &index, uint64_t records, const File &headers,
                             uint64_t header_size, uint32_t &active) {
    constexpr uint64_t chunk_records = 1 << 16;   // 512 KiB of index a read
    active = 0;
    WindowedReader header_reader(headers, header_size);
    std::string chunk;
    std::string_view fixed;
    for (uint64_t first = 0; first < records; first += chunk_records) {
        uint64_t count = std::min(chunk_records, records - first);
        Status status = index.read_at(first * index_record_size, count * index_record_size, chunk);
        if (!status)
            return status;
        for (uint64_t position = 0; position < count; ++position) {
            IndexRecord record =
                decode_index_record(std::string_view(chunk).substr(position * index_record_size));
            MessageHeader header;
            if (record.blank() || record.header_offset < base_header_size ||
                !header_reader.get(record.header_offset, message_header_size, fixed) ||
                !decode_message_header(fixed, header))
                continue;
            if ((header.attribute & attribute_deleted) == 0)
                ++active;
        }
    }
    return Status::success();
}

// The post record, BASE.pxpost, a file of pexhost's own beside the base (JAM tools ignore
// it). Before a post touches the base it records, under the JAM lock, where the post's
// message will go (its index position and header offset), a copy of the header it will
// write, and the counters it found; once the counters are written it is cleared. The next
// post, under the same lock, thus knows exactly what the last one did:
//   - cleared: no post of pexhost was cut off, and the counters are what the last writer
//     (pexhost or another JAM tool, which may have deleted messages) left: trusted as they
//     are, with no look at the index, however the base was changed since;
//   - in progress: the recorded index position holds the recorded header or it does not,
//     so the post was cut off after storing its message or before it; one index record and
//     one header are read to tell, and the counters are repaired exactly;
//   - missing (a base that pexhost's post record never knew): the counters are trusted when
//     they agree with the index, and otherwise the index is walked once.
// A delivery from the outbox leaves the record in progress until the caller has removed
// the outbox file, and the record names that file: a writer killed after storing the
// message and before the removal leaves the next one enough to remove it instead of
// delivering it twice. A record that cannot be written makes the post fail before it
// writes anything into the base.
struct PostRecord {
    bool known = false;          // the file holds a record
    bool in_progress = false;
    uint32_t position = 0, header_offset = 0, mod_counter = 0, active = 0;
    std::string delivery, header;
};
constexpr std::string_view post_record_magic{"PXP\1", 4};
constexpr std::size_t post_record_head = 32;
constexpr std::size_t delivery_limit = 64;
constexpr std::size_t post_record_limit = 4096;

PostRecord decode_post_record(std::string_view bytes) {
    PostRecord record;
    if (bytes.size() < 8 || bytes.substr(0, 4) != post_record_magic)
        return record;
    if (get_u32(bytes, 4) == 0) {
        record.known = true;   // cleared
        return record;
    }
    if (get_u32(bytes, 4) != 1 || bytes.size() < post_record_head)
        return record;         // a torn or foreign record says nothing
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

// The cleared record: 8 bytes at the start of the file, one write of part of one page.
std::string cleared_post_record() {
    std::string bytes(post_record_magic);
    put_u32(bytes, 0);
    return bytes;
}

} // namespace

std::string describe_lock_holder(const LockHolder &holder) {
    const char *kind = holder.read_lock ? "a read lock" : "a write lock";
    if (holder.process > 0)
        return "process " + std::to_string(holder.process) + " (" + kind + ")";
    return std::string("an open file description lock, whose process is not known (") + kind + ")";
}

namespace {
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

    // wanted, when given, is asked once the header is read: a message it declines is left
    // with its header only (text empty) and taken set false, its text neither read nor checked.
    Status message_at(uint64_t position, StoredMessage &message,
                      const std::function<bool(const StoredMessage &)> *wanted = nullptr,
                      bool *taken = nullptr) const {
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
        message.date_received = header.date_received;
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

} // namespace

// A base under the JAM lock, from open to the end of the BaseWriter that holds it. The
// files stay open all along, so the lock, held through the .jhr's open file description,
// lasts as long as the Append.
class Append {
public:
    Append(const std::string &base_path, std::vector<std::string> &repairs,
           const std::function<void(AppendWrite)> &after_write)
        : base_path_(base_path), repairs_(repairs), after_write_(after_write) {}

    // creation_time: DateCreated, should this open create the base.
    Status open(std::chrono::milliseconds lock_timeout, std::time_t creation_time, bool &locked_out,
                LockHolder &holder, std::string &delivered_before) {
        // The first post into an area creates its base, and the folder it lives in.
        Status status = headers_.open_existing(base_path_ + ".jhr", O_RDWR);
        if (!status && errno == ENOENT) {
            if (const auto folder = std::filesystem::path(base_path_).parent_path(); !folder.empty()) {
                std::error_code ignored; // a folder that cannot be made fails the open below
                std::filesystem::create_directories(folder, ignored);
            }
            status = headers_.open_or_create(base_path_ + ".jhr", headers_created_);
        }
        if (status)
            status = lock_base(headers_, lock_timeout, locked_out, holder);
        if (status)
            status = headers_.size(header_size_);
        if (!status)
            return status;
        status = header_size_ < base_header_size ? create_base(creation_time) : open_base();
        if (status)
            status = repair_index_tail();
        if (status)
            status = open_post_record();
        if (status)
            status = check_counters(delivered_before);
        return status;
    }

    Status append(const NewMessage &message, std::string_view delivery, uint32_t &number) {
        const std::time_t moment = message.when != 0 ? message.when : std::time(nullptr);
        const uint32_t date = jam_local_time(moment);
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
        if (delivery.size() > delivery_limit)
            return Status::failure("a delivery name longer than " + std::to_string(delivery_limit) + " bytes");

        // The post record first: from here on, a writer cut off anywhere leaves the next
        // one knowing what to look for.
        PostRecord in_progress;
        in_progress.position = static_cast<uint32_t>(records_);
        in_progress.header_offset = static_cast<uint32_t>(header_offset);
        in_progress.mod_counter = base_.mod_counter;
        in_progress.active = base_.active_messages;
        in_progress.delivery = std::string(delivery);
        in_progress.header = record;
        status = post_record_.write_at(0, encode_post_record(in_progress));
        if (!status)
            return status;
        after(AppendWrite::post_record);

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
        header_size_ = header_offset + record.size();
        ++records_;

        std::string counters;
        put_u32(counters, base_.mod_counter + 1);   // wraps to 0 as the format wants
        put_u32(counters, base_.active_messages + 1);
        status = headers_.write_at(mod_counter_offset, counters);
        if (!status) {
            // The record stays in progress: the next post counts the message.
            unusable_ = true;
            return Status::failure("message " + std::to_string(number) + " was stored, but " +
                                   status.message() + " (the next post counts it)");
        }
        ++base_.mod_counter;
        ++base_.active_messages;
        after(AppendWrite::base_header);
        if (delivery.empty())
            return clear_post_record();
        delivery_pending_ = true;
        return Status::success();
    }

    Status clear_post_record() {
        Status status = post_record_.write_at(0, cleared_post_record());
        if (!status) {
            // An uncleared record names a post that is whole, which the next post sees.
            unusable_ = true;
            return status;
        }
        delivery_pending_ = false;
        after(AppendWrite::post_record_cleared);
        return Status::success();
    }

    // After a write that failed half-way, the next message waits for the next writer.
    bool unusable() const { return unusable_; }
    // A delivery stored but not finished: another append would overwrite the record that
    // names what it delivered.
    bool delivery_pending() const { return delivery_pending_; }

private:
    void after(AppendWrite write) const {
        if (after_write_)
            after_write_(write);
    }

    Status create_base(std::time_t creation_time) {
        // A base header cut short, or files already there, mean an earlier creation was
        // interrupted; a fresh creation makes each file anew.
        bool interrupted = header_size_ != 0 || !headers_created_;
        bool texts_created = false, index_created = false, last_read_created = false;
        Status status = interrupted ? texts_.open_creating(base_path_ + ".jdt")
                                    : texts_.open_or_create(base_path_ + ".jdt", texts_created);
        if (status)
            status = interrupted ? index_.open_creating(base_path_ + ".jdx")
                                 : index_.open_or_create(base_path_ + ".jdx", index_created);
        File last_read;
        if (status)
            status = interrupted ? last_read.open_creating(base_path_ + ".jlr")
                                 : last_read.open_or_create(base_path_ + ".jlr", last_read_created);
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
        if (interrupted || !texts_created || !index_created || !last_read_created)
            repairs_.push_back(base_path_ + ": finished creating the base, whose creation had "
                                            "been interrupted");
        const std::string bytes =
            encode_base_header(BaseHeader{jam_local_time(creation_time), 0, 0, no_value, 1});
        status = headers_.write_at(0, bytes);
        if (!status)
            return status;
        header_size_ = base_header_size;
        after(AppendWrite::base_created);
        return decode_base_header(bytes, base_);
    }

    Status open_base() {
        Status status = texts_.open_existing(base_path_ + ".jdt", O_RDWR);
        if (status)
            status = index_.open_existing(base_path_ + ".jdx", O_RDWR);
        std::string bytes;
        if (status)
            status = headers_.read_at(0, base_header_size, bytes);
        if (!status)
            return status;
        status = decode_base_header(bytes, base_);
        if (!status)
            return Status::failure(headers_.path() + ": " + status.message() + "; not writing");
        // JAM tools refuse a base without its last-read file; a post never needs it open.
        const std::string last_read = base_path_ + ".jlr";
        if (::access(last_read.c_str(), F_OK) != 0) {
            File created;
            status = created.open_creating(last_read);
            if (!status)
                return status;
            repairs_.push_back(last_read + ": created the missing last-read file (empty)");
        }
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

    Status open_post_record() {
        Status status = post_record_.open_creating(base_path_ + ".pxpost");
        if (!status)
            return status;
        std::string bytes(post_record_limit, '\0');
        ssize_t got;
        do
            got = ::pread(post_record_.descriptor(), bytes.data(), bytes.size(), 0);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return Status::failure(system_error("cannot read", post_record_.path()));
        bytes.resize(static_cast<std::size_t>(got));
        last_post_ = decode_post_record(bytes);
        return Status::success();
    }

    // Whether the post the record describes stored its message: the recorded index
    // position points at the recorded offset, and the header there is the one recorded.
    bool recorded_post_stored() const {
        if (records_ <= last_post_.position)
            return false;
        std::string bytes, header;
        if (!index_.read_at(uint64_t{last_post_.position} * index_record_size, index_record_size, bytes) ||
            decode_index_record(bytes).header_offset != last_post_.header_offset ||
            uint64_t{last_post_.header_offset} + last_post_.header.size() > header_size_ ||
            !headers_.read_at(last_post_.header_offset, last_post_.header.size(), header))
            return false;
        return header == last_post_.header;
    }

    // Makes ActiveMsgs right, as the post record tells (see PostRecord), and writes the
    // repaired counters at once, so that what the base says is what the next record holds.
    Status check_counters(std::string &delivered_before) {
        bool walk = false;
        if (last_post_.in_progress) {
            const bool stored = recorded_post_stored();
            if (stored)
                delivered_before = last_post_.delivery;
            const uint64_t after_it = uint64_t{last_post_.position} + 1;
            if (!stored) {
                walk = base_.active_messages > records_;
            } else if (base_.mod_counter == last_post_.mod_counter && records_ == after_it &&
                       base_.active_messages == last_post_.active) {
                repairs_.push_back(headers_.path() + ": the last post was cut off before its "
                                                     "counters; counted message " +
                                   std::to_string(base_.base_message_number + last_post_.position));
                base_.active_messages = last_post_.active + 1;
                base_.mod_counter = last_post_.mod_counter + 1;
                Status status = write_counters();
                if (!status)
                    return status;
            } else if (base_.mod_counter == last_post_.mod_counter + 1 && records_ == after_it &&
                       base_.active_messages == last_post_.active + 1) {
                // The post was whole; only its record was not cleared.
            } else {
                walk = true;   // another writer came between: its counters cannot be told from ours
            }
        } else if (last_post_.known) {
            walk = base_.active_messages > records_;   // never right, whoever wrote it
        } else {
            walk = base_.active_messages != records_;
        }
        if (!walk)
            return Status::success();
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
            status = write_counters();
        }
        return status;
    }

    Status write_counters() {
        std::string counters;
        put_u32(counters, base_.mod_counter);
        put_u32(counters, base_.active_messages);
        return headers_.write_at(mod_counter_offset, counters);
    }

    const std::string &base_path_;
    std::vector<std::string> &repairs_;
    const std::function<void(AppendWrite)> &after_write_;
    File headers_, texts_, index_, post_record_;
    bool headers_created_ = false;
    bool unusable_ = false;
    bool delivery_pending_ = false;
    uint64_t header_size_ = 0;
    uint64_t records_ = 0;
    BaseHeader base_{};
    PostRecord last_post_;
};

BaseWriter::BaseWriter() = default;
BaseWriter::~BaseWriter() = default;

Status BaseWriter::append(const NewMessage &message, uint32_t &number, std::string_view delivery) {
    number = 0;
    if (!append_)
        return Status::failure("the base is not open for writing");
    if (append_->unusable())
        return Status::failure("an earlier write into the base failed; not writing more under this lock");
    if (append_->delivery_pending())
        return Status::failure("a delivered message has not been finished (finish_delivery); not "
                               "writing more under this lock");
    return append_->append(message, delivery, number);
}

Status BaseWriter::finish_delivery() {
    if (!append_)
        return Status::failure("the base is not open for writing");
    return append_->clear_post_record();
}

MessageBase::MessageBase(std::string base_path) : base_path_(std::move(base_path)) {}

Status MessageBase::open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs) {
    return open_for_writing(writer, repairs, std::time(nullptr));
}

Status MessageBase::open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs,
                                     std::time_t creation_time) {
    repairs.clear();
    writer.append_.reset();
    writer.delivered_before_.clear();
    writer.locked_out_ = false;
    writer.lock_holder_ = LockHolder{};
    auto append = std::make_unique<Append>(base_path_, repairs, after_write_);
    Status status = append->open(lock_timeout_, creation_time, writer.locked_out_,
                                 writer.lock_holder_, writer.delivered_before_);
    if (status)
        writer.append_ = std::move(append);
    return status;
}

Status MessageBase::post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs) {
    number = 0;
    BaseWriter writer;
    // A base this post creates is dated with its first message.
    Status status = open_for_writing(writer, repairs, message.when != 0 ? message.when : std::time(nullptr));
    if (!status)
        return status;
    return writer.append(message, number);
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

Status MessageBase::read_each(std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                              const std::function<bool(const StoredMessage &)> &wanted) const {
    messages.clear();
    problems.clear();
    BaseReader reader;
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

Status MessageBase::record_reading(const ReadingMark &mark, ReadingChange &change) const {
    return reading(mark, change, true);
}

Status MessageBase::plan_reading(const ReadingMark &mark, ReadingChange &change) const {
    return reading(mark, change, false);
}

// The last-read file is read whole: 16 bytes a user, so even a large system's is small.
// Under the lock nobody else changes it; without (a plan) what it says may move on.
Status MessageBase::reading(const ReadingMark &mark, ReadingChange &change, bool write) const {
    change = ReadingChange{};
    File headers;
    Status status = headers.open_existing(base_path_ + ".jhr", write ? O_RDWR : O_RDONLY);
    if (!status)
        return status;
    if (write) {
        bool locked_out = false;
        LockHolder holder;
        if (status = lock_base(headers, lock_timeout_, locked_out, holder); !status)
            return status;
    }
    std::string bytes;
    BaseHeader base{};
    if (status = headers.read_at(0, base_header_size, bytes); status)
        status = decode_base_header(bytes, base);
    if (!status)
        return Status::failure(headers.path() + ": " + status.message());

    // The read mark: only a live message's header, found through the index, checked to be
    // the header of that number before anything is written into it.
    MessageHeader header;
    uint64_t header_offset = 0;
    if (mark.mark_read) {
        File index;
        uint64_t index_size = 0;
        if (status = index.open_existing(base_path_ + ".jdx", O_RDONLY); status)
            status = index.size(index_size);
        if (!status)
            return status;
        const uint64_t position = uint64_t{mark.number} - base.base_message_number;
        if (mark.number < base.base_message_number || (position + 1) * index_record_size > index_size)
            return Status::failure(base_path_ + ": no message " + std::to_string(mark.number));
        if (status = index.read_at(position * index_record_size, index_record_size, bytes); !status)
            return status;
        const IndexRecord record = decode_index_record(bytes);
        header_offset = record.header_offset;
        if (record.blank() || header_offset < base_header_size)
            return Status::failure(headers.path() + ": message " + std::to_string(mark.number) +
                                   " has no header to mark read");
        if (status = headers.read_at(header_offset, message_header_size, bytes); status)
            status = decode_message_header(bytes, header);
        if (!status)
            return Status::failure(headers.path() + ": message " + std::to_string(mark.number) + ": " +
                                   status.message());
        if (header.message_number != mark.number)
            return Status::failure(headers.path() + ": the header the index gives for message " +
                                   std::to_string(mark.number) + " is that of message " +
                                   std::to_string(header.message_number) + "; not marking it read");
        change.header_marked = (header.attribute & (attribute_read | attribute_deleted)) == 0;
        change.date_received = jam_local_time(mark.when != 0 ? mark.when : std::time(nullptr));
    }

    const std::string last_read_path = base_path_ + ".jlr";
    File last_read;
    status = last_read.open_existing(last_read_path, write ? O_RDWR : O_RDONLY);
    std::string records;
    if (!status && errno == ENOENT) {
        change.last_read_created = true;
        change.problems.push_back(last_read_path + " was missing" +
                                  std::string(write ? "; made it anew" : "; it would be made anew"));
        if (write && !(status = last_read.open_creating(last_read_path)))
            return status;
        status = Status::success();
    } else if (status) {
        uint64_t size = 0;
        if (status = last_read.size(size); status)
            status = last_read.read_at(0, static_cast<std::size_t>(size), records);
    }
    if (!status)
        return status;
    const LastReadPlan plan = plan_last_read(records, mark.user_crc, mark.user_id, mark.number);
    if (!plan.problem.empty())
        change.problems.push_back(last_read_path + " " + plan.problem);
    change.record_kept = plan.kind != LastReadPlan::Kind::NotKept;
    change.record_found = plan.kind == LastReadPlan::Kind::Updated;
    change.record_reused = plan.kind == LastReadPlan::Kind::Reused;
    change.record_offset = plan.offset;
    change.last_read_before = plan.before.freed() ? 0 : plan.before.last_read;
    change.high_read_before = plan.before.freed() ? 0 : plan.before.high_read;
    change.last_read_after = plan.after.last_read;
    change.high_read_after = plan.after.high_read;
    if (!write)
        return Status::success();

    if (change.record_kept)
        if (status = last_read.write_at(plan.offset, encode_last_read_record(plan.after)); !status)
            return status;
    if (change.header_marked) {
        header.attribute |= attribute_read;
        header.date_received = change.date_received;
        std::string fields;   // DateReceived, DateProcessed, MessageNumber, Attribute
        put_u32(fields, header.date_received);
        put_u32(fields, header.date_processed);
        put_u32(fields, header.message_number);
        put_u32(fields, header.attribute);
        if (status = headers.write_at(header_offset + date_received_offset, fields); !status)
            return status;
        std::string counter;
        put_u32(counter, base.mod_counter + 1);
        if (status = headers.write_at(mod_counter_offset, counter); !status)
            return status;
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
