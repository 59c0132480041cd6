// The record of failed logins and registrations that every node and the listener share:
// a small SQLite database of its own in the system directory (logins.db, readable by its
// owner only). The nodes are separate processes and any of them may be killed at any
// moment, so the record is kept where each change is one transaction: a node that dies
// half-way leaves the record as it was or as it became. A password check is counted as a
// failure before it runs and taken back when it matches, so a node that dies during the
// check (or a caller who hangs up to escape the count) still counts, and parallel
// connections of one address each find the failures of the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pexhost/common/Status.h"
#include "pexhost/config/LoginSettings.h"
#include "pexhost/guard/LoginThrottle.h"

struct sqlite3;

namespace pexhost {

// The record's file in the system directory.
inline constexpr const char *login_record_file = "logins.db";

// A password check counted as a failure until it is known to have matched.
struct LoginAttempt {
    int64_t row = 0;
};

class LoginRecord {
public:
    ~LoginRecord();
    LoginRecord(const LoginRecord &) = delete;
    LoginRecord &operator=(const LoginRecord &) = delete;

    // Opens or creates the record (schema created when absent). busy_wait bounds every wait
    // for another process's write: 0 for the listener, which must never wait.
    static Status open(const std::string &path, std::chrono::milliseconds busy_wait,
                       std::unique_ptr<LoginRecord> &record);
    // The same record held in memory only, shared with nobody and gone with the object:
    // for the login dialogue's tests, which drive its rules with a clock of their own.
    static Status open_in_memory(std::unique_ptr<LoginRecord> &record);

    // Before a password check of name (its name key) from address, in one transaction:
    // forgets failures older than the window, and decides (LoginThrottle.h), without the
    // name's delay when the address is known for the name. When the
    // verdict is Check, the check is counted as a failure of the address on the name and
    // `attempt` names it.
    Status claim(std::string_view address, std::string_view name, Moment now, const LoginSettings &settings,
                 ThrottleDecision &decision, LoginAttempt &attempt);
    // The check never ran: the attempt is no failure.
    Status take_back(const LoginAttempt &attempt);
    // The check matched: the attempt is no failure, and the address is known for the name
    // from now on (KnownAddressDays): the name's delay no longer holds there, so guessing
    // spread over other addresses does not slow the name's owner calling from home.
    Status matched(const LoginAttempt &attempt, std::string_view address, std::string_view name, Moment now);
    // The check did not match: the failure stays, and when the address has now reached
    // BanAfter in the window it is banned for BanTime (banned says so).
    Status failed(std::string_view address, Moment now, const LoginSettings &settings, bool &banned);

    // Whether the address is banned now. With a busy_wait of 0 a record that another
    // process is writing at this moment answers "cannot tell" as a failure.
    Status is_banned(std::string_view address, Moment now, bool &banned) const;

    // Every ban that holds now: address -> its end. What the listener keeps in memory between
    // the changes of the record.
    Status bans(Moment now, std::map<std::string, Moment> &until) const;

    // Registrations of the last hour from the address, and counting one more.
    Status registrations_in_last_hour(std::string_view address, Moment now, int &count) const;
    Status add_registration(std::string_view address, Moment now);

private:
    explicit LoginRecord(sqlite3 *database) : database_(database) {}
    // Sets up a database just opened (its waits, its writes, the schema when absent).
    static Status prepare(sqlite3 *database, std::chrono::milliseconds busy_wait, std::unique_ptr<LoginRecord> &record);
    Status failure(const std::string &what) const;

    sqlite3 *database_;
};

} // namespace pexhost
