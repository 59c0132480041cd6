// The user base in SQLite. Every statement binds its values; texts are CP437 in memory (as
// the module and the caller's terminal see them) and SQLite TEXT in UTF-8 in the file (as
// the sysop's sqlite3 and shell see them), converted losslessly on the way in and out. The
// identity of a name is a second column holding its name key (UserName.h: blanks and
// look-alikes of blanks folded, ASCII letters lowered), unique in the table. Writes
// run in BEGIN IMMEDIATE transactions so a node that must wait does so in the busy handler
// instead of failing half-way. The write-ahead log stays between connections and is copied
// into the base by a connection that leaves it long, when it closes: a short session neither
// creates it nor checkpoints it.
#include "pexhost/users/UserStore.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/SqliteStatement.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/PasswordRule.h"
#include "pexhost/users/StoredText.h"
#include "pexhost/users/UserLookup.h"
#include "pexhost/users/UserName.h"
#include "pexhost/users/UserSchema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>

namespace pexhost {

using sqlite::Statement;
using sqlite::Transaction;

namespace {
// Argon2id at libsodium's interactive limits. A fuzzing build (never installed) takes the
// smallest limits, so that a fuzzer can try many logins a second.
#ifdef QUENLOW_FUZZING_BUILD
constexpr unsigned long long password_operations = crypto_pwhash_OPSLIMIT_MIN;
constexpr std::size_t password_memory = crypto_pwhash_MEMLIMIT_MIN;
#else
constexpr unsigned long long password_operations = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t password_memory = crypto_pwhash_MEMLIMIT_INTERACTIVE;
#endif
} // namespace
namespace {

constexpr const char *user_columns = "number, name, alias, phone, city, language, level, expiry_level";

// Reads a row selected with user_columns; false when its number cannot be a record number.
bool read_user(const Statement &row, UserFields &user) {
    const int64_t number = row.integer(0);
    if (number < 1 || number > static_cast<int64_t>(UINT32_MAX))
        return false;
    user.number = static_cast<uint32_t>(number);
    user.name = stored_cp437(row, 1);
    user.alias = stored_cp437(row, 2);
    user.phone = stored_cp437(row, 3);
    user.city = stored_cp437(row, 4);
    user.language = stored_cp437(row, 5);
    user.level = static_cast<uint16_t>(row.integer(6));
    user.expiry_level = static_cast<uint16_t>(row.integer(7));
    return true;
}

const struct {
    const char *name;
    std::string UserFields::*text;
    uint16_t UserFields::*number;
} user_fields[] = {
    {"name", &UserFields::name, nullptr},
    {"alias", &UserFields::alias, nullptr},
    {"city", &UserFields::city, nullptr},
    {"phone", &UserFields::phone, nullptr},
    {"language", &UserFields::language, nullptr},
    {"level", nullptr, &UserFields::level},
    {"expire-level", nullptr, &UserFields::expiry_level},
};

// A user base is never left at 0 bytes by SQLite (making it a WAL base writes its first
// page), so an empty file that this open did not create is one that was cut or replaced:
// taking it as a new base would let the names it held be registered again.
Status check_not_emptied(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
        return Status::failure(path + ": the user base is empty (0 bytes), so it is not opened as a new "
                                      "one; restore it from a backup, or remove the file to start an "
                                      "empty user base");
    return Status::success();
}

} // namespace

bool is_user_field(std::string_view field) {
    if (field == expiry_date_field)
        return true;
    for (const auto &known : user_fields)
        if (field == known.name)
            return true;
    return false;
}

Status assign_user_field(UserFields &user, std::string_view field, std::string_view value) {
    for (const auto &known : user_fields) {
        if (field != known.name)
            continue;
        if (known.text != nullptr) {
            user.*known.text = std::string(value);
            return Status::success();
        }
        const std::optional<uint16_t> number = parse_whole_number<uint16_t>(value);
        if (!number)
            return Status::failure(std::string(field) + " must be a whole number from 0 to 65535, not \"" +
                                   std::string(value) + "\"");
        user.*known.number = *number;
        return Status::success();
    }
    return Status::failure("unknown field \"" + std::string(field) +
                           "\" (the fields are name, alias, city, phone, language, level and "
                           "expire-level)");
}

namespace {
// The fields a session writes back, with their columns.
const struct {
    const char *field;
    const char *column;
    std::string UserFields::*text;
    uint16_t UserFields::*number;
} written_fields[] = {
    {"alias", "alias", &UserFields::alias, nullptr},
    {"phone", "phone", &UserFields::phone, nullptr},
    {"city", "city", &UserFields::city, nullptr},
    {"language", "language", &UserFields::language, nullptr},
    {"level", "level", nullptr, &UserFields::level},
    {"expire-level", "expiry_level", nullptr, &UserFields::expiry_level},
};

std::string field_value(const UserFields &user, std::size_t field) {
    const auto &known = written_fields[field];
    return known.text != nullptr ? user.*known.text : std::to_string(user.*known.number);
}

bool field_differs(const UserFields &one, const UserFields &other, std::size_t field) {
    const auto &known = written_fields[field];
    return known.text != nullptr ? one.*known.text != other.*known.text : one.*known.number != other.*known.number;
}

void bind_field(Statement &statement, int index, const UserFields &user, std::size_t field) {
    const auto &known = written_fields[field];
    if (known.text != nullptr)
        bind_cp437(statement, index, user.*known.text);
    else
        statement.bind_integer(index, user.*known.number);
}

} // namespace

UserStore::UserStore(std::unique_ptr<UserBaseConnection> connection) : connection_(std::move(connection)) {}

UserStore::~UserStore() = default;

Status UserStore::failure(const std::string &what) const { return connection_->failure(what); }

Status UserStore::open(const std::string &path, std::unique_ptr<UserStore> &store) {
    store.reset();
    if (sodium_init() < 0)
        return Status::failure("libsodium cannot be initialised");
    sqlite3 *database = nullptr;
    // A new user base is made readable by its owner only: it holds the password hashes.
    // SQLite gives its journal files the same permissions.
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created >= 0)
        ::close(created);
    else if (Status whole = check_not_emptied(path); !whole)
        return whole;
    const int opened = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
        const std::string reason = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(opened);
        sqlite3_close(database);
        return Status::failure(path + ": cannot open the user base: " + reason);
    }
    std::unique_ptr<UserStore> opening(new UserStore(std::make_unique<UserBaseConnection>(path, database)));
    // The last connection leaves the write-ahead log in place rather than copy it into the
    // base and delete it: the next session would only create it again.
    sqlite3_db_config(database, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    const auto read_version = [&](int &version) {
        Statement statement(database, "PRAGMA user_version");
        if (!statement.prepared() || statement.step() != SQLITE_ROW)
            return false;
        version = static_cast<int>(statement.integer(0));
        return true;
    };
    // An existing base is only read here: no write lock is taken unless it must change.
    int version = 0;
    if (!read_version(version)) {
        // Only a file SQLite cannot read as a database is "not a user base"; a full
        // disk or an I/O error says what it is, so that the sysop does not think it lost.
        const int code = sqlite3_errcode(database) & 0xFF;
        return opening->failure(code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? "not a user base"
                                                                                : "cannot open the user base");
    }
    // A commit is in the log when it returns, and the log reaches the disk before each copy
    // into the base: a crashed process loses nothing committed, and a power cut leaves the
    // base whole but may take the commits since the last copy (see the README).
    if (sqlite3_exec(database, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return opening->failure("cannot open the user base");
    // A file or file system that cannot be written opens for reading without a word; a
    // session on it could change nothing, so it is refused here, as before it starts.
    if (sqlite3_db_readonly(database, "main") == 1)
        return Status::failure(path + ": cannot open the user base: it can be read but not "
                                      "written (a read-only file or file system)");
    {
        Statement journal(database, "PRAGMA journal_mode");
        if (!journal.prepared() || journal.step() != SQLITE_ROW)
            return opening->failure("cannot open the user base");
        const std::string mode = ascii_lowered(journal.bytes(0));
        journal.reset();
        if (mode != "wal") {
            Statement change(database, "PRAGMA journal_mode = WAL");
            if (!change.prepared() || change.step() != SQLITE_ROW)
                return opening->failure("cannot open the user base");
            if (ascii_lowered(change.bytes(0)) != "wal")
                return Status::failure(path +
                                       ": the user base cannot use a write-ahead log "
                                       "(journal mode stays " +
                                       change.bytes(0) + ")");
        }
    }
    if (version == user_base_layout) {
        store = std::move(opening);
        return Status::success();
    }

    Transaction transaction(database);
    if (!transaction.begun())
        return opening->failure("cannot read the user base");
    // Another process may have made the table while this one waited for the lock.
    if (!read_version(version))
        return opening->failure("cannot read the user base");
    if (version > user_base_layout)
        return Status::failure(path + ": the user base has layout " + std::to_string(version) +
                               ", newer than this pexhost knows (" + std::to_string(user_base_layout) + ")");
    if (std::string failed; !upgrade_user_base(database, version, failed))
        return opening->failure(failed);
    if (!transaction.commit())
        return opening->failure("cannot create the user table");
    store = std::move(opening);
    return Status::success();
}

namespace {
// Parameters 1 to 8 of the INSERT and the UPDATE: name, its key, alias, phone, city,
// language, level, expiry level.
void bind_record_fields(Statement &statement, const UserFields &user) {
    bind_cp437(statement, 1, user.name);
    bind_cp437(statement, 2, name_key(user.name));
    bind_cp437(statement, 3, user.alias);
    bind_cp437(statement, 4, user.phone);
    bind_cp437(statement, 5, user.city);
    bind_cp437(statement, 6, user.language);
    statement.bind_integer(7, user.level);
    statement.bind_integer(8, user.expiry_level);
}
} // namespace

Status UserStore::add(UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    if (Status name = check_new_name(user.name); !name)
        return name;
    Transaction transaction(database());
    if (!transaction.begun())
        return failure("cannot add " + user.name);
    std::optional<UserFields> existing;
    if (Status found = find(user.name, existing); !found)
        return found;
    if (existing)
        return Status::failure("a user named " + existing->name + " already exists (number " +
                               std::to_string(existing->number) + ")");
    if (Status free = check_name_free(user.name); !free)
        return free;
    Statement insert(database(), "INSERT INTO users (name, name_key, alias, phone, city, language, level, "
                                 "expiry_level, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.prepared())
        return failure("cannot add " + user.name);
    bind_record_fields(insert, user);
    insert.bind_integer(9, std::time(nullptr));
    if (insert.step() != SQLITE_DONE)
        return failure("cannot add " + user.name);
    const int64_t number = sqlite3_last_insert_rowid(database());
    if (number < 1 || number > static_cast<int64_t>(UINT32_MAX))
        return Status::failure(path() + ": no record number left for " + user.name);
    if (!transaction.commit())
        return failure("cannot add " + user.name);
    user.number = static_cast<uint32_t>(number);
    return Status::success();
}

Status UserStore::find(std::string_view name, std::optional<UserFields> &user) const {
    user.reset();
    Statement select(database(),
                     (std::string("SELECT ") + user_columns + " FROM users WHERE number = " + user_by_name).c_str());
    if (!select.prepared())
        return failure("cannot look up " + std::string(name));
    bind_name(select, name);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::success();
    UserFields found;
    if (result != SQLITE_ROW)
        return failure("cannot look up " + std::string(name));
    if (!read_user(select, found))
        return Status::failure(path() + ": the record of " + std::string(name) + " has a number out of range");
    user = std::move(found);
    return Status::success();
}

Status UserStore::check_name_key(const UserFields &user) const {
    Statement select(database(), "SELECT name_key FROM users WHERE number = ?");
    if (!select.prepared())
        return failure("cannot look up " + user.name);
    select.bind_integer(1, user.number);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::failure(no_user(user.name));
    if (result != SQLITE_ROW)
        return failure("cannot look up " + user.name);
    const std::string key = stored_cp437(select, 0);
    if (name_key_fits(key, user.name, user.number))
        return Status::success();
    std::string quoted; // the key as an SQL literal
    for (const char c : utf8_from_cp437(name_key(user.name)))
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return Status::failure(path() + ": the record of user " + std::to_string(user.number) + " (" + user.name +
                           ") holds the name_key \"" + key + "\", which is not the key of its name; set it right with " +
                           "UPDATE users SET name_key = '" + quoted + "' WHERE number = " + std::to_string(user.number));
}

// Inside an open transaction: validates the record, refuses a name another user holds, and
// writes every field of the record with that number.
Status UserStore::write_user(const UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    std::string old_name;
    {
        Statement exists(database(), "SELECT name FROM users WHERE number = ?");
        if (!exists.prepared())
            return failure("cannot update " + user.name);
        exists.bind_integer(1, user.number);
        const int result = exists.step();
        if (result == SQLITE_DONE)
            return Status::failure("no user with number " + std::to_string(user.number));
        if (result != SQLITE_ROW)
            return failure("cannot update " + user.name);
        old_name = stored_cp437(exists, 0);
    }
    std::optional<UserFields> holder;
    if (Status found = find(user.name, holder); !found)
        return found;
    if (holder && holder->number != user.number)
        return Status::failure("a user named " + holder->name + " already exists (number " +
                               std::to_string(holder->number) + ")");
    // Mail finds its reader by the name without regard to ASCII case: only another name
    // than that is a rename, which must take a free name and leaves the old one behind.
    if (!equal_ignoring_case(old_name, user.name)) {
        if (Status free = check_name_free(user.name, user.number); !free)
            return free;
        if (Status kept = keep_left_name(user.number, old_name, false, std::time(nullptr)); !kept)
            return kept;
    }
    Statement write(database(), "UPDATE users SET name = ?1, name_key = CASE WHEN name = ?1 THEN name_key "
                                "ELSE ?2 END, alias = ?3, phone = ?4, city = ?5, language = ?6, level = ?7, "
                                "expiry_level = ?8 WHERE number = ?9");
    if (!write.prepared())
        return failure("cannot update " + user.name);
    bind_record_fields(write, user);
    write.bind_integer(9, user.number);
    if (write.step() != SQLITE_DONE)
        return failure("cannot update " + user.name);
    if (sqlite3_changes(database()) != 1)
        return Status::failure("no user with number " + std::to_string(user.number));
    return Status::success();
}

Status UserStore::update(const UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    Transaction transaction(database());
    if (!transaction.begun())
        return failure("cannot update " + user.name);
    if (Status written = write_user(user); !written)
        return written;
    if (!transaction.commit())
        return failure("cannot update " + user.name);
    return Status::success();
}

Status UserStore::read(uint32_t number, std::optional<UserFields> &user) {
    user.reset();
    Statement &select = connection_->prepared(std::string("SELECT ") + user_columns + " FROM users WHERE number = ?");
    if (!select.prepared())
        return failure("cannot read user number " + std::to_string(number));
    select.bind_integer(1, number);
    const int result = select.step();
    UserFields found;
    const bool readable = result == SQLITE_ROW && read_user(select, found);
    select.reset();
    if (result == SQLITE_DONE)
        return Status::success();
    if (result != SQLITE_ROW)
        return failure("cannot read user number " + std::to_string(number));
    if (!readable)
        return Status::failure(path() + ": the record of user number " + std::to_string(number) +
                               " has a number out of range");
    user = std::move(found);
    return Status::success();
}

Status UserStore::write_back(const UserFields &before, const UserFields &after, WriteBackOutcome &outcome) {
    outcome = {};
    constexpr std::size_t field_count = std::size(written_fields);
    unsigned changed = 0;
    // Only the texts that are written need to obey the rules; the name stands in for itself.
    UserFields written;
    written.name = "-";
    for (std::size_t field = 0; field < field_count; ++field) {
        if (!field_differs(before, after, field))
            continue;
        changed |= 1u << field;
        if (const auto text = written_fields[field].text)
            written.*text = after.*text;
    }
    if (changed == 0)
        return Status::success();
    const std::string what = "cannot write back the record of " + before.name;
    if (Status valid = validate_user_fields(written); !valid)
        return Status::failure(what + ": " + valid.message());

    // UPDATE users SET column = ?2, ... WHERE number = ?1 [AND column = ?n ...]: the checked
    // form writes only when the base still holds every value before.
    const auto update = [&](bool checked) -> Statement & {
        std::string set, where = " WHERE number = ?1";
        int parameter = 2;
        for (std::size_t field = 0; field < field_count; ++field)
            if (changed & (1u << field))
                set += std::string(set.empty() ? "" : ", ") + written_fields[field].column + " = ?" +
                       std::to_string(parameter++);
        if (checked)
            for (std::size_t field = 0; field < field_count; ++field)
                if (changed & (1u << field))
                    where += std::string(" AND ") + written_fields[field].column + " = ?" + std::to_string(parameter++);
        Statement &statement = connection_->prepared("UPDATE users SET " + set + where);
        parameter = 2;
        statement.bind_integer(1, before.number);
        for (std::size_t field = 0; field < field_count; ++field)
            if (changed & (1u << field))
                bind_field(statement, parameter++, after, field);
        if (checked)
            for (std::size_t field = 0; field < field_count; ++field)
                if (changed & (1u << field))
                    bind_field(statement, parameter++, before, field);
        return statement;
    };
    // Runs a statement to its end; the failure is described before the reset clears it.
    const auto run = [&](Statement &statement) {
        Status status = statement.step() == SQLITE_DONE ? Status::success() : failure(what);
        statement.reset();
        return status;
    };

    // Nearly always the base still holds what the module saw: one UPDATE, its own transaction.
    Statement &checked = update(true);
    if (!checked.prepared())
        return failure(what);
    if (Status written = run(checked); !written)
        return written;
    if (sqlite3_changes(database()) == 1)
        return Status::success();

    // Someone else changed one of these fields meanwhile, or removed the user: look, then
    // write the module's values, under one write lock; inside a caller's transaction, which
    // holds that lock already, as a savepoint of it.
    const bool inside = sqlite3_get_autocommit(database()) == 0;
    Statement &begin = connection_->prepared(inside ? "SAVEPOINT write_back" : "BEGIN IMMEDIATE");
    Statement &commit = connection_->prepared(inside ? "RELEASE write_back" : "COMMIT");
    Statement &rollback = connection_->prepared(inside ? "ROLLBACK TO write_back" : "ROLLBACK");
    if (!begin.prepared() || !commit.prepared() || !rollback.prepared())
        return failure(what);
    if (Status begun = run(begin); !begun)
        return begun;
    bool open = true;
    const auto give_up = [&](Status status) {
        if (open)
            (void)run(rollback);
        return status;
    };
    std::optional<UserFields> stored;
    if (Status found = read(before.number, stored); !found)
        return give_up(found);
    if (!stored) {
        outcome.removed = true;
        return give_up(Status::success());
    }
    for (std::size_t field = 0; field < field_count; ++field)
        if ((changed & (1u << field)) && field_differs(*stored, before, field) && field_differs(*stored, after, field))
            outcome.overwritten.push_back({written_fields[field].field, field_value(*stored, field),
                                           field_value(before, field), field_value(after, field)});
    Statement &plain = update(false);
    if (!plain.prepared())
        return give_up(failure(what));
    if (Status written = run(plain); !written)
        return give_up(written);
    if (Status committed = run(commit); !committed)
        return give_up(committed);
    open = false;
    return Status::success();
}

Status UserStore::remove(std::string_view name) {
    Transaction transaction(database());
    if (!transaction.begun())
        return failure("cannot remove " + std::string(name));
    std::optional<UserFields> user;
    if (Status found = find(name, user); !found)
        return found;
    if (!user)
        return Status::failure(no_user(name));
    if (Status kept = keep_left_name(user->number, user->name, true, std::time(nullptr)); !kept)
        return kept;
    // The user's keys go with the user, in the same transaction.
    Statement keys(database(), (std::string("DELETE FROM ssh_keys WHERE user = ") + user_by_name).c_str());
    if (!keys.prepared())
        return failure("cannot remove " + std::string(name));
    bind_name(keys, name);
    if (keys.step() != SQLITE_DONE)
        return failure("cannot remove " + std::string(name));
    Statement erase(database(), (std::string("DELETE FROM users WHERE number = ") + user_by_name).c_str());
    if (!erase.prepared())
        return failure("cannot remove " + std::string(name));
    bind_name(erase, name);
    if (erase.step() != SQLITE_DONE)
        return failure("cannot remove " + std::string(name));
    if (sqlite3_changes(database()) == 0)
        return Status::failure(no_user(name));
    if (!transaction.commit())
        return failure("cannot remove " + std::string(name));
    return Status::success();
}

// Inside an open transaction: the name that user leaves now, by a rename or by being removed.
Status UserStore::keep_left_name(uint32_t number, std::string_view name, bool removed, std::time_t now) {
    Statement insert(database(),
                     "INSERT INTO former_names (user, name, name_key, until, removed) VALUES (?, ?, ?, ?, ?)");
    if (!insert.prepared())
        return failure("cannot keep the name " + std::string(name) + " as left");
    insert.bind_integer(1, number);
    bind_cp437(insert, 2, name);
    bind_cp437(insert, 3, name_key(name));
    insert.bind_integer(4, now);
    insert.bind_integer(5, removed ? 1 : 0);
    if (insert.step() != SQLITE_DONE)
        return failure("cannot keep the name " + std::string(name) + " as left");
    return Status::success();
}

Status UserStore::check_name_free(std::string_view name, uint32_t number) const {
    if (name_hold_seconds_ <= 0)
        return Status::success();
    const std::time_t now = std::time(nullptr);
    Statement select(database(), "SELECT user, until, removed FROM former_names WHERE name_key = ?1 AND "
                                 "user != ?2 AND until > ?3 ORDER BY until DESC LIMIT 1");
    if (!select.prepared())
        return failure("cannot look up " + std::string(name));
    bind_cp437(select, 1, name_key(name));
    select.bind_integer(2, number);
    select.bind_integer(3, now - name_hold_seconds_);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::success();
    if (result != SQLITE_ROW)
        return failure("cannot look up " + std::string(name));
    const std::time_t until = static_cast<std::time_t>(select.integer(1));
    const auto day = [](std::time_t moment) {
        std::tm local{};
        char text[16] = "";
        if (localtime_r(&moment, &local) != nullptr)
            std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        return std::string(text);
    };
    return Status::failure("the name " + std::string(name) + " is held until " + day(until + name_hold_seconds_) +
                           " (user " + std::to_string(select.integer(0)) + " left it on " + day(until) +
                           (select.integer(2) != 0 ? ", removed)" : ", renamed)"));
}

Status UserStore::name_history(uint32_t number, NameHistory &history) const {
    history = {};
    const std::string what = "cannot read the names of user number " + std::to_string(number);
    Statement created(database(), "SELECT created FROM users WHERE number = ?");
    if (!created.prepared())
        return failure(what);
    created.bind_integer(1, number);
    const int result = created.step();
    if (result == SQLITE_DONE)
        return Status::failure("no user with number " + std::to_string(number));
    if (result != SQLITE_ROW)
        return failure(what);
    history.named_since = static_cast<std::time_t>(created.integer(0));
    Statement former(database(), "SELECT name, until FROM former_names WHERE user = ? AND removed = 0 "
                                 "ORDER BY until, rowid");
    if (!former.prepared())
        return failure(what);
    former.bind_integer(1, number);
    int step;
    while ((step = former.step()) == SQLITE_ROW) {
        // Each name was theirs from when they left the one before (or made the account).
        const std::time_t until = static_cast<std::time_t>(former.integer(1));
        history.former_names.push_back({stored_cp437(former, 0), history.named_since, until});
        history.named_since = until;
    }
    if (step != SQLITE_DONE) {
        history = {};
        return failure(what);
    }
    return Status::success();
}

Status UserStore::list(std::vector<UserFields> &users) const {
    users.clear();
    Statement select(database(), (std::string("SELECT ") + user_columns + " FROM users ORDER BY number").c_str());
    if (!select.prepared())
        return failure("cannot list the users");
    int result;
    while ((result = select.step()) == SQLITE_ROW) {
        UserFields user;
        if (!read_user(select, user))
            return Status::failure(path() + ": a record has a number out of range");
        users.push_back(std::move(user));
    }
    if (result != SQLITE_DONE) {
        users.clear();
        return failure("cannot list the users");
    }
    return Status::success();
}

Status UserStore::set_field(std::string_view name, std::string_view field, std::string_view value) {
    return set_fields(name, {{std::string(field), std::string(value)}});
}

Status UserStore::set_fields(std::string_view name, const std::vector<std::pair<std::string, std::string>> &assignments,
                             UserFields *changed) {
    Transaction transaction(database());
    if (!transaction.begun())
        return failure("cannot change " + std::string(name));
    std::optional<UserFields> user;
    if (Status found = find(name, user); !found)
        return found;
    if (!user)
        return Status::failure(no_user(name));
    const std::string old_name = user->name;
    std::optional<std::string> expires; // kept in a column of its own, beside the record
    for (const auto &[field, value] : assignments) {
        if (field == expiry_date_field) {
            if (Status valid = check_expiry_date(value); !valid)
                return valid;
            expires = value;
        } else if (Status assigned = assign_user_field(*user, field, value); !assigned) {
            return assigned;
        }
    }
    // A name kept as it is stays valid; a name given anew obeys a new name's rules.
    if (user->name != old_name)
        if (Status name = check_new_name(user->name); !name)
            return name;
    if (Status written = write_user(*user); !written)
        return written;
    if (expires) {
        Statement write(database(), "UPDATE users SET expires = ? WHERE number = ?");
        if (!write.prepared())
            return failure("cannot change " + std::string(name));
        write.bind_text(1, *expires);
        write.bind_integer(2, user->number);
        if (write.step() != SQLITE_DONE)
            return failure("cannot change " + std::string(name));
    }
    if (!transaction.commit())
        return failure("cannot change " + std::string(name));
    if (changed != nullptr)
        *changed = *user;
    return Status::success();
}

Status UserStore::set_password(std::string_view name, std::string_view password) {
    if (password.empty())
        return Status::failure("the password is empty");
    if (Status allowed = check_new_password(password); !allowed)
        return allowed;
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    if (crypto_pwhash_str(hash.data(), password.data(), password.size(), password_operations, password_memory) != 0)
        return Status::failure("the password cannot be hashed (out of memory)");
    Statement write(database(),
                    (std::string("UPDATE users SET password_hash = ?3 WHERE number = ") + user_by_name).c_str());
    if (!write.prepared())
        return failure("cannot set the password of " + std::string(name));
    bind_name(write, name);
    write.bind_text(3, hash.data());
    if (write.step() != SQLITE_DONE)
        return failure("cannot set the password of " + std::string(name));
    if (sqlite3_changes(database()) == 0)
        return Status::failure(no_user(name));
    return Status::success();
}

Status UserStore::find_hash(std::string_view name, std::optional<std::string> &hash, bool &found) const {
    hash.reset();
    found = false;
    Statement select(database(), (std::string("SELECT password_hash FROM users WHERE number = ") + user_by_name).c_str());
    if (!select.prepared())
        return failure("cannot look up " + std::string(name));
    bind_name(select, name);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::success();
    if (result != SQLITE_ROW)
        return failure("cannot look up " + std::string(name));
    found = true;
    if (!select.is_null(0))
        hash = select.bytes(0);
    return Status::success();
}

Status UserStore::check_password(std::string_view name, std::string_view password, bool &matches) const {
    matches = false;
    std::optional<std::string> hash;
    bool found = false;
    if (Status looked = find_hash(name, hash, found); !looked)
        return looked;
    if (!found)
        return Status::failure(no_user(name));
    if (hash && !hash->empty())
        matches = crypto_pwhash_str_verify(hash->c_str(), password.data(), password.size()) == 0;
    return Status::success();
}

bool UserStore::has_password(std::string_view name) const {
    std::optional<std::string> hash;
    bool found = false;
    return find_hash(name, hash, found).ok() && hash && !hash->empty();
}

Status UserStore::make_commits_durable() {
    if (sqlite3_exec(database(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure("cannot make the user base's commits durable");
    return Status::success();
}

} // namespace pexhost
