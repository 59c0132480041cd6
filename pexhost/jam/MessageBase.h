// The host's JAM message base: posting a message into an area and reading messages back.
// A base is four files sharing one path (.jhr headers, .jdt texts, .jdx index, .jlr
// last-read) and pexhost's post record beside them (.pxpost); a post appends under the JAM
// lock and first repairs what an interrupted post left behind, so a writer killed at any
// moment never costs a message that was reported stored, nor the next post.
#pragma once

#include "pexhost/common/Status.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// A message as the module hands it over.
struct NewMessage {
    std::string from, to, subject;      // CP437 bytes; SENDERNAME, RECEIVERNAME, SUBJECT
    std::vector<std::string> lines;     // as the module gave them (see jam_text_from_lines)
    bool is_private = false;
    std::time_t when = 0;               // 0: now
};

// A message as the base holds it.
struct StoredMessage {
    uint32_t number = 0;
    std::string from, to, subject;
    std::string text;                   // as stored, CR line ends
    uint32_t attribute = 0, date_written = 0, date_received = 0;
    bool deleted = false;
};

// A caller's reading of one message, as it is kept in the base: the caller's last-read
// record (user_crc: jam_crc of the name; user_id: the user's number) moves to the message,
// and a private message to the caller gets MSG_READ and DateReceived in its header.
struct ReadingMark {
    uint32_t user_crc = 0, user_id = 0;
    uint32_t number = 0;
    bool mark_read = false;     // set MSG_READ and DateReceived, unless MSG_READ is set already
    std::time_t when = 0;       // DateReceived; 0: now
};

// What a reading changed, or (for a plan) would change.
struct ReadingChange {
    bool last_read_created = false;  // the .jlr was missing (and is made with this record)
    bool record_kept = false;        // false: the .jlr had no place for the record (problems says why)
    bool record_found = false;       // the reader had a record, now updated in place
    bool record_reused = false;      // a freed record was taken
    uint64_t record_offset = 0;
    uint32_t last_read_before = 0, high_read_before = 0, last_read_after = 0, high_read_after = 0;
    bool header_marked = false;      // MSG_READ and DateReceived were (would be) written
    uint32_t date_received = 0;
    std::vector<std::string> problems;   // damage met on the way, one line each
};

// The counters of the 1024-byte base header. Dates are local-time seconds (see
// jam_local_time in JamFormat.h).
struct BaseHeader {
    uint32_t date_created, mod_counter, active_messages, password_crc, base_message_number;
};

// The writes of one post, in their order; the after-write hook receives each as it finishes.
// base_created happens only when the post creates the base; post_record is the record of
// the post in progress, post_record_cleared its clearing once the post is whole (for a
// delivery, once the caller has removed what it delivered: BaseWriter::finish_delivery).
enum class AppendWrite {
    base_created, post_record, text, message_header, index_record, base_header, post_record_cleared
};

// Who held the JAM lock when a post gave up waiting for it, as F_GETLK tells.
struct LockHolder {
    bool known = false;      // false: the lock was free again by the time it was asked about
    long process = 0;        // the holder's process id; 0 for an open file description lock
    bool read_lock = false;  // a reader's shared lock rather than a writer's
};
// "process 1234 (a read lock)", "an open file description lock (a write lock)", ...
std::string describe_lock_holder(const LockHolder &holder);

class Append;

// A base held under the JAM lock, from MessageBase::open_for_writing until it is destroyed:
// several messages can be appended under one lock, as a delivery of waiting messages does.
class BaseWriter {
public:
    BaseWriter();
    ~BaseWriter();
    BaseWriter(const BaseWriter &) = delete;
    BaseWriter &operator=(const BaseWriter &) = delete;

    // Appends one message; number receives its number. Names and subject longer than 100
    // bytes are cut to 100. delivery (at most 64 bytes) names what the message is delivered
    // from, such as an outbox file: it stays in the post record, and the record is not
    // cleared, until finish_delivery, so that a writer killed between the append and the
    // removal of what it delivered is known to have stored it (delivered_before).
    Status append(const NewMessage &message, uint32_t &number, std::string_view delivery = {});
    // Clears the post record left by an append with a delivery name.
    Status finish_delivery();

    // Set by open_for_writing: the delivery name of a post that an earlier writer was cut
    // off in after its message was stored (its source is to be removed, not delivered
    // again); empty when there was none.
    const std::string &delivered_before() const { return delivered_before_; }
    // Set when open_for_writing failed because the lock stayed taken.
    bool locked_out() const { return locked_out_; }
    const LockHolder &lock_holder() const { return lock_holder_; }

private:
    friend class MessageBase;
    std::unique_ptr<Append> append_;
    std::string delivered_before_;
    bool locked_out_ = false;
    LockHolder lock_holder_;
};

class MessageBase {
public:
    explicit MessageBase(std::string base_path);   // path without extension

    // Appends one message; creates the base (all four files) on the first post; number
    // receives the new message's number. repairs receives one line per repair made.
    // Names and subject longer than 100 bytes are cut to 100. Fails, writing nothing, when
    // the lock cannot be had within the lock timeout or the files are not a JAM base.
    Status post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs);

    // Takes the JAM lock (creating the base if it does not exist) and repairs what an
    // interrupted post left; writer then holds the base until it is destroyed. repairs
    // receives one line per repair. When the lock stays taken past the lock timeout it
    // fails, writing nothing, with writer.locked_out() set and the holder in it.
    // writer must not outlive this MessageBase.
    Status open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs);

    // Reads message `number`. A deleted message (MSG_DELETED, or an index record JAM
    // tools blank on delete) is returned with deleted set; a blanked one carries only its
    // number. Damaged files give a failure naming the file and the message.
    Status read(uint32_t number, StoredMessage &message) const;
    // Every message in number order, deleted ones included (flagged).
    Status read_all(std::vector<StoredMessage> &messages) const;
    Status read_header(BaseHeader &header) const;
    // Every message that can be read, in number order, deleted ones included (flagged); a
    // message whose header or text is damaged is left out and named in problems. Fails only
    // when the base itself cannot be opened (a file missing, no base header). wanted, when
    // given, sees each message once its header is read (its text still empty): the messages
    // it declines are left out, their texts neither read nor checked.
    Status read_each(std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                     const std::function<bool(const StoredMessage &)> &wanted = {}) const;

    // Keeps a caller's reading of a message (see ReadingMark) under the JAM lock: the
    // caller's .jlr record written in place (or a freed one reused, or one added), and the
    // read mark written into the message's header in place, with ModCounter + 1; nothing
    // else in the base is written. A missing .jlr is made. Fails, writing nothing more, when
    // the lock cannot be had or the message's header is not where the index says.
    Status record_reading(const ReadingMark &mark, ReadingChange &change) const;
    // The same, without the lock and without writing: what record_reading would change now.
    Status plan_reading(const ReadingMark &mark, ReadingChange &change) const;

    const std::string &path() const { return base_path_; }

    // How long post keeps trying for the lock another process holds (30 s unless changed).
    void set_lock_timeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

    // Fault-injection seam for tests: called after each write of a post has returned,
    // before the next one starts. Empty by default.
    void set_after_write(std::function<void(AppendWrite)> hook) { after_write_ = std::move(hook); }

private:
    Status open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs,
                            std::time_t creation_time);
    Status reading(const ReadingMark &mark, ReadingChange &change, bool write) const;

    std::string base_path_;
    std::chrono::milliseconds lock_timeout_{std::chrono::seconds(30)};
    std::function<void(AppendWrite)> after_write_;
};

// The JAM text of a message: each line with one trailing line end removed (LF, or the CR LF
// of a file saved on DOS), any other line end made CR, then ended by CR. {"Line one\n", "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE"} gives
// "Line one\r\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE\r"; an empty line gives "\r".
std::string jam_text_from_lines(const std::vector<std::string> &lines);

} // namespace pexhost
