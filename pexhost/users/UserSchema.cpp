// The user base's layouts and the steps between them. Layout 1 keyed names by their ASCII
// lower case and held texts as blobs; 2 keys them by their name key (UserName.h); 3 holds
// the texts as UTF-8 TEXT; 4 adds the history of refusals; 5 the users' SSH keys; 6 when
// each account was made and the names users left; 7 the triggers that keep name_key right
// when a name is written by hand; 8 what the host keeps of each user's calls (the time used
// on the day of the last call, the number of calls, the last logon) and the date their level
// expires; 9 the history of refusals without its index and its sqlite_sequence row. A step
// never looks at what a later one adds, and each ends by setting the layout's number.
#include "pexhost/users/UserSchema.h"

#include "pexhost/common/SqliteStatement.h"
#include "pexhost/users/StoredText.h"
#include "pexhost/users/UserLookup.h"
#include "pexhost/users/UserName.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace pexhost {

using sqlite::Statement;

namespace {

// Layout 1, as a new base is first made; the steps below bring it to the current one.
bool create_layout_1(sqlite3 *database) {
    constexpr const char *sql = R"(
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
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 1 to 2: each user's key becomes its name key, the oldest user first, so that of two
// stored look-alikes the older one owns the name.
bool upgrade_to_layout_2(sqlite3 *database) {
    std::vector<std::pair<int64_t, std::string>> users;
    {
        Statement select(database, "SELECT number, name FROM users ORDER BY number");
        if (!select.prepared())
            return false;
        int result;
        while ((result = select.step()) == SQLITE_ROW)
            users.emplace_back(select.integer(0), select.bytes(1));
        if (result != SQLITE_DONE)
            return false;
    }
    for (const auto &[number, name] : users) {
        Statement rekey(database, "UPDATE users SET name_key = ? WHERE number = ?");
        if (!rekey.prepared())
            return false;
        rekey.bind_bytes(1, name_key(name));
        rekey.bind_integer(2, number);
        const int result = rekey.step();
        // A look-alike of an older user keeps its old key: it is found as it was typed.
        if (result != SQLITE_DONE && (result & 0xFF) != SQLITE_CONSTRAINT)
            return false;
    }
    return sqlite3_exec(database, "PRAGMA user_version = 2", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 2 to 3. Layout 2 held the texts as blobs of bytes: CP437 as callers typed them, but UTF-8 where
// the sysop typed them on the command line. Each value is read by the rule for text of
// unknown encoding (a UTF-8 "Björn" and a CP437 "Björn" become the same name) and written
// as UTF-8 TEXT, into a table made anew with TEXT columns. A user whose name now has the key
// of an older user's keeps a key of its own, its name key and " #" and its number
// ("björn test #7"), by which the sysop finds it to rename it. The numbers given so far are
// carried over, so a removed user's number is still never given again. What else the sysop
// built on the table stays: views are left alone through the rename, and indexes and
// triggers, which go with the old table, are made again on the new one.
bool upgrade_to_layout_3(sqlite3 *database) {
    const auto run = [&](const char *sql) { return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    std::vector<std::string> attached; // the CREATE statements of indexes and triggers
    {
        Statement select(database, "SELECT sql FROM sqlite_master WHERE tbl_name = 'users' AND "
                                   "type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY type");
        if (!select.prepared())
            return false;
        int result;
        while ((result = select.step()) == SQLITE_ROW)
            attached.push_back(select.bytes(0));
        if (result != SQLITE_DONE)
            return false;
    }
    int64_t given = 0; // the highest number ever given, removed users' included
    {
        Statement sequence(database, "SELECT seq FROM sqlite_sequence WHERE name = 'users'");
        if (!sequence.prepared())
            return false;
        const int result = sequence.step();
        if (result == SQLITE_ROW)
            given = sequence.integer(0);
        else if (result != SQLITE_DONE)
            return false;
    }
    // A column this step does not know (one a later layout added, should the steps ever run
    // in another order) is carried over as it is: its name, type, NOT NULL and default.
    std::string extra_definitions, extra_columns;
    {
        static constexpr const char *known[] = {"number", "name",     "name_key", "alias",        "phone",
                                                "city",   "language", "level",    "expiry_level", "password_hash"};
        Statement columns(database, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('users')");
        if (!columns.prepared())
            return false;
        int result;
        while ((result = columns.step()) == SQLITE_ROW) {
            const std::string column = columns.bytes(0);
            if (std::find(std::begin(known), std::end(known), column) != std::end(known))
                continue;
            std::string quoted = "\"";
            for (const char c : column)
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            quoted += '"';
            extra_definitions += ",\n    " + quoted + " " + columns.bytes(1);
            if (!columns.is_null(3))
                extra_definitions += " DEFAULT " + columns.bytes(3);
            if (columns.integer(2) != 0)
                extra_definitions += " NOT NULL";
            extra_columns += ", " + quoted;
        }
        if (result != SQLITE_DONE)
            return false;
    }
    if (!run((R"(
CREATE TABLE users_text (
    number        INTEGER PRIMARY KEY AUTOINCREMENT,
    name          TEXT NOT NULL,
    name_key      TEXT NOT NULL UNIQUE,
    alias         TEXT NOT NULL,
    phone         TEXT NOT NULL,
    city          TEXT NOT NULL,
    language      TEXT NOT NULL,
    level         INTEGER NOT NULL CHECK (level BETWEEN 0 AND 65535),
    expiry_level  INTEGER NOT NULL CHECK (expiry_level BETWEEN 0 AND 65535),
    password_hash TEXT)" +
              extra_definitions + "\n)")
                 .c_str()))
        return false;
    {
        Statement select(database, "SELECT number, name, name_key, alias, phone, city, language, level, "
                                   "expiry_level, password_hash FROM users ORDER BY number");
        // The known columns converted, the others copied from the row as they are.
        Statement insert(database, ("INSERT INTO users_text (number, name, name_key, alias, phone, city, "
                                    "language, level, expiry_level, password_hash" +
                                    extra_columns + ") SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10" + extra_columns +
                                    " FROM users WHERE number = ?1")
                                       .c_str());
        if (!select.prepared() || !insert.prepared())
            return false;
        int result;
        while ((result = select.step()) == SQLITE_ROW) {
            const int64_t number = select.integer(0);
            const std::string name = stored_cp437(select, 1);
            // The key of layout 2 was made from the bytes as stored; made again from the name
            // as it is read now, falling back to the old key for a look-alike kept by it, then
            // to one with the number.
            const std::string keys[] = {name_key(name), stored_cp437(select, 2),
                                        name_key(name) + " #" + std::to_string(number)};
            bool inserted = false;
            for (const std::string &key : keys) {
                insert.bind_integer(1, number);
                bind_cp437(insert, 2, name);
                bind_cp437(insert, 3, key);
                for (int column = 3; column <= 6; ++column)
                    bind_cp437(insert, column + 1, stored_cp437(select, column));
                insert.bind_integer(8, select.integer(7));
                insert.bind_integer(9, select.integer(8));
                if (!select.is_null(9)) // unbound, it stays NULL: no password set
                    insert.bind_text(10, select.bytes(9));
                const int written = insert.step();
                insert.reset();
                if (written == SQLITE_DONE) {
                    inserted = true;
                    break;
                }
                if ((written & 0xFF) != SQLITE_CONSTRAINT)
                    return false;
            }
            if (!inserted)
                return false;
            given = std::max(given, number);
        }
        if (result != SQLITE_DONE)
            return false;
    }
    // A view on users would fail the rename's check of the schema while no users table is
    // there; the legacy rename does not look, and the view finds the new table by its name.
    if (!run("DROP TABLE users") || !run("PRAGMA legacy_alter_table = ON"))
        return false;
    const bool renamed = run("ALTER TABLE users_text RENAME TO users");
    if (!run("PRAGMA legacy_alter_table = OFF") || !renamed || !run("DELETE FROM sqlite_sequence WHERE name = 'users'"))
        return false;
    for (const std::string &sql : attached)
        if (!run(sql.c_str()))
            return false;
    if (given > 0) {
        Statement sequence(database, "INSERT INTO sqlite_sequence (name, seq) VALUES ('users', ?)");
        if (!sequence.prepared())
            return false;
        sequence.bind_integer(1, given);
        if (sequence.step() != SQLITE_DONE)
            return false;
    }
    return run("PRAGMA user_version = 3");
}

// Layout 3 to 4: the history of refusals (refusals/RefusalHistory.h), one row for each
// event, found by the name key of its name.
bool upgrade_to_layout_4(sqlite3 *database) {
    constexpr const char *sql = R"(
CREATE TABLE IF NOT EXISTS refusals (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    kind           TEXT NOT NULL CHECK (kind IN ('punished', 'added', 'lifted')),
    time           INTEGER NOT NULL,
    node           INTEGER,
    user_number    INTEGER NOT NULL,
    name           TEXT NOT NULL,
    name_key       TEXT NOT NULL,
    menu           TEXT NOT NULL,
    level_before   INTEGER CHECK (level_before BETWEEN 0 AND 65535),
    level_after    INTEGER CHECK (level_after BETWEEN 0 AND 65535),
    expiry_level   INTEGER CHECK (expiry_level BETWEEN 0 AND 65535),
    list_lines     INTEGER NOT NULL,
    message_area   INTEGER,
    message_number INTEGER,
    reason         TEXT NOT NULL,
    finished       INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS refusals_by_name ON refusals (name_key, id);
PRAGMA user_version = 4;
)";
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 4 to 5: the users' SSH public keys, each a key type and its base64 as OpenSSH
// writes them, with the comment of the key's line (UTF-8 TEXT, CP437 in memory, as every
// text of the base); a key is held once per user.
bool upgrade_to_layout_5(sqlite3 *database) {
    return sqlite3_exec(database,
                        "CREATE TABLE IF NOT EXISTS ssh_keys ("
                        " user INTEGER NOT NULL,"
                        " type TEXT NOT NULL,"
                        " key TEXT NOT NULL,"
                        " comment TEXT NOT NULL,"
                        " UNIQUE (user, type, key));"
                        "PRAGMA user_version = 5;",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 5 to 6: when each account was made (UTC seconds; 0 for the users already there,
// whose mail stays as it was) and the names users left, by a rename or by being removed,
// with when they left them (UTC seconds). A left name keeps its user's number, never given
// again, and its name key, by which a name taken anew is checked against it.
bool upgrade_to_layout_6(sqlite3 *database) {
    // A base taken back to an older layout by hand may keep the column.
    bool has_created = false;
    {
        sqlite::Statement column(database, "SELECT 1 FROM pragma_table_info('users') WHERE name = 'created'");
        if (!column.prepared())
            return false;
        const int result = column.step();
        if (result != SQLITE_ROW && result != SQLITE_DONE)
            return false;
        has_created = result == SQLITE_ROW;
    }
    if (!has_created && sqlite3_exec(database, "ALTER TABLE users ADD COLUMN created INTEGER NOT NULL DEFAULT 0",
                                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_exec(database,
                        "CREATE TABLE IF NOT EXISTS former_names ("
                        " user INTEGER NOT NULL,"
                        " name TEXT NOT NULL,"
                        " name_key TEXT NOT NULL,"
                        " until INTEGER NOT NULL,"
                        " removed INTEGER NOT NULL DEFAULT 0);"
                        "CREATE INDEX IF NOT EXISTS former_names_by_key ON former_names (name_key);"
                        "CREATE INDEX IF NOT EXISTS former_names_by_user ON former_names (user);"
                        "PRAGMA user_version = 6;",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The SQL that makes the name key of `name` (a name as the base holds it, UTF-8 TEXT) by
// the rule of name_key(): every character that shows as a blank made a blank, runs of
// blanks one, blanks at the ends dropped, ASCII letters lowered. Plain replace() and trim()
// only, so that it runs in any sqlite3, with no function of pexhost's and whatever lower()
// an ICU build would give. The steps go ten to a subquery: SQLite's parser takes only so
// many calls nested in one another.
std::string name_key_sql(const std::string &name) {
    std::vector<std::pair<std::string, std::string>> replacements; // an empty `from`: the trim
    for (int byte = 1; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        if (c == ' ' || !shows_as_blank(c))
            continue;
        // The code point the base holds the byte as.
        const std::string stored = utf8_from_cp437(std::string(1, c));
        const auto unit = [&](std::size_t i) { return static_cast<unsigned char>(stored[i]); };
        const unsigned code_point = stored.size() == 1 ? unit(0) : ((unit(0) & 0x1Fu) << 6) | (unit(1) & 0x3Fu);
        replacements.emplace_back("char(" + std::to_string(code_point) + ")", "' '");
    }
    // Each pass halves every run of blanks: ten take a run of a thousand to one.
    for (int pass = 0; pass < 10; ++pass)
        replacements.emplace_back("'  '", "' '");
    replacements.emplace_back("", "");
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        replacements.emplace_back(std::string("'") + letter + "'",
                                  std::string("'") + static_cast<char>(letter - 'A' + 'a') + "'");
    std::string query;
    for (std::size_t first = 0; first < replacements.size(); first += 10) {
        std::string key = query.empty() ? name : "k";
        for (std::size_t step = first; step < std::min(first + 10, replacements.size()); ++step) {
            const auto &[from, to] = replacements[step];
            key = from.empty() ? "trim(" + key + ", ' ')" : "replace(" + key + ", " + from + ", " + to + ")";
        }
        query = "SELECT " + key + " AS k" + (query.empty() ? "" : " FROM (" + query + ")");
    }
    return "(" + query + ")";
}

// Layout 6 to 7: name_key kept right by the base itself, whatever writes a name (pexhost, or
// the sysop's sqlite3): a trigger on a new user and one on a rename make the key from the
// name. A key a rename by hand left stale before is made right here, unless another user
// holds that key; a look-alike's own key (name_key_fits) is kept.
bool upgrade_to_layout_7(sqlite3 *database) {
    std::vector<std::pair<int64_t, std::string>> stale;
    {
        Statement select(database, "SELECT number, name, name_key FROM users ORDER BY number");
        if (!select.prepared())
            return false;
        int result;
        while ((result = select.step()) == SQLITE_ROW) {
            const std::string name = stored_cp437(select, 1);
            if (!name_key_fits(stored_cp437(select, 2), name, select.integer(0)))
                stale.emplace_back(select.integer(0), name);
        }
        if (result != SQLITE_DONE)
            return false;
    }
    for (const auto &[number, name] : stale) {
        Statement rekey(database, "UPDATE users SET name_key = ? WHERE number = ?");
        if (!rekey.prepared())
            return false;
        bind_cp437(rekey, 1, name_key(name));
        rekey.bind_integer(2, number);
        const int result = rekey.step();
        if (result != SQLITE_DONE && (result & 0xFF) != SQLITE_CONSTRAINT)
            return false;
    }
    const std::string key = name_key_sql("NEW.name");
    const std::string sql = "CREATE TRIGGER users_name_key_of_new_user AFTER INSERT ON users BEGIN "
                            "UPDATE users SET name_key = " +
                            key +
                            " WHERE number = NEW.number; END;\n"
                            "CREATE TRIGGER users_name_key_of_rename AFTER UPDATE OF name ON users "
                            "WHEN NEW.name IS NOT OLD.name BEGIN UPDATE users SET name_key = " +
                            key +
                            " WHERE number = NEW.number; END;\n"
                            "PRAGMA user_version = 7;";
    return sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 7 to 8: each user's calls as the host counts them: the local day of the last call
// (YYYY-MM-DD, empty before the first), the seconds on line on that day, the number of calls
// and the last logon (UTC seconds); and the date after which the level falls to the expiry
// level (YYYY-MM-DD, empty for none). The users already there start with nothing counted.
bool upgrade_to_layout_8(sqlite3 *database) {
    return sqlite3_exec(database,
                        "ALTER TABLE users ADD COLUMN last_call_day TEXT NOT NULL DEFAULT '';"
                        "ALTER TABLE users ADD COLUMN seconds_on_day INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE users ADD COLUMN calls INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE users ADD COLUMN last_logon INTEGER NOT NULL DEFAULT 0;"
                        "ALTER TABLE users ADD COLUMN expires TEXT NOT NULL DEFAULT '';"
                        "PRAGMA user_version = 8;",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Layout 8 to 9: the history of refusals in a table of its own numbers and no index, so that
// the row a drop adds goes into one page of the base: no index page and no sqlite_sequence
// row beside it. Only the sysop's commands look the history up, by name or whole, and a
// walk of the table in the order of its numbers serves both. The numbers stay as they were
// and the next is one above the highest. The new table is the old one's definition without
// AUTOINCREMENT, so a column the sysop added comes along; views, and indexes and triggers
// the sysop added, are kept as step 3 keeps those of users.
bool upgrade_to_layout_9(sqlite3 *database) {
    const auto run = [&](const std::string &sql) {
        return sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    std::string definition;
    std::vector<std::string> attached; // the CREATE statements of the sysop's indexes and triggers
    {
        Statement select(database, "SELECT type, sql FROM sqlite_master WHERE tbl_name = 'refusals' AND "
                                   "name <> 'refusals_by_name' AND sql IS NOT NULL ORDER BY type");
        if (!select.prepared())
            return false;
        int result;
        while ((result = select.step()) == SQLITE_ROW) {
            if (select.bytes(0) == "table")
                definition = select.bytes(1);
            else
                attached.push_back(select.bytes(1));
        }
        if (result != SQLITE_DONE)
            return false;
    }
    // "CREATE TABLE refusals (... id INTEGER PRIMARY KEY AUTOINCREMENT, ...)" becomes the
    // same columns under a name of its own, with the numbers SQLite's rowid gives.
    const std::size_t columns = definition.find('(');
    if (columns == std::string::npos)
        return false;
    std::string created = "CREATE TABLE refusals_numbered " + definition.substr(columns);
    if (const std::size_t autoincrement = created.find(" AUTOINCREMENT"); autoincrement != std::string::npos)
        created.erase(autoincrement, std::string_view(" AUTOINCREMENT").size());
    // The legacy rename, as in step 3: a view on refusals finds the new table by its name.
    if (!run(created) || !run("INSERT INTO refusals_numbered SELECT * FROM refusals ORDER BY id") ||
        !run("DROP TABLE refusals") || !run("PRAGMA legacy_alter_table = ON"))
        return false;
    const bool renamed = run("ALTER TABLE refusals_numbered RENAME TO refusals");
    if (!run("PRAGMA legacy_alter_table = OFF") || !renamed ||
        !run("DELETE FROM sqlite_sequence WHERE name = 'refusals'"))
        return false;
    for (const std::string &statement : attached)
        if (!run(statement))
            return false;
    return run("PRAGMA user_version = 9");
}

// Every step, in order: the layout it makes and what its failure says.
const struct {
    int layout;
    bool (*upgrade)(sqlite3 *);
    const char *failure;
} layout_steps[] = {
    {1, create_layout_1, "cannot create the user table"},
    {2, upgrade_to_layout_2, "cannot upgrade the user table"},
    {3, upgrade_to_layout_3, "cannot upgrade the user table to UTF-8 text"},
    {4, upgrade_to_layout_4, "cannot add the history of refusals"},
    {5, upgrade_to_layout_5, "cannot add the table of SSH keys"},
    {6, upgrade_to_layout_6, "cannot add the users' former names"},
    {7, upgrade_to_layout_7, "cannot add the triggers that keep name_key right"},
    {8, upgrade_to_layout_8, "cannot add the users' time on line and expiry dates"},
    {9, upgrade_to_layout_9, "cannot take the index off the history of refusals"},
};
static_assert(std::size(layout_steps) == user_base_layout, "one step for each layout");

} // namespace

bool upgrade_user_base(sqlite3 *database, int found, std::string &failed) {
    failed.clear();
    for (const auto &step : layout_steps) {
        if (found >= step.layout)
            continue;
        if (!step.upgrade(database)) {
            failed = step.failure;
            return false;
        }
    }
    return true;
}

} // namespace pexhost
