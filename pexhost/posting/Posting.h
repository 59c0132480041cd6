// Posting a message into an area of pexhost.ini, the one path every writer of the host takes:
// the base is taken under its lock, what waits in the outbox for it goes in first, and a
// message whose base stays locked past LockWait waits in the outbox itself. What happened
// comes back as a value with its lines for the log; nothing here writes the log.
#pragma once

#include "pexhost/config/HostConfig.h"
#include "pexhost/jam/Messages.h"
#include "pexhost/jam/Outbox.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// What became of one post.
struct PostOutcome {
    enum class Result {
        posted,  // stored in the base as number
        waiting, // the base stayed locked (or what waited before it could not go in): in the outbox as outbox_name
        refused  // neither: not stored, not waiting (see error)
    };
    Result result = Result::refused;
    uint32_t number = 0;     // posted: the message's number in its base
    std::string outbox_name; // waiting: its file name in the outbox
    // Every line for the log, in order (repairs, deliveries of waiting messages, the post
    // itself); the caller writes them once the base is unlocked again.
    std::vector<std::string> log_lines;
    // posted: the line of log_lines that says a reply went in outside any thread, its
    // original gone; empty when it went into its thread or was no reply.
    std::string reply_note;
    // A failure of the base or the outbox, for standard error; empty when there was none.
    std::string error;
};

// Posts message in area, a number of config's areas, through the base pexhost.ini gives it
// (relative to system_directory, which ends in '/'), waiting LockWait for the base's lock.
// outbox is the system directory's (outbox_folder). A message with when 0 that goes into
// the outbox is given the moment of the post.
PostOutcome post_message(const std::string &system_directory, const HostConfig &config, Outbox &outbox, int16_t area,
                         const NewMessage &message);

// The outbox of a system directory (its OUTBOX folder), where a message waits whose base
// stayed locked longer than LockWait.
std::string outbox_folder(const std::string &system_directory);

// Delivers every message waiting in outbox (the system directory's) into its base, in
// order, as a start of pexhost on the directory does, and makes the folder if it is
// missing. A base still locked is waited for briefly only: its messages then wait for its
// next post. Each delivery and problem is one line for log.
void deliver_outbox(const std::string &system_directory, const HostConfig &config, Outbox &outbox,
                    const std::function<void(std::string_view)> &log);

} // namespace pexhost
