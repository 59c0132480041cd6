// The user base: one SQLite database shared by every node of the system, holding each
// user's fields and password hash. Names are unique by their name key (UserName.h: case,
// runs of blanks and bytes that look like blanks do not count). Texts are CP437 in the
// records handed in and out, and UTF-8 TEXT in the file, so that the sysop's sqlite3 finds
// `name = 'Zoë Nieuw'`; every change is one transaction, so a node that dies
// half-way leaves a user as it was or as it became, never a mix. The users' SSH keys
// (SshKeys.h) and the history of refusals (refusals/RefusalHistory.h) are tables of the same
// base, on the connection opened here; its layouts are UserSchema.h's.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexhost/common/Status.h"
#include "pexhost/users/NameHistory.h"
#include "pexhost/users/UserBaseConnection.h"
#include "pexhost/users/UserRecord.h"

struct sqlite3;

namespace pexhost {

// The fields `set_field` knows, by the names the command line uses: the record's, and the
// date the level expires (expires=YYYY-MM-DD, empty to clear it), which the record a module
// sees does not hold.
bool is_user_field(std::string_view field);
inline constexpr std::string_view expiry_date_field = "expires";

// Sets one field of a user in memory, as `set_field` does in the store: text fields take the
// value as it is, level and expire-level a decimal number 0..65535. The record is not
// validated here (the store does that before it writes).
Status assign_user_field(UserFields &user, std::string_view field, std::string_view value);

// What a session's write-back found in the stored record.
struct WriteBackOutcome {
    // The user is no longer in the base (removed while on line): nothing was written.
    bool removed = false;
    // A field the module changed that had been changed in the base too since the record was
    // read: the module's value was written over it.
    struct Overwritten {
        std::string field;         // as the command line names it: level, city, ...
        std::string stored;        // what the base held, the other writer's value
        std::string before, after; // the module's change
    };
    std::vector<Overwritten> overwritten;
};

// A write that takes the user base's write lock and changes nothing: it turns a deferred
// transaction that has read the base into its write (sqlite::Transaction::take_write_lock).
inline constexpr const char *user_base_write_lock = "UPDATE users SET number = number WHERE 0";

// How long a name that a user left (renamed away from it, or removed) stays theirs alone:
// until then nobody else may take it (add, a rename), so that what others still write to
// that name, and what was written to it, goes to nobody new.
constexpr std::time_t default_name_hold_seconds = std::time_t{180} * 24 * 60 * 60;

// The user base opened: its one connection (UserBaseConnection.h), which the other tables
// share, and its table of users with their passwords. Not to be shared between threads;
// every process or thread opens its own (SQLite connections must not cross a fork either).
class UserStore {
public:
    ~UserStore();
    UserStore(const UserStore &) = delete;
    UserStore &operator=(const UserStore &) = delete;

    // Opens or creates the database (schema created when absent; WAL journal, kept between
    // connections; busy timeout of some seconds so concurrent nodes wait instead of
    // failing). Opening an existing base writes nothing. A file of 0 bytes that this open
    // did not create is an error, never taken as a new base.
    static Status open(const std::string &path, std::unique_ptr<UserStore> &store);

    // From now on each commit of this connection reaches the disk before it returns
    // (synchronous = FULL), and with it every commit of any connection before it. For the
    // sysop's own edits, which are few and must survive a power cut; sessions keep the
    // cheaper default.
    Status make_commits_durable();

    // How long a name another user left is held (default_name_hold_seconds unless set;
    // 0: not at all, as for the sysop's --reuse-name).
    void set_name_hold(std::time_t seconds) { name_hold_seconds_ = seconds; }
    // Whether name may be taken by the user with that number (0: a new user): failure when
    // another user left it within the hold, saying until when it is held.
    Status check_name_free(std::string_view name, uint32_t number = 0) const;

    // Validates, the rules of a new name included; assigns the number (numbers of removed
    // users are never given again); a name whose key another user holds, or that is held
    // (check_name_free), is refused. The account's time of making is kept.
    Status add(UserFields &user);
    // By the name key (a stored name is also found as it is written); an unknown name is
    // success with no user.
    Status find(std::string_view name, std::optional<UserFields> &user) const;
    // Whether the record of user (as find gave it) is found by its own name: a failure when
    // its name_key was left from another name (set by hand, past the triggers that keep it
    // right), saying which key it holds and the SQL that sets it right.
    Status check_name_key(const UserFields &user) const;
    // By number, one transaction; validates. The password is left as it is. A new name
    // (other than by ASCII case) must be free (check_name_free); the one left is kept among
    // the user's former names.
    Status update(const UserFields &user);
    // The name the user held is kept as left, so that it is held as a former name is.
    Status remove(std::string_view name);
    // Since when the user with that number holds their name and the names they had before
    // (all of it 0 and empty for a user from before the base kept it).
    Status name_history(uint32_t number, NameHistory &history) const;

    // The record with that number as the base holds it now; success with no user when there
    // is none. From a statement prepared once per connection.
    Status read(uint32_t number, std::optional<UserFields> &user);
    // A session's write-back: writes, in one UPDATE of those columns only, each field where
    // after differs from before (alias, phone, city, language, level, expiry level; the name
    // and number are the caller's identity and never written here). A field nobody else
    // changed since before was read is written straight; where the base holds neither
    // before's value nor after's, the module's value is written over it and reported in
    // outcome.
    Status write_back(const UserFields &before, const UserFields &after, WriteBackOutcome &outcome);
    Status list(std::vector<UserFields> &users) const; // by number

    // For `pexhost user set NAME FIELD=VALUE`: field is one of name alias city phone
    // language level expire-level expires; numbers 0..65535; the message says what was wrong. A
    // rename obeys update's rules.
    Status set_field(std::string_view name, std::string_view field, std::string_view value);
    // Several fields in one transaction: all of them are set, or none. The record as it
    // became goes to *changed when that is given.
    Status set_fields(std::string_view name, const std::vector<std::pair<std::string, std::string>> &assignments,
                      UserFields *changed = nullptr);

    // Passwords: libsodium crypto_pwhash_str (Argon2id, interactive limits); never stored
    // or logged in the clear. A password outside check_new_password's bounds is refused.
    Status set_password(std::string_view name, std::string_view password);
    // A user without a password matches no password.
    Status check_password(std::string_view name, std::string_view password, bool &matches) const;
    bool has_password(std::string_view name) const;

    const std::string &path() const { return connection_->path(); }
    // The connection the other tables of the base share (SshKeys, RefusalHistory).
    UserBaseConnection &connection() const { return *connection_; }

private:
    explicit UserStore(std::unique_ptr<UserBaseConnection> connection);
    Status failure(const std::string &what) const;
    sqlite3 *database() const { return connection_->handle(); }
    Status write_user(const UserFields &user);
    Status keep_left_name(uint32_t number, std::string_view name, bool removed, std::time_t now);
    Status find_hash(std::string_view name, std::optional<std::string> &hash, bool &found) const;

    std::unique_ptr<UserBaseConnection> connection_;
    std::time_t name_hold_seconds_ = default_name_hold_seconds;
};

} // namespace pexhost
