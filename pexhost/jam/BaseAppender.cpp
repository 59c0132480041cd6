// Posting into a JAM base on disk. A post takes the JAM lock, repairs what an interrupted
// post left (told exactly what by the post record), then appends text, header, index record
// and base header in that order; its cost does not depend on how many messages the base
// holds, nor on what other JAM tools did to it in between.
#include "pexhost/jam/BaseAppender.h"

#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/LastReadFiles.h"
#include "pexhost/jam/PostRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace pexhost {

using namespace jam;

namespace {

std::string cut_to_limit(const std::string &field) { return field.substr(0, std::min(field.size(), name_limit)); }

std::string hex_digits(uint32_t value) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(value));
    return digits;
}

// Reads a file through a large window, so that a walk over records found by offset (mostly
// ascending, as appends leave them) costs one read per window rather than one per record.
class WindowedReader {
public:
    WindowedReader(const BaseFile &file, uint64_t size) : file_(file), size_(size) {}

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
    const BaseFile &file_;
    uint64_t size_;
    uint64_t start_ = 0;
    std::string window_;
};

// Counts the messages whose index record leads to a readable header without MSG_DELETED,
// reading the index and the headers in large sequential blocks. Used only when the base
// header's count cannot be trusted and the post record cannot say why.
Status count_active_messages(const BaseFile &index, uint64_t records, const BaseFile &headers, uint64_t header_size,
                             uint32_t &active) {
    constexpr uint64_t chunk_records = 1 << 16; // 512 KiB of index a read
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
            IndexRecord record = decode_index_record(std::string_view(chunk).substr(position * index_record_size));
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
    Status open(std::chrono::milliseconds lock_timeout, std::time_t creation_time, bool &locked_out, LockHolder &holder,
                std::string &delivered_before) {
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
        if (status)
            status = link_recorded_reply();
        return status;
    }

    Status append(const NewMessage &message, std::string_view delivery, uint32_t &number, std::string &reply_note) {
        reply_note.clear();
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

        // A reply is threaded to its original as the base holds it now, under this lock.
        uint32_t reply_to = 0;
        std::string reply_id;
        if (message.reply_to != 0) {
            Located original;
            if (locate(message.reply_to, original, true) && (original.header.attribute & attribute_deleted) == 0) {
                reply_to = message.reply_to;
                for (const Subfield &subfield : original.subfields)
                    if (subfield.id == subfield_message_id && reply_id.empty())
                        reply_id = subfield.data;
            } else {
                reply_note = "message " + std::to_string(message.reply_to) +
                             ", which it replies to, is not in the base (deleted meanwhile?): posted outside any thread";
            }
        }

        const std::string receiver = cut_to_limit(message.to);
        MessageHeader header;
        header.reply_to = reply_to;
        header.date_written = date;
        header.date_processed = date;
        header.message_number = static_cast<uint32_t>(next_number);
        header.attribute = attribute_local | attribute_type_local | (message.is_private ? attribute_private : 0);
        header.text_offset = static_cast<uint32_t>(text_offset);
        header.text_length = static_cast<uint32_t>(text.size());
        std::vector<Subfield> subfields{{subfield_sender_name, cut_to_limit(message.from)},
                                        {subfield_receiver_name, receiver},
                                        {subfield_subject, cut_to_limit(message.subject)}};
        if (message.with_message_id) {
            subfields.push_back({subfield_message_id, message_id_of(base_path_, header.message_number)});
            header.msgid_crc = jam_crc(subfields.back().data);
        }
        if (!reply_id.empty()) {
            subfields.push_back({subfield_reply_id, reply_id});
            header.reply_crc = jam_crc(reply_id);
        }
        const std::string record = encode_message_header(header, subfields);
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
        if (reply_to != 0) {
            // Stored and found by number from here on; the link makes it part of the thread.
            bool linked = false;
            status = link_reply(reply_to, number, linked);
            if (!status) {
                // The record stays in progress: the next post links it.
                unusable_ = true;
                return Status::failure("message " + std::to_string(number) + " was stored, but " + status.message() +
                                       " (the next post puts it in its thread)");
            }
            after(AppendWrite::reply_linked);
        }

        std::string counters;
        put_u32(counters, base_.mod_counter + 1); // wraps to 0 as the format wants
        put_u32(counters, base_.active_messages + 1);
        status = headers_.write_at(mod_counter_offset, counters);
        if (!status) {
            // The record stays in progress: the next post counts the message.
            unusable_ = true;
            return Status::failure("message " + std::to_string(number) + " was stored, but " + status.message() +
                                   " (the next post counts it)");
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
        BaseFile last_read;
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
        const std::string bytes = encode_base_header(BaseHeader{jam_local_time(creation_time), 0, 0, no_value, 1});
        status = headers_.write_at(0, bytes);
        if (!status)
            return status;
        header_size_ = base_header_size;
        note_last_read_present(base_path_);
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
        // One this process has seen is not looked for again (LastReadFiles.h says what that
        // trades).
        if (last_read_known_present(base_path_))
            return Status::success();
        const std::string last_read = base_path_ + ".jlr";
        if (::access(last_read.c_str(), F_OK) != 0) {
            BaseFile created;
            status = created.open_creating(last_read);
            if (!status)
                return status;
            repairs_.push_back(last_read + ": created the missing last-read file (empty)");
        }
        note_last_read_present(base_path_);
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
            recorded_stored_ = stored;
            if (stored)
                delivered_before = last_post_.delivery;
            const uint64_t after_it = uint64_t{last_post_.position} + 1;
            if (!stored) {
                walk = base_.active_messages > records_;
            } else if (base_.mod_counter == last_post_.mod_counter && records_ == after_it &&
                       base_.active_messages == last_post_.active) {
                repairs_.push_back(headers_.path() +
                                   ": the last post was cut off before its "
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
                walk = true; // another writer came between: its counters cannot be told from ours
            }
        } else if (last_post_.known) {
            walk = base_.active_messages > records_; // never right, whoever wrote it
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
            repairs_.push_back(headers_.path() + ": ActiveMsgs was " + std::to_string(base_.active_messages) +
                               " but the index holds " + std::to_string(active) +
                               " active messages; counters recomputed");
            base_.active_messages = active;
            ++base_.mod_counter; // the repair is a change of its own
            status = write_counters();
        }
        return status;
    }

    // A message as the index finds it now: where its header is, the header, and (when asked
    // for) its subfields. False for a number the base does not have, a blank index record,
    // or a header that is cut short, damaged or numbered otherwise.
    struct Located {
        uint64_t offset = 0;
        MessageHeader header;
        std::vector<Subfield> subfields;
    };
    bool locate(uint32_t number, Located &found, bool with_subfields) const {
        if (number < base_.base_message_number || uint64_t{number} - base_.base_message_number >= records_)
            return false;
        std::string bytes;
        if (!index_.read_at((uint64_t{number} - base_.base_message_number) * index_record_size, index_record_size, bytes))
            return false;
        const IndexRecord record = decode_index_record(bytes);
        if (record.blank() || record.header_offset < base_header_size ||
            uint64_t{record.header_offset} + message_header_size > header_size_ ||
            !headers_.read_at(record.header_offset, message_header_size, bytes) ||
            !decode_message_header(bytes, found.header) || found.header.message_number != number)
            return false;
        found.offset = record.header_offset;
        if (!with_subfields)
            return true;
        const uint64_t subfields_at = found.offset + message_header_size;
        return subfields_at + found.header.subfield_length <= header_size_ &&
               headers_.read_at(subfields_at, found.header.subfield_length, bytes) &&
               decode_subfields(bytes, found.subfields);
    }

    // Puts reply at the end of the replies to original: the original's Reply1st when it has
    // none, else the ReplyNext of the last one, one 4-byte write in place. Nothing is written
    // when reply is in the chain already, or when the original is gone. A link to a message
    // no longer in the base, or a chain that loops, ends where the walk stopped: the reply
    // takes the place of the dangling or looping link, and every reply reachable before stays.
    Status link_reply(uint32_t original, uint32_t reply, bool &wrote) {
        wrote = false;
        Located at;
        if (!locate(original, at, false) || (at.header.attribute & attribute_deleted) != 0)
            return Status::success();
        uint64_t link = at.offset + reply_first_offset;
        uint32_t next = at.header.reply_first;
        std::unordered_set<uint32_t> visited;
        while (next != 0 && visited.insert(next).second) {
            if (next == reply)
                return Status::success();
            Located sibling;
            if (!locate(next, sibling, false))
                break;
            link = sibling.offset + reply_next_offset;
            next = sibling.header.reply_next;
        }
        std::string bytes;
        put_u32(bytes, reply);
        Status status = headers_.write_at(link, bytes);
        wrote = static_cast<bool>(status);
        return status;
    }

    // A reply whose writer was cut off after storing it and before linking it is linked
    // now, as the post record tells; ModCounter counts the change.
    Status link_recorded_reply() {
        MessageHeader recorded;
        if (!recorded_stored_ || !decode_message_header(last_post_.header, recorded) || recorded.reply_to == 0)
            return Status::success();
        bool wrote = false;
        Status status = link_reply(recorded.reply_to, recorded.message_number, wrote);
        if (!status || !wrote)
            return status;
        repairs_.push_back(headers_.path() + ": put message " + std::to_string(recorded.message_number) +
                           ", whose post was cut off, at the end of the replies to message " +
                           std::to_string(recorded.reply_to));
        ++base_.mod_counter;
        return write_counters();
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
    BaseFile headers_, texts_, index_, post_record_;
    bool headers_created_ = false;
    bool unusable_ = false;
    bool delivery_pending_ = false;
    bool recorded_stored_ = false; // the post the record names stored its message
    uint64_t header_size_ = 0;
    uint64_t records_ = 0;
    BaseHeader base_{};
    PostRecord last_post_;
};

BaseWriter::BaseWriter() = default;
BaseWriter::~BaseWriter() = default;

Status BaseWriter::append(const NewMessage &message, uint32_t &number, std::string_view delivery) {
    number = 0;
    reply_note_.clear();
    if (!append_)
        return Status::failure("the base is not open for writing");
    if (append_->unusable())
        return Status::failure("an earlier write into the base failed; not writing more under this lock");
    if (append_->delivery_pending())
        return Status::failure("a delivered message has not been finished (finish_delivery); not "
                               "writing more under this lock");
    return append_->append(message, delivery, number, reply_note_);
}

Status BaseWriter::finish_delivery() {
    if (!append_)
        return Status::failure("the base is not open for writing");
    return append_->clear_post_record();
}

std::string message_id_of(const std::string &base_path, uint32_t number) {
    return "pexhost." + hex_digits(jam_crc(base_path)) + " " + hex_digits(number);
}

BaseAppender::BaseAppender(std::string base_path) : base_path_(std::move(base_path)) {}

Status BaseAppender::open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs) {
    return open_for_writing(writer, repairs, std::time(nullptr));
}

Status BaseAppender::open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs, std::time_t creation_time) {
    repairs.clear();
    writer.append_.reset();
    writer.delivered_before_.clear();
    writer.locked_out_ = false;
    writer.lock_holder_ = LockHolder{};
    auto append = std::make_unique<Append>(base_path_, repairs, after_write_);
    Status status = append->open(lock_timeout_, creation_time, writer.locked_out_, writer.lock_holder_,
                                 writer.delivered_before_);
    if (status)
        writer.append_ = std::move(append);
    return status;
}

Status BaseAppender::post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs) {
    number = 0;
    BaseWriter writer;
    // A base this post creates is dated with its first message.
    Status status = open_for_writing(writer, repairs, message.when != 0 ? message.when : std::time(nullptr));
    if (!status)
        return status;
    return writer.append(message, number);
}

} // namespace pexhost
