// The user base in SQLite. Every statement binds its values (names and texts as blobs of
// their exact bytes, so CP437 passes untouched); the case-free identity of a name is a
// second column holding the name with ASCII letters lowered, unique in the table. Writes
// run in BEGIN IMMEDIATE transactions so a node that must wait does so in the busy handler
// instead of failing half-way.
#include "pexhost/users/UserStore.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/FileLock.h"
#include "pexhost/common/WholeNumber.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace pexhost {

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

constexpr int busy_timeout_milliseconds = 10000;
constexpr int schema_version = 1;

constexpr const char *schema_sql = R"(
CREATE TABLE IF NOT EXISTS users (
    number        INTEGER PRIMARY KEY AUTOINCREMENT,
    name          BLOB NOT NULL,
    name_key      BLOB NOT NULL UNIQUE,
    alias         BLOB NOT NULL,
    phone         BLOB NOT NULL,
    city          BLOB NOT NULL,
    language      BLOB NOT NULL,
    level         INTEGER NOT NULL CHECK (level BETWEEN 0 AND 65535),
    expiry_level  INTEGER NOT NULL CHECK (expiry_level BETWEEN 0 AND 65535),
    password_hash TEXT
);
PRAGMA user_version = 1;
)";

constexpr const char *user_columns =
    "number, name, alias, phone, city, language, level, expiry_level";

// The name as the unique key sees it: ASCII letters lowered, every other byte kept.
std::string name_key(std::string_view name) { return ascii_lowered(name); }

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3 *database, const char *sql) {
        result_ = sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return result_ == SQLITE_OK; }

    // Binds the exact bytes; an empty text is an empty blob, never NULL.
    void bind_bytes(int index, std::string_view bytes) {
        if (bytes.empty())
            sqlite3_bind_zeroblob(statement_, index, 0);
        else
            sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
    }
    void bind_text(int index, std::string_view text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void bind_integer(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return result_ = sqlite3_step(statement_); }

    std::string bytes(int column) const {
        const void *data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        if (data == nullptr || size <= 0)
            return {};
        return std::string(static_cast<const char *>(data), static_cast<std::size_t>(size));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt *statement_ = nullptr;
    int result_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3 *database) : database_(database) {
        result_ = sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        open_ = result_ == SQLITE_OK;
    }
    ~Transaction() {
        if (open_)
            sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    bool begun() const { return open_; }
    bool commit() {
        result_ = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (result_ == SQLITE_OK)
            open_ = false;
        return result_ == SQLITE_OK;
    }

private:
    sqlite3 *database_;
    int result_;
    bool open_ = false;
};

// Reads a row selected with user_columns; false when its number cannot be a record number.
bool read_user(const Statement &row, UserFields &user) {
    const int64_t number = row.integer(0);
    if (number < 1 || number > static_cast<int64_t>(UINT32_MAX))
        return false;
    user.number = static_cast<uint32_t>(number);
    user.name = row.bytes(1);
    user.alias = row.bytes(2);
    user.phone = row.bytes(3);
    user.city = row.bytes(4);
    user.language = row.bytes(5);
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

std::string no_user(std::string_view name) { return "no user named " + std::string(name); }

} // namespace

bool is_user_field(std::string_view field) {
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
            return Status::failure(std::string(field) +
                                   " must be a whole number from 0 to 65535, not \"" +
                                   std::string(value) + "\"");
        user.*known.number = *number;
        return Status::success();
    }
    return Status::failure("unknown field \"" + std::string(field) +
                           "\" (the fields are name, alias, city, phone, language, level and "
                           "expire-level)");
}

UserStore::~UserStore() { sqlite3_close(database_); }

Status UserStore::failure(const std::string &what) const {
    // SQLite's own words ("disk I/O error") say little of a full disk or a read-only
    // directory: the system's reason goes with them when there is one.
    std::string message = path_ + ": " + what + ": " + sqlite3_errmsg(database_);
    if (const int system_error = sqlite3_system_errno(database_); system_error != 0)
        message += std::string(" (") + std::strerror(system_error) + ")";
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
    const int opened = sqlite3_open_v2(path.c_str(), &database,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
        const std::string reason =
            database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(opened);
        sqlite3_close(database);
        return Status::failure(path + ": cannot open the user base: " + reason);
    }
    std::unique_ptr<UserStore> opening(new UserStore(path, database));
    sqlite3_busy_timeout(database, busy_timeout_milliseconds);

    {
        Statement journal(database, "PRAGMA journal_mode = WAL");
        if (!journal.prepared() || journal.step() != SQLITE_ROW) {
            // Only a file SQLite cannot read as a database is "not a user base"; a full
            // disk or an I/O error says what it is, so that the sysop does not think it lost.
            const int code = sqlite3_errcode(database) & 0xFF;
            return opening->failure(code == SQLITE_NOTADB || code == SQLITE_CORRUPT
                                        ? "not a user base"
                                        : "cannot open the user base");
        }
        if (name_key(journal.bytes(0)) != "wal")
            return Status::failure(path + ": the user base cannot use a write-ahead log (journal "
                                          "mode stays " + journal.bytes(0) + ")");
    }

    Transaction transaction(database);
    if (!transaction.begun())
        return opening->failure("cannot read the user base");
    int version = 0;
    {
        Statement read_version(database, "PRAGMA user_version");
        if (!read_version.prepared() || read_version.step() != SQLITE_ROW)
            return opening->failure("cannot read the user base");
        version = static_cast<int>(read_version.integer(0));
    }
    if (version > schema_version)
        return Status::failure(path + ": the user base has layout " + std::to_string(version) +
                               ", newer than this pexhost knows (" +
                               std::to_string(schema_version) + ")");
    if (version < schema_version &&
        sqlite3_exec(database, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return opening->failure("cannot create the user table");
    if (!transaction.commit())
        return opening->failure("cannot create the user table");
    store = std::move(opening);
    return Status::success();
}

namespace {
// Parameters 1 to 8 of the INSERT and the UPDATE: name, its key, alias, phone, city,
// language, level, expiry level.
void bind_record_fields(Statement &statement, const UserFields &user) {
    statement.bind_bytes(1, user.name);
    statement.bind_bytes(2, name_key(user.name));
    statement.bind_bytes(3, user.alias);
    statement.bind_bytes(4, user.phone);
    statement.bind_bytes(5, user.city);
    statement.bind_bytes(6, user.language);
    statement.bind_integer(7, user.level);
    statement.bind_integer(8, user.expiry_level);
}
} // namespace

Status UserStore::add(UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot add " + user.name);
    std::optional<UserFields> existing;
    if (Status found = find(user.name, existing); !found)
        return found;
    if (existing)
        return Status::failure("a user named " + existing->name + " already exists (number " +
                               std::to_string(existing->number) + ")");
    Statement insert(database_,
                     "INSERT INTO users (name, name_key, alias, phone, city, language, level, "
                     "expiry_level) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert.prepared())
        return failure("cannot add " + user.name);
    bind_record_fields(insert, user);
    if (insert.step() != SQLITE_DONE)
        return failure("cannot add " + user.name);
    const int64_t number = sqlite3_last_insert_rowid(database_);
    if (number < 1 || number > static_cast<int64_t>(UINT32_MAX))
        return Status::failure(path_ + ": no record number left for " + user.name);
    if (!transaction.commit())
        return failure("cannot add " + user.name);
    user.number = static_cast<uint32_t>(number);
    return Status::success();
}

Status UserStore::find(std::string_view name, std::optional<UserFields> &user) const {
    user.reset();
    Statement select(database_, (std::string("SELECT ") + user_columns +
                                 " FROM users WHERE name_key = ?").c_str());
    if (!select.prepared())
        return failure("cannot look up " + std::string(name));
    select.bind_bytes(1, name_key(name));
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::success();
    UserFields found;
    if (result != SQLITE_ROW)
        return failure("cannot look up " + std::string(name));
    if (!read_user(select, found))
        return Status::failure(path_ + ": the record of " + std::string(name) +
                               " has a number out of range");
    user = std::move(found);
    return Status::success();
}

// Inside an open transaction: validates the record, refuses a name another user holds, and
// writes every field of the record with that number.
Status UserStore::write_user(const UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    {
        Statement exists(database_, "SELECT 1 FROM users WHERE number = ?");
        if (!exists.prepared())
            return failure("cannot update " + user.name);
        exists.bind_integer(1, user.number);
        const int result = exists.step();
        if (result == SQLITE_DONE)
            return Status::failure("no user with number " + std::to_string(user.number));
        if (result != SQLITE_ROW)
            return failure("cannot update " + user.name);
    }
    std::optional<UserFields> holder;
    if (Status found = find(user.name, holder); !found)
        return found;
    if (holder && holder->number != user.number)
        return Status::failure("a user named " + holder->name + " already exists (number " +
                               std::to_string(holder->number) + ")");
    Statement write(database_,
                    "UPDATE users SET name = ?, name_key = ?, alias = ?, phone = ?, city = ?, "
                    "language = ?, level = ?, expiry_level = ? WHERE number = ?");
    if (!write.prepared())
        return failure("cannot update " + user.name);
    bind_record_fields(write, user);
    write.bind_integer(9, user.number);
    if (write.step() != SQLITE_DONE)
        return failure("cannot update " + user.name);
    if (sqlite3_changes(database_) != 1)
        return Status::failure("no user with number " + std::to_string(user.number));
    return Status::success();
}

Status UserStore::update(const UserFields &user) {
    if (Status valid = validate_user_fields(user); !valid)
        return valid;
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot update " + user.name);
    if (Status written = write_user(user); !written)
        return written;
    if (!transaction.commit())
        return failure("cannot update " + user.name);
    return Status::success();
}

Status UserStore::remove(std::string_view name) {
    Statement erase(database_, "DELETE FROM users WHERE name_key = ?");
    if (!erase.prepared())
        return failure("cannot remove " + std::string(name));
    erase.bind_bytes(1, name_key(name));
    if (erase.step() != SQLITE_DONE)
        return failure("cannot remove " + std::string(name));
    if (sqlite3_changes(database_) == 0)
        return Status::failure(no_user(name));
    return Status::success();
}

Status UserStore::list(std::vector<UserFields> &users) const {
    users.clear();
    Statement select(database_,
                     (std::string("SELECT ") + user_columns + " FROM users ORDER BY number").c_str());
    if (!select.prepared())
        return failure("cannot list the users");
    int result;
    while ((result = select.step()) == SQLITE_ROW) {
        UserFields user;
        if (!read_user(select, user))
            return Status::failure(path_ + ": a record has a number out of range");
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

Status UserStore::set_fields(std::string_view name,
                             const std::vector<std::pair<std::string, std::string>> &assignments,
                             UserFields *changed) {
    Transaction transaction(database_);
    if (!transaction.begun())
        return failure("cannot change " + std::string(name));
    std::optional<UserFields> user;
    if (Status found = find(name, user); !found)
        return found;
    if (!user)
        return Status::failure(no_user(name));
    for (const auto &[field, value] : assignments)
        if (Status assigned = assign_user_field(*user, field, value); !assigned)
            return assigned;
    if (Status written = write_user(*user); !written)
        return written;
    if (!transaction.commit())
        return failure("cannot change " + std::string(name));
    if (changed != nullptr)
        *changed = *user;
    return Status::success();
}

Status UserStore::set_password(std::string_view name, std::string_view password) {
    if (password.empty())
        return Status::failure("the password is empty");
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    if (crypto_pwhash_str(hash.data(), password.data(), password.size(), password_operations,
                          password_memory) != 0)
        return Status::failure("the password cannot be hashed (out of memory)");
    Statement write(database_, "UPDATE users SET password_hash = ? WHERE name_key = ?");
    if (!write.prepared())
        return failure("cannot set the password of " + std::string(name));
    write.bind_text(1, hash.data());
    write.bind_bytes(2, name_key(name));
    if (write.step() != SQLITE_DONE)
        return failure("cannot set the password of " + std::string(name));
    if (sqlite3_changes(database_) == 0)
        return Status::failure(no_user(name));
    return Status::success();
}

Status UserStore::find_hash(std::string_view name, std::optional<std::string> &hash,
                            bool &found) const {
    hash.reset();
    found = false;
    Statement select(database_, "SELECT password_hash FROM users WHERE name_key = ?");
    if (!select.prepared())
        return failure("cannot look up " + std::string(name));
    select.bind_bytes(1, name_key(name));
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

Status UserStore::check_password(std::string_view name, std::string_view password,
                                 bool &matches) const {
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

} // namespace pexhost
