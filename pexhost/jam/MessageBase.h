// The host's JAM message base: posting a message into an area and reading messages back.
// A base is four files sharing one path (.jhr headers, .jdt texts, .jdx index, .jlr
// last-read); post appends under the JAM lock and first repairs what an interrupted post
// left behind, so a writer killed at any moment never costs a message that was reported
// stored, nor the next post.
#pragma once

#include "pexhost/common/Status.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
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
    uint32_t attribute = 0, date_written = 0;
    bool deleted = false;
};

// The counters of the 1024-byte base header. Dates are local-time seconds (see
// jam_local_time in JamFormat.h).
struct BaseHeader {
    uint32_t date_created, mod_counter, active_messages, password_crc, base_message_number;
};

// The writes of one post, in their order; the after-write hook receives each as it finishes.
// base_created happens only when the post creates the base.
enum class AppendWrite { base_created, text, message_header, index_record, base_header };

class MessageBase {
public:
    explicit MessageBase(std::string base_path);   // path without extension

    // Appends one message; creates the base (all four files) on the first post; number
    // receives the new message's number. repairs receives one line per repair made.
    // Names and subject longer than 100 bytes are cut to 100. Fails, writing nothing, when
    // the lock cannot be had within the lock timeout or the files are not a JAM base.
    Status post(const NewMessage &message, uint32_t &number, std::vector<std::string> &repairs);

    // Reads message `number`. A deleted message (MSG_DELETED, or an index record JAM
    // tools blank on delete) is returned with deleted set; a blanked one carries only its
    // number. Damaged files give a failure naming the file and the message.
    Status read(uint32_t number, StoredMessage &message) const;
    // Every message in number order, deleted ones included (flagged).
    Status read_all(std::vector<StoredMessage> &messages) const;
    Status read_header(BaseHeader &header) const;

    const std::string &path() const { return base_path_; }

    // How long post keeps trying for the lock another writer holds (30 s unless changed).
    void set_lock_timeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

    // Fault-injection seam for tests: called after each write of a post has returned,
    // before the next one starts. Empty by default.
    void set_after_write(std::function<void(AppendWrite)> hook) { after_write_ = std::move(hook); }

private:
    std::string base_path_;
    std::chrono::milliseconds lock_timeout_{std::chrono::seconds(30)};
    std::function<void(AppendWrite)> after_write_;
};

// The JAM text of a message: each line with one trailing line end removed (LF, or the CR LF
// of a file saved on DOS), any other line end made CR, then ended by CR. {"Line one\n", "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE"} gives
// "Line one\r\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE\r"; an empty line gives "\r".
std::string jam_text_from_lines(const std::vector<std::string> &lines);

} // namespace pexhost
