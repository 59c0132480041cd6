// One open connection to the user base, shared by the tables that live in it (the users,
// their SSH keys, the history of refusals): the one owner of the SQLite handle and of the
// statements prepared on it, and the one place that turns SQLite's errors into messages.
// Not to be shared between threads or across a fork.
#pragma once

#include "pexhost/common/SqliteStatement.h"
#include "pexhost/common/Status.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct sqlite3;

namespace pexhost {

class UserBaseConnection {
public:
    // Takes the open handle over: a busy handler that waits for other nodes, and a count of
    // the write-ahead log's pages that copies the log into the base when the connection
    // closes, if it was left long.
    UserBaseConnection(std::string path, sqlite3 *database);
    ~UserBaseConnection();
    UserBaseConnection(const UserBaseConnection &) = delete;
    UserBaseConnection &operator=(const UserBaseConnection &) = delete;

    sqlite3 *handle() const { return database_; }
    // Runs when a statement starts to wait for another connection's lock, before the wait
    // (which is as long as ever): what must not wait with it goes out first. Empty: nothing.
    void set_before_wait(std::function<void()> before_wait) { wait_.before_wait = std::move(before_wait); }
    // What the busy handler keeps between its calls.
    struct Wait {
        int64_t waited_microseconds = 0; // in the wait for a lock now going on
        std::function<void()> before_wait;
    };
    const std::string &path() const { return path_; }

    // The statement of that SQL, prepared the first time it is asked for on this connection
    // and kept (reset after each use by the caller); see prepared() for whether it could be.
    sqlite::Statement &prepared(const std::string &sql);

    // "path: what: SQLite's error", with the system's reason when there is one (a full disk,
    // a read-only directory) and, when the busy timeout ran out, who holds the base.
    Status failure(const std::string &what) const;

private:
    std::string path_;
    sqlite3 *database_;
    std::map<std::string, std::unique_ptr<sqlite::Statement>> statements_;
    int log_pages_ = 0; // the write-ahead log's length after the last commit
    Wait wait_;
};

} // namespace pexhost
