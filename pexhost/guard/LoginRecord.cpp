// The shared login record in SQLite, in WAL mode so that the listener's reads never wait
// for a node's write. Each failure is a row (address, name key, moment): counting them in
// the window is one indexed query, and taking back a matched check deletes its own row only.
// Rows older than the window are deleted by the next claim, so the file stays small.
#include "pexhost/guard/LoginRecord.h"

#include "pexhost/common/SqliteStatement.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstring>

namespace pexhost {

using sqlite::Statement;
using sqlite::Transaction;
namespace {

// Keeps login failures, bans, known addresses and registrations in one SQLite file, and decides
// from them whether a login may go on. The order of calls matters: claim writes a failure row
// before the login is checked and hands the row's number back in the attempt. Then matched deletes
// that row and remembers the name with its address, take_back just deletes it, and failed leaves
// it standing and turns too many into a ban. The registration methods use a table of their own and
// are independent of that sequence.
constexpr const char *schema_sql = R"(
CREATE TABLE IF NOT EXISTS failures (
    row     INTEGER PRIMARY KEY,
    address BLOB NOT NULL,
    name    BLOB NOT NULL,
    moment  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS failures_by_address ON failures (address, moment);
CREATE INDEX IF NOT EXISTS failures_by_name ON failures (name, moment);
CREATE INDEX IF NOT EXISTS failures_by_moment ON failures (moment);
CREATE TABLE IF NOT EXISTS bans (
    address BLOB PRIMARY KEY,
    until   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS known (
    name    BLOB NOT NULL,
    address BLOB NOT NULL,
    moment  INTEGER NOT NULL,
    PRIMARY KEY (name, address)
);
CREATE TABLE IF NOT EXISTS registrations (
    row     INTEGER PRIMARY KEY,
    address BLOB NOT NULL,
    moment  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS registrations_by_address ON registrations (address, moment);
)";

// The failures of the address since `since` and the latest of them.
bool count_address_failures(sqlite3 *database, std::string_view address, Moment since, int &count, Moment &latest) {
    // An aggregate without GROUP BY gives one row even when nothing matches, so any result but
    // SQLITE_ROW is an error. max() is NULL over no rows, and coalesce makes the latest moment 0
    // then.
    Statement select(database, "SELECT count(*), coalesce(max(moment), 0) FROM failures "
                               "WHERE address = ? AND moment >= ?");
    if (!select.prepared())
        return false;
    select.bind_bytes(1, address);
    select.bind_integer(2, since.count());
    if (select.step() != SQLITE_ROW)
        return false;
    count = static_cast<int>(select.integer(0));
    latest = Moment(select.integer(1));
    return true;
}

// The addresses other than `address` that failed on the name since `since`, and the
// latest of their failures.
bool count_name_failures(sqlite3 *database, std::string_view name, std::string_view address, Moment since, int &count,
                         Moment &latest) {
    // Counts addresses, not tries: three failures from one other address and one from a second
    // make 2. The caller's own address is left out here because count_address_failures covers it.
    // The latest moment is taken over all the matching rows.
    Statement select(database, "SELECT count(DISTINCT address), coalesce(max(moment), 0) FROM failures "
                               "WHERE name = ? AND address != ? AND moment >= ?");
    if (!select.prepared())
        return false;
    select.bind_bytes(1, name);
    select.bind_bytes(2, address);
    select.bind_integer(3, since.count());
    if (select.step() != SQLITE_ROW)
        return false;
    count = static_cast<int>(select.integer(0));
    latest = Moment(select.integer(1));
    return true;
}

// Adds the row and gives its number, by which take_back finds it again. row is left alone when the
// insert fails.
bool add_failure(sqlite3 *database, std::string_view address, std::string_view name, Moment now, int64_t &row) {
    Statement insert(database, "INSERT INTO failures (address, name, moment) VALUES (?, ?, ?)");
    if (!insert.prepared())
        return false;
    insert.bind_bytes(1, address);
    insert.bind_bytes(2, name);
    insert.bind_integer(3, now.count());
    if (insert.step() != SQLITE_DONE)
        return false;
    // SQLite keeps this number per connection, so inserts by other processes don't change it, but
    // another insert on this connection would. It has to be read straight after the step.
    row = sqlite3_last_insert_rowid(database);
    return true;
}

// Whether the name logged in from the address since `since`.
bool is_known(sqlite3 *database, std::string_view name, std::string_view address, Moment since, bool &known) {
    Statement select(database, "SELECT 1 FROM known WHERE name = ? AND address = ? AND moment >= ?");
    if (!select.prepared())
        return false;
    select.bind_bytes(1, name);
    select.bind_bytes(2, address);
    select.bind_integer(3, since.count());
    // SQLITE_DONE means that no such pair is remembered, which is an answer and not a failure:
    // known is false and the function returns true. Other results return false, and the caller
    // must not use known then.
    const int result = select.step();
    known = result == SQLITE_ROW;
    return result == SQLITE_ROW || result == SQLITE_DONE;
}

// Gives the moment the address's ban ends, or 0 when it has no row. The row of a ban that has run
// out is found too, so the caller has to compare until with now.
bool ban_end(sqlite3 *database, std::string_view address, Moment &until) {
    Statement select(database, "SELECT until FROM bans WHERE address = ?");
    if (!select.prepared())
        return false;
    select.bind_bytes(1, address);
    const int result = select.step();
    until = Moment(result == SQLITE_ROW ? select.integer(0) : 0);
    return result == SQLITE_ROW || result == SQLITE_DONE;
}

} // namespace

// The record owns the connection from its constructor on. sqlite3_close refuses to close while a
// statement is unfinalised, so statements must be gone before the record is.
LoginRecord::~LoginRecord() { sqlite3_close(database_); }

// Builds the message from the connection's latest error, so it has to be called before anything
// else is run on database_. In a return statement that holds: the Status is made before the local
// statements and the transaction are destroyed.
Status LoginRecord::failure(const std::string &what) const {
    // A record in memory has no file name (null or empty), so its messages start with what failed.
    const char *file = sqlite3_db_filename(database_, "main");
    const std::string where = file != nullptr && *file != '\0' ? std::string(file) + ": " : std::string();
    return Status::failure(where + what + ": " + sqlite3_errmsg(database_));
}

Status LoginRecord::open(const std::string &path, std::chrono::milliseconds busy_wait,
                         std::unique_ptr<LoginRecord> &record) {
    record.reset();
    // Created for its owner only: it holds the callers' addresses.
    if (const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); created >= 0)
        ::close(created);
    sqlite3 *database = nullptr;
    // Without SQLITE_OPEN_CREATE, SQLite doesn't make a missing file itself with wider
    // permissions. A file just created above is empty, which SQLite takes as an empty database,
    // and prepare gives it the schema.
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still return a handle, which holds the reason and must be closed. The
        // reason is copied first, because closing frees its text. The handle is null when SQLite
        // had no memory for it, and closing null does nothing.
        const std::string reason = database != nullptr ? sqlite3_errmsg(database) : "out of memory";
        sqlite3_close(database);
        return Status::failure(path + ": cannot open the record of failed logins: " + reason);
    }
    return prepare(database, busy_wait, record);
}

// Makes a record that lasts as long as its connection. The busy wait is 0 because no other
// connection can reach this database and hold a lock on it.
Status LoginRecord::open_in_memory(std::unique_ptr<LoginRecord> &record) {
    record.reset();
    sqlite3 *database = nullptr;
    if (sqlite3_open_v2(":memory:", &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        const std::string reason = database != nullptr ? sqlite3_errmsg(database) : "out of memory";
        sqlite3_close(database);
        return Status::failure("cannot make a record of failed logins in memory: " + reason);
    }
    return prepare(database, std::chrono::milliseconds(0), record);
}

// Takes over the connection in either case: on success it passes to record, on failure opening
// closes it. The statement below is declared after opening and so is destroyed before it, as
// sqlite3_close needs.
Status LoginRecord::prepare(sqlite3 *database, std::chrono::milliseconds busy_wait, std::unique_ptr<LoginRecord> &record) {
    std::unique_ptr<LoginRecord> opening(new LoginRecord(database));
    // Set before the first statement, so that reading the schema and creating it also wait for
    // another process's lock instead of failing at once.
    sqlite3_busy_timeout(database, static_cast<int>(busy_wait.count()));
    // Each check's count and its taking back are a write that every other login waits
    // for: no disk sync per commit (the WAL reaches the disk at each copy into the base),
    // or a few hundred callers at once queue behind the disk and time out. A killed
    // process loses nothing; a power cut may forget the last counts.
    if (sqlite3_exec(database, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return opening->failure("cannot open the record of failed logins");
    // The schema is made once; a record that has it is only read here, so that the
    // listener's opening never writes.
    Statement known(database, "SELECT 1 FROM sqlite_master WHERE name = 'registrations'");
    // A statement that could not be prepared counts as an error, so an unreadable file is reported
    // below and is not taken for one without a schema.
    const int found = known.prepared() ? known.step() : SQLITE_ERROR;
    // registrations is the last table in schema_sql, so finding it means that the other tables
    // were made. A creation that stopped before it is run again, and IF NOT EXISTS passes over
    // what is there. A table added to the schema later would not reach a file that already has
    // registrations.
    if (found == SQLITE_DONE) {
        if (sqlite3_exec(database, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(database, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return opening->failure("cannot create the record of failed logins");
    } else if (found != SQLITE_ROW) {
        return opening->failure("cannot read the record of failed logins");
    }
    record = std::move(opening);
    return Status::success();
}

// Decides on a login and, when it may be checked, counts it as failed beforehand, so that logins
// running at the same time see each other's tries. decision is already set when the insert or the
// commit fails, so it counts only if the Status is a success.
Status LoginRecord::claim(std::string_view address, std::string_view name, Moment now, const LoginSettings &settings,
                          ThrottleDecision &decision, LoginAttempt &attempt) {
    attempt = {};
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot count a login");
    // With now at 10000 s and a window of 900 s, since is 9100 s. A failure at exactly 9100 s is
    // kept by the deletion (moment < since) and counted by the queries (moment >= since); the two
    // comparisons must stay opposites.
    const Moment since = now - std::chrono::seconds(settings.failure_window_seconds);
    {
        Statement forget(database_, "DELETE FROM failures WHERE moment < ?");
        if (!forget.prepared())
            return failure("cannot count a login");
        forget.bind_integer(1, since.count());
        if (forget.step() != SQLITE_DONE)
            return failure("cannot count a login");
    }
    FailureHistory history;
    if (!count_address_failures(database_, address, since, history.address_failures, history.address_latest) ||
        !count_name_failures(database_, name, address, since, history.name_failures, history.name_latest) ||
        !ban_end(database_, address, history.banned_until))
        return failure("cannot count a login");
    bool known = false;
    // With known_address_days at 0 or less the lookup is skipped and no address is treated as
    // known.
    if (settings.known_address_days > 0 &&
        !is_known(database_, name, address, now - std::chrono::hours(24) * settings.known_address_days, known))
        return failure("cannot count a login");
    // Failures elsewhere don't hold up a caller at an address the name has logged in from: if five
    // other addresses failed on the name, the count goes from 5 to 0. The failures of the caller's
    // own address and its ban still count.
    if (known)
        history.name_failures = 0;
    decision = decide(settings, history, now);
    // A refused login adds no row, so trying again while refused doesn't raise the count. Nothing
    // is committed on this path, the deletion of old rows included.
    if (decision.verdict != Verdict::Check)
        return Status::success();
    if (!add_failure(database_, address, name, now, attempt.row) || !transaction.commit()) {
        // attempt.row may already hold the number of a row that was not committed, so it is
        // cleared and the caller has nothing to take back.
        attempt = {};
        return failure("cannot count a login");
    }
    return Status::success();
}

// Begins no transaction: inside matched it belongs to that one, and called alone its single
// statement commits by itself. A row that is already gone, say spent by a ban, is no error, since
// a DELETE that finds nothing also ends in SQLITE_DONE.
Status LoginRecord::take_back(const LoginAttempt &attempt) {
    Statement erase(database_, "DELETE FROM failures WHERE row = ?");
    if (!erase.prepared())
        return failure("cannot take back a login's count");
    erase.bind_integer(1, attempt.row);
    if (erase.step() != SQLITE_DONE)
        return failure("cannot take back a login's count");
    return Status::success();
}

// Takes the count back and remembers the address in one transaction, so neither is committed
// without the other.
Status LoginRecord::matched(const LoginAttempt &attempt, std::string_view address, std::string_view name, Moment now) {
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot take back a login's count");
    if (Status taken = take_back(attempt); !taken)
        return taken;
    Statement forget(database_, "DELETE FROM known WHERE moment < ?");
    // (name, address) is the primary key, so a repeated login replaces the pair's row and renews
    // its moment; known_address_days therefore runs from the latest login, not the first.
    Statement know(database_, "INSERT OR REPLACE INTO known (name, address, moment) VALUES (?, ?, ?)");
    if (!forget.prepared() || !know.prepared())
        return failure("cannot remember a login's address");
    // Pairs unused for 3650 days are dropped, whatever known_address_days says; a longer setting
    // can't bring them back.
    forget.bind_integer(1, (now - std::chrono::hours(24) * 3650).count());
    if (forget.step() != SQLITE_DONE)
        return failure("cannot remember a login's address");
    know.bind_bytes(1, name);
    know.bind_bytes(2, address);
    know.bind_integer(3, now.count());
    if (know.step() != SQLITE_DONE || !transaction.commit())
        return failure("cannot remember a login's address");
    return Status::success();
}

// Adds no failure itself: the row that claim wrote is already in the count. banned becomes true
// only after the commit, and below the limit the method succeeds with banned false and nothing
// written.
Status LoginRecord::failed(std::string_view address, Moment now, const LoginSettings &settings, bool &banned) {
    banned = false;
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot ban an address");
    int failures = 0;
    Moment latest{0};
    if (!count_address_failures(database_, address, now - std::chrono::seconds(settings.failure_window_seconds),
                                failures, latest))
        return failure("cannot ban an address");
    if (!reaches_ban(settings, failures))
        return Status::success();
    Statement ban(database_, "INSERT OR REPLACE INTO bans (address, until) VALUES (?, ?)");
    if (!ban.prepared())
        return failure("cannot ban an address");
    ban.bind_bytes(1, address);
    // With now at 10000 s and ban_seconds at 3600, the ban ends at 13600 s. An address that
    // already has a row gets the new end in its place.
    ban.bind_integer(2, (now + std::chrono::seconds(settings.ban_seconds)).count());
    // The failures that led to the ban are spent: after it the address starts again (the
    // names it failed on forget it too).
    Statement spend(database_, "DELETE FROM failures WHERE address = ?");
    if (!spend.prepared())
        return failure("cannot ban an address");
    spend.bind_bytes(1, address);
    // The ban and the spending of its failures are committed together. Were the failures left in
    // place, the address could reach the limit again with its first failure after the ban.
    if (ban.step() != SQLITE_DONE || spend.step() != SQLITE_DONE || !transaction.commit())
        return failure("cannot ban an address");
    banned = true;
    return Status::success();
}

// banned is also false when the read fails, so the Status has to be looked at before the answer is
// used.
Status LoginRecord::is_banned(std::string_view address, Moment now, bool &banned) const {
    banned = false;
    Moment until{0};
    if (!ban_end(database_, address, until))
        return failure("cannot read the bans");
    banned = ban_holds(until, now);
    return Status::success();
}

// Lists the bans still running, by address. One that ends exactly at now is left out, as are older
// rows, which stay in the table until a new ban replaces them.
Status LoginRecord::bans(Moment now, std::map<std::string, Moment> &until) const {
    until.clear();
    Statement select(database_, "SELECT address, until FROM bans WHERE until > ?");
    if (!select.prepared())
        return failure("cannot read the bans");
    select.bind_integer(1, now.count());
    int result = SQLITE_ROW;
    while ((result = select.step()) == SQLITE_ROW)
        until[select.bytes(0)] = Moment(select.integer(1));
    // The loop ends on an error as well as on the last row. A list cut short would show banned
    // addresses as free, so it is emptied and the failure reported.
    if (result != SQLITE_DONE) {
        until.clear();
        return failure("cannot read the bans");
    }
    return Status::success();
}

// Only reads. The hour slides with now: at 10000 s, registrations from 6400 s on count, that
// moment included.
Status LoginRecord::registrations_in_last_hour(std::string_view address, Moment now, int &count) const {
    count = 0;
    Statement select(database_, "SELECT count(*) FROM registrations WHERE address = ? AND moment >= ?");
    if (!select.prepared())
        return failure("cannot count registrations");
    select.bind_bytes(1, address);
    select.bind_integer(2, (now - std::chrono::hours(1)).count());
    if (select.step() != SQLITE_ROW)
        return failure("cannot count registrations");
    count = static_cast<int>(select.integer(0));
    return Status::success();
}

// Also deletes the registrations of all addresses that are over an hour old. The bound matches the
// one in registrations_in_last_hour, so a row that still counts is not deleted; a longer period
// there needs the same change here.
Status LoginRecord::add_registration(std::string_view address, Moment now) {
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot count a registration");
    Statement forget(database_, "DELETE FROM registrations WHERE moment < ?");
    Statement insert(database_, "INSERT INTO registrations (address, moment) VALUES (?, ?)");
    if (!forget.prepared() || !insert.prepared())
        return failure("cannot count a registration");
    forget.bind_integer(1, (now - std::chrono::hours(1)).count());
    insert.bind_bytes(1, address);
    insert.bind_integer(2, now.count());
    if (forget.step() != SQLITE_DONE || insert.step() != SQLITE_DONE || !transaction.commit())
        return failure("cannot count a registration");
    return Status::success();
}

} // namespace pexhost
