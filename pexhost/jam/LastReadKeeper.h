// Keeping a caller's reading in a JAM base: the caller's .jlr record moved to the message
// read, and a private message to the caller marked MSG_READ with its DateReceived. Both are
// written in place under the JAM lock; nothing else in the base changes.
#pragma once

#include "pexhost/common/Status.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace pexhost {

// A caller's reading of one message, as it is kept in the base: the caller's last-read
// record (user_crc: jam_crc of the name; user_id: the user's number) moves to the message,
// and a private message to the caller gets MSG_READ and DateReceived in its header.
struct ReadingMark {
    uint32_t user_crc = 0, user_id = 0;
    uint32_t number = 0;
    bool mark_read = false; // set MSG_READ and DateReceived, unless MSG_READ is set already
    std::time_t when = 0;   // DateReceived; 0: now
};

// What a reading changed, or (for a plan) would change.
struct ReadingChange {
    bool last_read_created = false; // the .jlr was missing (and is made with this record)
    bool record_kept = false;       // false: the .jlr had no place for the record (problems says why)
    bool record_found = false;      // the reader had a record, now updated in place
    bool record_reused = false;     // a freed record was taken
    uint64_t record_offset = 0;
    uint32_t last_read_before = 0, high_read_before = 0, last_read_after = 0, high_read_after = 0;
    bool header_marked = false; // MSG_READ and DateReceived were (would be) written
    uint32_t date_received = 0;
    std::vector<std::string> problems; // damage met on the way, one line each
};

class LastReadKeeper {
public:
    explicit LastReadKeeper(std::string base_path); // path without extension

    // Keeps a caller's reading of a message (see ReadingMark) under the JAM lock: the
    // caller's .jlr record written in place (or a freed one reused, or one added), and the
    // read mark written into the message's header in place, with ModCounter + 1; nothing
    // else in the base is written. A missing .jlr is made. Fails, writing nothing more, when
    // the lock cannot be had or the message's header is not where the index says.
    Status record_reading(const ReadingMark &mark, ReadingChange &change) const;
    // The same, without the lock and without writing: what record_reading would change now.
    Status plan_reading(const ReadingMark &mark, ReadingChange &change) const;

    const std::string &path() const { return base_path_; }

    // How long record_reading keeps trying for the lock another process holds (30 s unless
    // changed).
    void set_lock_timeout(std::chrono::milliseconds timeout) { lock_timeout_ = timeout; }

private:
    Status reading(const ReadingMark &mark, ReadingChange &change, bool write) const;

    std::string base_path_;
    std::chrono::milliseconds lock_timeout_{std::chrono::seconds(30)};
};

} // namespace pexhost
