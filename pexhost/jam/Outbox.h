// The outbox: messages that could not be posted because their base stayed locked, kept in
// a folder of the system directory until a later writer can deliver them. Each message is
// one whole file (written under a temporary name, synced, renamed into place), so a writer
// killed at any moment leaves a message either waiting whole or not there at all; delivery
// goes through the base's post record (see BaseWriter), so each is stored exactly once.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/jam/BaseAppender.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// A message waiting in the outbox.
struct WaitingMessage {
    std::string name;   // its file name in the outbox; they sort in the order they came
    int area = 0;       // the area it was posted in
    std::string base;   // the base path as pexhost.ini gives it (relative or absolute)
    NewMessage message; // when is set: the moment of the post, not of the delivery
};

// The file's bytes: a first line "pexhost outbox 1", then "key length" lines each followed
// by that many bytes and a line end, then "end". Values are bytes as the module gave them.
// A reply has "reply" (the number it replies to) after "when", and a message that gets a
// MSGID "msgid 1" after that; a message without them has neither line.
std::string encode_waiting_message(const WaitingMessage &waiting);
// Fails on anything but a whole file of that form; name is left as it was.
Status decode_waiting_message(std::string_view bytes, WaitingMessage &waiting);

// The steps of adding a file, and the removal of a delivered one, for the crash tests' seam.
enum class OutboxWrite { temporary_written, temporary_synced, renamed, folder_synced, removed };

class Outbox {
public:
    explicit Outbox(std::string folder); // created (mode 0700) when the first message goes in

    // Adds the message as a file of its own and sets waiting.name. The file is synced and
    // so is the folder, so that a message the caller was told is waiting outlives a crash.
    Status add(WaitingMessage &waiting);
    // Every waiting message in order, or only those for base when it is not empty. A file
    // that does not read as a message is left alone and named in problems. No folder: none.
    Status list(std::vector<WaitingMessage> &waiting, std::vector<std::string> &problems,
                std::string_view base = {}) const;
    // Removes a delivered message; one already gone is no failure.
    Status remove(const std::string &name) const;
    // Makes the folder, mode 0700, when it is missing.
    Status make_folder() const;
    // Whether the last list() found no folder at all.
    bool folder_missing() const { return folder_missing_; }
    // True when the folder is unchanged (same modification time, one stat) since a list()
    // of this object found no message in it: nothing can have come in since. A list() too
    // close to the folder's last change to be sure of that remembers nothing.
    bool unchanged_since_empty() const;

    const std::string &folder() const { return folder_; }
    void set_after_write(std::function<void(OutboxWrite)> hook) { after_write_ = std::move(hook); }

private:
    std::string folder_;
    std::function<void(OutboxWrite)> after_write_;
    mutable bool seen_empty_ = false;
    mutable bool folder_missing_ = false;
    mutable long long empty_since_ = 0; // the folder's modification time then, in ns
};

// What a delivery did, one line each, for the log.
struct DeliveryReport {
    std::vector<std::string> delivered; // "message N (from ... to ..., waiting since ...) delivered from the outbox"
    std::vector<std::string> problems;
};

// Under writer's lock: removes the outbox file of a delivery that an earlier writer stored
// and was cut off before removing (writer.delivered_before()), then delivers every message
// waiting for base, in order, each removed once stored (looking into the folder only when
// outbox.unchanged_since_empty() cannot say there is nothing). Stops at the first failure, which
// it returns; what is left waits for the next writer.
Status deliver_waiting(BaseWriter &writer, const Outbox &outbox, std::string_view base, DeliveryReport &report);

} // namespace pexhost
