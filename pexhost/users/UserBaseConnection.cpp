// The user base's connection: its busy handler, its count of the write-ahead log, its
// statements and its messages. Writers hold the write lock for well under a millisecond, so
// a waiting node polls often and briefly instead of sleeping on past the lock's release.
#include "pexhost/users/UserBaseConnection.h"

#include "pexhost/common/FileLock.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pexhost {

namespace {

constexpr int busy_timeout_milliseconds = 10000;
// A connection that leaves the write-ahead log at least this many pages long copies it into
// the base when it closes (a session's write-back adds about one page).
constexpr int checkpoint_pages = 100;

// Waits for a lock another connection holds, as SQLite's busy handler. A write-back holds the
// write lock for well under a millisecond, so the first waits are short (0.1 ms, doubling)
// and none is longer than 2 ms: the waiter takes the lock soon after it is free instead of
// sleeping on past it. After the busy timeout in all, the statement fails with SQLITE_BUSY.
int wait_for_lock(void *wait, int attempt) {
    auto &[waited, before_wait] = *static_cast<UserBaseConnection::Wait *>(wait);
    if (attempt == 0) {
        waited = 0;
        try {
            if (before_wait)
                before_wait();
        } catch (...) {
            // Nothing may unwind through SQLite; the wait goes on as ever.
        }
    }
    if (waited >= int64_t{busy_timeout_milliseconds} * 1000)
        return 0;
    const int64_t delay = std::min<int64_t>(int64_t{100} << std::min(attempt, 5), 2000);
    const timespec pause{0, static_cast<long>(delay * 1000)};
    nanosleep(&pause, nullptr);
    waited += delay;
    return 1;
}

} // namespace

UserBaseConnection::UserBaseConnection(std::string path, sqlite3 *database)
    : path_(std::move(path)), database_(database) {
    sqlite3_busy_handler(database_, wait_for_lock, &wait_);
    // Replaces SQLite's checkpoint after a commit: the pages are counted here and copied
    // into the base when the connection closes, outside any caller's drop.
    sqlite3_wal_hook(
        database_,
        [](void *pages, sqlite3 *, const char *, int log_pages) {
            *static_cast<int *>(pages) = log_pages;
            return SQLITE_OK;
        },
        &log_pages_);
}

UserBaseConnection::~UserBaseConnection() {
    if (log_pages_ >= checkpoint_pages)
        sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    statements_.clear(); // the statements go before the connection
    sqlite3_close(database_);
}

sqlite::Statement &UserBaseConnection::prepared(const std::string &sql) {
    std::unique_ptr<sqlite::Statement> &slot = statements_[sql];
    if (!slot)
        slot = std::make_unique<sqlite::Statement>(database_, sql.c_str());
    return *slot;
}

Status UserBaseConnection::failure(const std::string &what) const {
    // SQLite's own words ("disk I/O error") say little of a full disk or a read-only
    // directory: the system's reason goes with them when there is one.
    std::string message = path_ + ": " + what + ": " + sqlite3_errmsg(database_);
    if (const int system_error = sqlite3_system_errno(database_); system_error != 0)
        message += std::string(" (") + std::strerror(system_error) + ")";
    else if ((sqlite3_errcode(database_) & 0xFF) == SQLITE_FULL)
        // SQLite keeps no system error for a write that found the disk full (and no page
        // limit is set here, its only other cause).
        message += std::string(" (") + std::strerror(ENOSPC) + ")";
    // The busy timeout ran out: say who held the base (its WAL index, or the file itself).
    if ((sqlite3_errcode(database_) & 0xFF) == SQLITE_BUSY) {
        std::string holder = describe_lock_holder(path_ + "-shm");
        if (holder.empty() || holder == "an unknown process")
            holder = describe_lock_holder(path_);
        if (!holder.empty())
            message += " (held by " + holder + ")";
    }
    return Status::failure(message);
}

} // namespace pexhost
