// Appending messages to a JAM base: the JAM lock, the repair of what an interrupted post left,
// and the ordered writes of each message. A writer killed at any moment never costs a message
// that was reported stored, nor the next post.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/jam/BaseFile.h"
#include "pexhost/jam/Messages.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// The writes of one post, in their order; the after-write hook receives each as it finishes.
// base_created happens only when the post creates the base; reply_linked only for a reply
// whose original is still there (the original's Reply1st, or its last reply's ReplyNext,
// now naming the reply); post_record is the record of
// the post in progress, post_record_cleared its clearing once the post is whole (for a
// delivery, once the caller has removed what it delivered: BaseWriter::finish_delivery).
enum class AppendWrite {
    base_created,
    post_record,
    text,
    message_header,
    index_record,
    reply_linked,
    base_header,
    post_record_cleared
};

class Append;

// A base held under the JAM lock, from BaseAppender::open_for_writing until it is destroyed:
// several messages can be appended under one lock, as a delivery of waiting messages does.
class BaseWriter {
public:
    BaseWriter();
    ~BaseWriter();
    BaseWriter(const BaseWriter &) = delete;
    BaseWriter &operator=(const BaseWriter &) = delete;

    // Appends one message; number receives its number. Names and subject longer than 100
    // bytes are cut to 100. A message with reply_to names the original in ReplyTo, carries
    // its MSGID as REPLYID (when it has one) and is put at the end of the original's chain of
    // replies, all under this lock; an original that is no longer in the base (deleted, or
    // never there) makes it a message of its own, which reply_note() then says. delivery (at most 64 bytes) names what the message is delivered
    // from, such as an outbox file: it stays in the post record, and the record is not
    // cleared, until finish_delivery, so that a writer killed between the append and the
    // removal of what it delivered is known to have stored it (delivered_before).
    Status append(const NewMessage &message, uint32_t &number, std::string_view delivery = {});
    // Clears the post record left by an append with a delivery name.
    Status finish_delivery();
    // After an append of a reply whose original was not there: why it is not in a thread.
    // Empty otherwise.
    const std::string &reply_note() const { return reply_note_; }

    // Set by open_for_writing: the delivery name of a post that an earlier writer was cut
    // off in after its message was stored (its source is to be removed, not delivered
    // again); empty when there was none.
    const std::string &delivered_before() const { return delivered_before_; }
    // Set when open_for_writing failed because the lock stayed taken.
    bool locked_out() const { return locked_out_; }
    const LockHolder &lock_holder() const { return lock_holder_; }

private:
    friend class BaseAppender;
    std::unique_ptr<Append> append_;
    std::string delivered_before_;
    std::string reply_note_;
    bool locked_out_ = false;
    LockHolder lock_holder_;
};

// The posting side of a base: four files sharing one path (.jhr headers, .jdt texts, .jdx
// index, .jlr last-read) and pexhost's post record beside them (.pxpost, see PostRecord.h).
class BaseAppender {
public:
    explicit BaseAppender(std::string base_path); // path without extension

    // Appends one message; creates the base (all four files) on the first post; number
    // receives the new message's number. repairs receives one line per repair made.
    // Names and subject longer than 100 bytes are cut to 100. Fails, writing nothing, when
    // the lock cannot be had within the lock timeout or the files are not a JAM base.
    Status post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs);

    // Takes the JAM lock (creating the base if it does not exist) and repairs what an
    // interrupted post left; writer then holds the base until it is destroyed. repairs
    // receives one line per repair. When the lock stays taken past the lock timeout it
    // fails, writing nothing, with writer.locked_out() set and the holder in it.
    // writer must not outlive this BaseAppender.
    Status open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs);

    const std::string &path() const { return base_path_; }

    // How long post keeps trying for the lock another process holds (30 s unless changed).
    void set_lock_timeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

    // Fault-injection seam for tests: called after each write of a post has returned,
    // before the next one starts. Empty by default.
    void set_after_write(std::function<void(AppendWrite)> hook) { after_write_ = std::move(hook); }

private:
    Status open_for_writing(BaseWriter &writer, std::vector<std::string> &repairs, std::time_t creation_time);

    std::string base_path_;
    std::chrono::milliseconds lock_timeout_{std::chrono::seconds(30)};
    std::function<void(AppendWrite)> after_write_;
};

// The MSGID a message of the base at base_path (as BaseAppender is given it) gets as number,
// in the form FidoNet's MSGID takes for a system without a network address, "origin serial":
// "pexhost.HHHHHHHH NNNNNNNN", the JAM CRC of the base's path and the message number, each
// eight lower-case hex digits. Unique among the bases of a system, and never reused within
// one, since JAM numbers are not.
std::string message_id_of(const std::string &base_path, uint32_t number);

} // namespace pexhost
