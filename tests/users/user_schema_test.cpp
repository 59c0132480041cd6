// The user base's layouts, each frozen here as the pexhost that wrote it made it: a base of
// every past layout opens as the current one with its users, passwords, refusals, keys and
// calls kept, looks then exactly like a new base, and the steps' own rules (names rekeyed, texts
// made UTF-8, an upgrade that fails leaving the base untouched) hold.
#include "pexhost/refusals/RefusalHistory.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/SshKeys.h"
#include "pexhost/users/UserSchema.h"

#include "tests/users/UserBaseTest.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>

namespace pexhost {
namespace {

// The table of users of layouts 1 and 2: every text a blob of its bytes.
constexpr const char *blob_users_table = R"(
CREATE TABLE users (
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
)";

// From layout 3 on: the texts are UTF-8 TEXT (the table was made anew and renamed).
constexpr const char *text_users_table = R"(
CREATE TABLE "users" (
    number        INTEGER PRIMARY KEY AUTOINCREMENT,
    name          TEXT NOT NULL,
    name_key      TEXT NOT NULL UNIQUE,
    alias         TEXT NOT NULL,
    phone         TEXT NOT NULL,
    city          TEXT NOT NULL,
    language      TEXT NOT NULL,
    level         INTEGER NOT NULL CHECK (level BETWEEN 0 AND 65535),
    expiry_level  INTEGER NOT NULL CHECK (expiry_level BETWEEN 0 AND 65535),
    password_hash TEXT
);
)";

// From layout 4 on.
constexpr const char *refusals_table = R"(
CREATE TABLE refusals (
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
CREATE INDEX refusals_by_name ON refusals (name_key, id);
)";

// From layout 5 on.
constexpr const char *ssh_keys_table = "CREATE TABLE ssh_keys ( user INTEGER NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL, "
                                       "comment TEXT NOT NULL, UNIQUE (user, type, key));\n";

// From layout 6 on: when each account was made, and the names users left.
constexpr const char *text_users_table_with_times = R"(
CREATE TABLE "users" (
    number        INTEGER PRIMARY KEY AUTOINCREMENT,
    name          TEXT NOT NULL,
    name_key      TEXT NOT NULL UNIQUE,
    alias         TEXT NOT NULL,
    phone         TEXT NOT NULL,
    city          TEXT NOT NULL,
    language      TEXT NOT NULL,
    level         INTEGER NOT NULL CHECK (level BETWEEN 0 AND 65535),
    expiry_level  INTEGER NOT NULL CHECK (expiry_level BETWEEN 0 AND 65535),
    password_hash TEXT
, created INTEGER NOT NULL DEFAULT 0);
)";
constexpr const char *former_names_table =
    "CREATE TABLE former_names ( user INTEGER NOT NULL, name TEXT NOT NULL, name_key TEXT NOT NULL, "
    "until INTEGER NOT NULL, removed INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX former_names_by_key ON former_names (name_key);\n"
    "CREATE INDEX former_names_by_user ON former_names (user);\n";

// From layout 7 on: the triggers that make name_key from the name on an INSERT and a rename,
// whatever writes it.
constexpr const char *name_key_triggers =
    "CREATE TRIGGER users_name_key_of_new_user AFTER INSERT ON users BEGIN UPDATE users SET name_key = (S"
    "ELECT replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(k, 'Q', 'q'), "
    "'R', 'r'), 'S', 's'), 'T', 't'), 'U', 'u'), 'V', 'v'), 'W', 'w'), 'X', 'x'), 'Y', 'y'), 'Z', 'z') AS"
    " k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(k, '"
    "G', 'g'), 'H', 'h'), 'I', 'i'), 'J', 'j'), 'K', 'k'), 'L', 'l'), 'M', 'm'), 'N', 'n'), 'O', 'o'), 'P"
    "', 'p') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(trim(replace(replace(repla"
    "ce(k, '  ', ' '), '  ', ' '), '  ', ' '), ' '), 'A', 'a'), 'B', 'b'), 'C', 'c'), 'D', 'd'), 'E', 'e'"
    "), 'F', 'f') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace(repla"
    "ce(replace(k, char(31), ' '), char(127), ' '), char(160), ' '), '  ', ' '), '  ', ' '), '  ', ' '), "
    "'  ', ' '), '  ', ' '), '  ', ' '), '  ', ' ') AS k FROM (SELECT replace(replace(replace(replace(rep"
    "lace(replace(replace(replace(replace(replace(k, char(21), ' '), char(22), ' '), char(23), ' '), char"
    "(24), ' '), char(25), ' '), char(26), ' '), char(27), ' '), char(28), ' '), char(29), ' '), char(30)"
    ", ' ') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace(replace(rep"
    "lace(k, char(11), ' '), char(12), ' '), char(13), ' '), char(14), ' '), char(15), ' '), char(16), ' "
    "'), char(17), ' '), char(18), ' '), char(19), ' '), char(20), ' ') AS k FROM (SELECT replace(replace"
    "(replace(replace(replace(replace(replace(replace(replace(replace(NEW.name, char(1), ' '), char(2), '"
    " '), char(3), ' '), char(4), ' '), char(5), ' '), char(6), ' '), char(7), ' '), char(8), ' '), char("
    "9), ' '), char(10), ' ') AS k))))))) WHERE number = NEW.number; END;\nCREATE TRIGGER users_name_key_"
    "of_rename AFTER UPDATE OF name ON users WHEN NEW.name IS NOT OLD.name BEGIN UPDATE users SET name_ke"
    "y = (SELECT replace(replace(replace(replace(replace(replace(replace(replace(replace(replace(k, 'Q', "
    "'q'), 'R', 'r'), 'S', 's'), 'T', 't'), 'U', 'u'), 'V', 'v'), 'W', 'w'), 'X', 'x'), 'Y', 'y'), 'Z', '"
    "z') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace(replace(replac"
    "e(k, 'G', 'g'), 'H', 'h'), 'I', 'i'), 'J', 'j'), 'K', 'k'), 'L', 'l'), 'M', 'm'), 'N', 'n'), 'O', 'o"
    "'), 'P', 'p') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(trim(replace(replace"
    "(replace(k, '  ', ' '), '  ', ' '), '  ', ' '), ' '), 'A', 'a'), 'B', 'b'), 'C', 'c'), 'D', 'd'), 'E"
    "', 'e'), 'F', 'f') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace"
    "(replace(replace(k, char(31), ' '), char(127), ' '), char(160), ' '), '  ', ' '), '  ', ' '), '  ', "
    "' '), '  ', ' '), '  ', ' '), '  ', ' '), '  ', ' ') AS k FROM (SELECT replace(replace(replace(repla"
    "ce(replace(replace(replace(replace(replace(replace(k, char(21), ' '), char(22), ' '), char(23), ' ')"
    ", char(24), ' '), char(25), ' '), char(26), ' '), char(27), ' '), char(28), ' '), char(29), ' '), ch"
    "ar(30), ' ') AS k FROM (SELECT replace(replace(replace(replace(replace(replace(replace(replace(repla"
    "ce(replace(k, char(11), ' '), char(12), ' '), char(13), ' '), char(14), ' '), char(15), ' '), char(1"
    "6), ' '), char(17), ' '), char(18), ' '), char(19), ' '), char(20), ' ') AS k FROM (SELECT replace(r"
    "eplace(replace(replace(replace(replace(replace(replace(replace(replace(NEW.name, char(1), ' '), char"
    "(2), ' '), char(3), ' '), char(4), ' '), char(5), ' '), char(6), ' '), char(7), ' '), char(8), ' '),"
    " char(9), ' '), char(10), ' ') AS k))))))) WHERE number = NEW.number; END;\n";

// From layout 8 on: each user's calls and the date their level expires.
constexpr const char *text_users_table_with_calls = R"(
CREATE TABLE "users" (
    number        INTEGER PRIMARY KEY AUTOINCREMENT,
    name          TEXT NOT NULL,
    name_key      TEXT NOT NULL UNIQUE,
    alias         TEXT NOT NULL,
    phone         TEXT NOT NULL,
    city          TEXT NOT NULL,
    language      TEXT NOT NULL,
    level         INTEGER NOT NULL CHECK (level BETWEEN 0 AND 65535),
    expiry_level  INTEGER NOT NULL CHECK (expiry_level BETWEEN 0 AND 65535),
    password_hash TEXT
, created INTEGER NOT NULL DEFAULT 0, last_call_day TEXT NOT NULL DEFAULT '', seconds_on_day INTEGER NOT NULL DEFAULT 0, calls INTEGER NOT NULL DEFAULT 0, last_logon INTEGER NOT NULL DEFAULT 0, expires TEXT NOT NULL DEFAULT '');
)";

// From layout 9 on: the history of refusals made anew, with no index and no sqlite_sequence row.
constexpr const char *numbered_refusals_table = R"(
CREATE TABLE "refusals" (
    id             INTEGER PRIMARY KEY,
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
)";

// Every past layout's tables, as its pexhost made them. A new layout gets its entry here.
const std::map<int, std::string> frozen_layouts = {
    {1, std::string(blob_users_table) + "PRAGMA user_version = 1;"},
    {2, std::string(blob_users_table) + "PRAGMA user_version = 2;"},
    {3, std::string(text_users_table) + "PRAGMA user_version = 3;"},
    {4, std::string(text_users_table) + refusals_table + "PRAGMA user_version = 4;"},
    {5, std::string(text_users_table) + refusals_table + ssh_keys_table + "PRAGMA user_version = 5;"},
    {6, std::string(text_users_table_with_times) + refusals_table + ssh_keys_table + former_names_table +
            "PRAGMA user_version = 6;"},
    {7, std::string(text_users_table_with_times) + refusals_table + ssh_keys_table + former_names_table +
            name_key_triggers + "PRAGMA user_version = 7;"},
    {8, std::string(text_users_table_with_calls) + refusals_table + ssh_keys_table + former_names_table +
            name_key_triggers + "PRAGMA user_version = 8;"},
    {9, std::string(text_users_table_with_calls) + numbered_refusals_table + ssh_keys_table + former_names_table +
            name_key_triggers + "PRAGMA user_version = 9;"},
};

// Every table, index and trigger of the base, with its SQL: what "looks like" means.
std::string schema_of(const std::string &path) {
    return query_text(path, "SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || "
                            "coalesce(sql, ''), char(10)) FROM (SELECT * FROM sqlite_master "
                            "ORDER BY name)");
}

// A base written by an older pexhost: the layout's tables and the rows given.
struct user_base_layouts : user_base {
    void SetUp() override {}

    void write_layout(int layout, const std::string &rows) {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        const std::string sql = frozen_layouts.at(layout) + rows;
        const int written = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr);
        const std::string error = sqlite3_errmsg(database);
        sqlite3_close(database);
        ASSERT_EQ(written, SQLITE_OK) << error;
    }
    void open() {
        const Status opened = UserStore::open(path, store);
        ASSERT_TRUE(opened.ok()) << opened.message();
    }
};

TEST_F(user_base_layouts, the_current_layout_is_the_last_frozen_one) {
    ASSERT_TRUE(frozen_layouts.contains(user_base_layout))
        << "layout " << user_base_layout << " has no frozen copy in this test";
    open();
    const std::string fresh = schema_of(path);
    store.reset();
    std::filesystem::remove(path);
    write_layout(user_base_layout, "");
    EXPECT_EQ(schema_of(path), fresh);
}

// John Caller, a removed user with the highest number given, and Anna de Vries, as each
// layout held them; from layout 4 a punishment of John's, from 5 a key of his.
std::string rows_of_layout(int layout) {
    std::string rows =
        layout <= 2 ? "INSERT INTO users VALUES (1, CAST('John Caller' AS BLOB), CAST('john caller' AS BLOB), "
                      "CAST('Johnny' AS BLOB), CAST('010-5551234' AS BLOB), X'4B946C6E', CAST('English' AS BLOB), "
                      "20, 5, 'hash of john');"
                      "INSERT INTO users VALUES (3, CAST('Anna de Vries' AS BLOB), CAST('anna de vries' AS BLOB), "
                      "X'', X'', X'', X'', 30, 0, NULL);"
                      "INSERT INTO users VALUES (4, CAST('Gone' AS BLOB), CAST('gone' AS BLOB), X'', X'', X'', X'', "
                      "10, 0, NULL);"
                    : "INSERT INTO users (number, name, name_key, alias, phone, city, language, level, expiry_level, "
                      "password_hash) VALUES (1, 'John Caller', 'john caller', 'Johnny', '010-5551234', 'Köln', "
                      "'English', 20, 5, 'hash of john'), (3, 'Anna de Vries', 'anna de vries', '', '', '', '', 30, 0, "
                      "NULL), (4, 'Gone', 'gone', '', '', '', '', 10, 0, NULL);";
    rows += "DELETE FROM users WHERE number = 4;";
    if (layout >= 4)
        rows += "INSERT INTO refusals (id, kind, time, node, user_number, name, name_key, menu, level_before, "
                "level_after, expiry_level, list_lines, message_area, message_number, reason, finished) "
                "VALUES (7, 'punished', 1000, 2, 1, 'John Caller', 'john caller', 'FILES', 20, 5, 5, 1, 1, 7, "
                "'Möller''s modem', 1);";
    if (layout >= 5)
        rows += "INSERT INTO ssh_keys VALUES (1, 'ssh-ed25519', 'AAAAC3NzaC1lZDI1NTE5AAAAIFirst', "
                "'john@Köln');";
    if (layout >= 6)
        rows += "UPDATE users SET created = 1700000000 WHERE number = 3;"
                "INSERT INTO former_names VALUES (3, 'Anna Smit', 'anna smit', 1700000500, 0);"
                "INSERT INTO former_names VALUES (4, 'Gone', 'gone', 1700000600, 1);";
    if (layout >= 8)
        rows += "UPDATE users SET last_call_day = '2026-12-24', seconds_on_day = 1500, calls = 12, "
                "last_logon = 1798000000, expires = '2027-06-30' WHERE number = 1;";
    return rows;
}

TEST_F(user_base_layouts, every_past_layout_opens_as_the_current_one_with_its_data_kept) {
    // A new base, for what an upgraded one must look like.
    open();
    const std::string fresh = schema_of(path);
    for (const auto &[layout, schema] : frozen_layouts) {
        SCOPED_TRACE("layout " + std::to_string(layout));
        store.reset();
        std::filesystem::remove(path);
        write_layout(layout, rows_of_layout(layout));
        open();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(query_text(path, "PRAGMA user_version"), std::to_string(user_base_layout));
        EXPECT_EQ(schema_of(path), fresh);

        const std::optional<UserFields> john = found("JOHN  caller");
        ASSERT_TRUE(john.has_value());
        EXPECT_EQ(john->number, 1u);
        EXPECT_EQ(john->name, "John Caller");
        EXPECT_EQ(john->alias, "Johnny");
        EXPECT_EQ(john->phone, "010-5551234");
        EXPECT_EQ(john->city, "K\x94ln");
        EXPECT_EQ(john->language, "English");
        EXPECT_EQ(john->level, 20);
        EXPECT_EQ(john->expiry_level, 5);
        EXPECT_EQ(query_text(path, "SELECT password_hash FROM users WHERE number = 1"), "hash of john");
        ASSERT_TRUE(found("Anna de Vries").has_value());
        EXPECT_EQ(found("Anna de Vries")->number, 3u);
        EXPECT_FALSE(found("Gone").has_value());

        std::vector<RefusalEvent> events;
        ASSERT_TRUE(RefusalHistory(*store).of("John Caller", events).ok());
        ASSERT_EQ(events.size(), layout >= 4 ? 1u : 0u);
        if (layout >= 4) {
            EXPECT_EQ(events[0].id, 7);
            EXPECT_EQ(events[0].kind, RefusalKind::punished);
            EXPECT_EQ(events[0].reason, "M\x94ller's modem");
            EXPECT_EQ(events[0].level_after, std::optional<uint16_t>(5));
            EXPECT_EQ(events[0].message_number, std::optional<uint32_t>(7));
        }
        std::vector<SshPublicKey> keys;
        ASSERT_TRUE(SshKeys(*store).list("John Caller", keys).ok());
        ASSERT_EQ(keys.size(), layout >= 5 ? 1u : 0u);
        if (layout >= 5) {
            EXPECT_EQ(keys[0].base64, "AAAAC3NzaC1lZDI1NTE5AAAAIFirst");
            EXPECT_EQ(keys[0].comment, "john@K\x94ln");
        }

        // Anna's names: from layout 6 as kept; before it, all her mail is hers.
        NameHistory names;
        ASSERT_TRUE(store->name_history(3, names).ok());
        if (layout >= 6) {
            ASSERT_EQ(names.former_names.size(), 1u);
            EXPECT_EQ(names.former_names[0].name, "Anna Smit");
            EXPECT_EQ(names.former_names[0].since, 1700000000);
            EXPECT_EQ(names.former_names[0].until, 1700000500);
            EXPECT_EQ(names.named_since, 1700000500);
        } else {
            EXPECT_EQ(names.named_since, 0);
            EXPECT_TRUE(names.former_names.empty());
        }

        // John's calls: from layout 8 as kept; before it, none counted and no expiry date.
        CallRecord calls;
        ASSERT_TRUE(CallRecords(*store).read(1, calls).ok());
        const CallRecord kept{"2026-12-24", 1500, 12, 1798000000, "2027-06-30"};
        EXPECT_EQ(calls, layout >= 8 ? kept : CallRecord{});

        // Number 4 was given once: the next user gets 5. What the upgrade made can be added to.
        EXPECT_EQ(added(make_user("New Caller")).number, 5u);
        RefusalEvent event;
        event.name = "New Caller";
        EXPECT_TRUE(RefusalHistory(*store).record(event).ok());
        EXPECT_EQ(event.id, layout >= 4 ? 8 : 1); // numbered on from the history kept
        EXPECT_TRUE(SshKeys(*store).add("New Caller", {"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABSecond", ""}).ok());
        reopen(); // an upgraded base opens as it is
        EXPECT_EQ(found("John Caller")->number, 1u);
    }
}

// A base written before names were keyed by their look: its names are found after the
// upgrade, and of two stored look-alikes the older owns the name while the younger is still
// found as it was written.
TEST_F(user_base_layouts, names_of_an_older_base_stay_findable) {
    write_layout(1, R"(
        INSERT INTO users (number, name, name_key, alias, phone, city, language, level, expiry_level)
        VALUES (1, X'53616D205379736F70', X'73616D207379736F70', X'', X'', X'', X'', 10, 0),
               (2, X'53616D20205379736F70', X'73616D20207379736F70', X'', X'', X'', X'', 20, 0),
               (3, X'416E6E6120206465205672696573', X'616E6E6120206465207672696573', X'', X'', X'', X'', 30, 0);)");
    open();
    const struct {
        const char *typed;
        int level;
    } cases[] = {
        {"Sam Sysop", 10},      {"SAM SYSOP", 10},     {"Sam\xFFSysop", 10}, // the older of two look-alikes
        {"Sam  Sysop", 20},                                                  // the younger, as written
        {"Anna  de Vries", 30}, {"anna de vries", 30},                       // alone: found either way
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        const std::optional<UserFields> user = found(c.typed);
        ASSERT_TRUE(user.has_value());
        EXPECT_EQ(user->level, c.level);
    }
    // Both keep working: the younger's record is written back under its own key, and its
    // password is its own.
    std::optional<UserFields> younger = found("Sam  Sysop");
    ASSERT_TRUE(younger.has_value());
    younger->level = 21;
    ASSERT_TRUE(store->update(*younger).ok());
    ASSERT_TRUE(store->set_password("Sam  Sysop", "younger-secret").ok());
    bool matches = false;
    ASSERT_TRUE(store->check_password("Sam Sysop", "younger-secret", matches).ok());
    EXPECT_FALSE(matches);
    ASSERT_TRUE(store->check_password("Sam  Sysop", "younger-secret", matches).ok());
    EXPECT_TRUE(matches);
    EXPECT_EQ(found("Sam  Sysop")->level, 21);
    EXPECT_EQ(found("Sam Sysop")->level, 10);
}

// Layout 8 to 9: the history of refusals loses its own index, while a column, a view, an index
// and a trigger the sysop put on it stay and still work on the rows the upgrade carried over.
TEST_F(user_base_layouts, a_layout_8_base_keeps_what_the_sysop_built_on_the_history_of_refusals) {
    write_layout(8, rows_of_layout(8) + "ALTER TABLE refusals ADD COLUMN note TEXT DEFAULT 'none';"
                                        "UPDATE refusals SET note = 'the sysop''s' WHERE id = 7;"
                                        "CREATE INDEX refusals_by_time ON refusals (time);"
                                        "CREATE VIEW punishments AS SELECT name, time FROM refusals WHERE kind = 'punished';"
                                        "CREATE TABLE refusal_count (n INTEGER);"
                                        "INSERT INTO refusal_count VALUES (0);"
                                        "CREATE TRIGGER count_refusals AFTER INSERT ON refusals "
                                        "BEGIN UPDATE refusal_count SET n = n + 1; END;");
    open();
    EXPECT_EQ(query_text(path, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                               "tbl_name IN ('refusals', 'punishments') AND type <> 'table' ORDER BY name)"),
              "count_refusals punishments refusals_by_time");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM sqlite_sequence WHERE name = 'refusals'"), "0");
    EXPECT_EQ(query_text(path, "SELECT name || ' ' || time FROM punishments"), "John Caller 1000");
    RefusalEvent event;
    event.name = "Anna de Vries";
    event.time = 2000;
    ASSERT_TRUE(RefusalHistory(*store).record(event).ok());
    EXPECT_EQ(query_text(path, "SELECT n FROM refusal_count"), "1");
    EXPECT_EQ(query_text(path, "SELECT group_concat(note, ', ') FROM (SELECT note FROM refusals ORDER BY id)"),
              "the sysop's, none");
    EXPECT_EQ(query_text(path, "SELECT group_concat(id, ' ') FROM (SELECT id FROM refusals INDEXED BY "
                               "refusals_by_time ORDER BY time)"),
              "7 8");
}

// Layout 3 to 4: a base from before the history of refusals gains its table, keeps its
// users, and records and reads events by the name key, as UTF-8 text sqlite3 finds.
TEST_F(user_base_layouts, a_layout_3_base_gains_the_history_of_refusals) {
    write_layout(3, "INSERT INTO users VALUES (1, 'John Caller', 'john caller', '', '', '', '', 20, 5, NULL);");
    open();
    const uint32_t john_number = 1;
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), std::to_string(user_base_layout));
    ASSERT_TRUE(found("John Caller").has_value());
    RefusalEvent event;
    event.time = 1000;
    event.node = 2;
    event.user_number = john_number;
    event.name = "John Caller";
    event.menu = "FILES";
    event.reason = "M\x94ller's modem"; // CP437 in memory
    event.level_before = 20;
    event.level_after = 5;
    event.list_lines = 1;
    event.message_area = 1;
    event.message_number = 7;
    ASSERT_TRUE(RefusalHistory(*store).record(event).ok());
    std::vector<RefusalEvent> events;
    ASSERT_TRUE(RefusalHistory(*store).of("JOHN  caller", events).ok());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, event.id);
    EXPECT_EQ(events[0].node, std::optional<int>(2));
    EXPECT_EQ(events[0].menu, "FILES");
    EXPECT_EQ(events[0].level_after, std::optional<uint16_t>(5));
    EXPECT_EQ(events[0].message_number, std::optional<uint32_t>(7));
    EXPECT_FALSE(events[0].expiry_level.has_value());
    EXPECT_EQ(events[0].reason, "M\x94ller's modem");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM refusals WHERE name = 'John Caller' AND menu = 'FILES' "
                               "AND reason = 'Möller''s modem'"),
              "1");
    ASSERT_TRUE(RefusalHistory(*store).of("Anna", events).ok());
    EXPECT_TRUE(events.empty());
}

// Layout 5 adds the SSH keys: a base of layout 4 gains the table at its next open, and a
// user's keys are found by the name key, held once, and go with the user.
TEST_F(user_base_layouts, a_layout_4_base_gains_ssh_keys_that_belong_to_their_user) {
    write_layout(4, "INSERT INTO users VALUES (1, 'John Caller', 'john caller', '', '', '', '', 10, 5, NULL);"
                    "INSERT INTO users VALUES (2, 'Anna de Vries', 'anna de vries', '', '', '', '', 10, 5, NULL);");
    open();
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), std::to_string(user_base_layout));
    const SshPublicKey first{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIFirst", "john@K\x94ln"};
    const SshPublicKey second{"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABSecond", ""};
    ASSERT_TRUE(SshKeys(*store).add("john  CALLER", first).ok());
    ASSERT_TRUE(SshKeys(*store).add("John Caller", second).ok());
    const Status twice = SshKeys(*store).add("John Caller", first);
    EXPECT_EQ(twice.message(), "John Caller has that key already");
    EXPECT_FALSE(SshKeys(*store).add("Nobody", first).ok());

    std::vector<SshPublicKey> keys;
    ASSERT_TRUE(SshKeys(*store).list("John Caller", keys).ok());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].base64, first.base64);
    EXPECT_EQ(keys[0].comment, "john@K\x94ln");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM ssh_keys WHERE comment = 'john@Köln'"), "1");
    EXPECT_EQ(keys[1].type, "ssh-rsa");
    ASSERT_TRUE(SshKeys(*store).list("Anna de Vries", keys).ok());
    EXPECT_TRUE(keys.empty());

    ASSERT_TRUE(SshKeys(*store).remove("John Caller", second).ok());
    EXPECT_FALSE(SshKeys(*store).remove("John Caller", second).ok());
    ASSERT_TRUE(SshKeys(*store).list("John Caller", keys).ok());
    EXPECT_EQ(keys.size(), 1u);

    // A user removed takes the keys along: a new user of the same name starts without them.
    ASSERT_TRUE(store->remove("John Caller").ok());
    store->set_name_hold(0); // the sysop gives the name again at once
    added(make_user("John Caller"));
    ASSERT_TRUE(SshKeys(*store).list("John Caller", keys).ok());
    EXPECT_TRUE(keys.empty());
}

// A base of layout 2 held its texts as blobs: CP437 as callers typed them, UTF-8 where the
// sysop typed them on the command line. Opened, it holds UTF-8 TEXT that sqlite3 finds by
// plain text, the module still gets CP437, the two spellings of one name become one name
// (the younger one findable by its number), and no number is given twice.
// A layout 6 base renamed by hand before the triggers came: each stale key is made right,
// unless another user holds that key (then it is told at the login); a look-alike's own
// key is kept.
TEST_F(user_base_layouts, a_layout_6_base_gets_its_stale_name_keys_made_right) {
    write_layout(6, "INSERT INTO users (number, name, name_key, alias, phone, city, language, level, expiry_level) "
                    "VALUES (1, 'John Caller', 'johnny old', '', '', '', 'English', 20, 5), "
                    "(2, 'Anna de Vries', 'anna de vries', '', '', '', 'English', 20, 5), "
                    "(3, 'Sam  Sysop', 'sam  sysop', '', '', '', 'English', 20, 5), "
                    "(4, 'Sam Sysop', 'sam sysop', '', '', '', 'English', 20, 5), "
                    "(5, 'Anna  de Vries', 'stale', '', '', '', 'English', 20, 5);");
    open();
    const struct {
        int number;
        const char *key;
        bool fits;
    } expected[] = {
        {1, "john caller", true}, {2, "anna de vries", true}, {3, "sam  sysop", true},
        {4, "sam sysop", true},   {5, "stale", false},
    };
    for (const auto &user : expected) {
        SCOPED_TRACE(user.number);
        EXPECT_EQ(query_text(path, ("SELECT name_key FROM users WHERE number = " + std::to_string(user.number)).c_str()),
                  user.key);
        std::optional<UserFields> record;
        ASSERT_TRUE(store->read(static_cast<uint32_t>(user.number), record).ok());
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(store->check_name_key(*record).ok(), user.fits);
    }
    EXPECT_EQ(found("John Caller")->number, 1u);
    EXPECT_FALSE(found("Johnny Old").has_value());
}

TEST_F(user_base_layouts, a_layout_2_base_becomes_utf8_text_in_one_upgrade) {
    write_layout(2, R"(
        -- Zo<0x89> Nieuw (CP437), registered by telnet, from K<0x94>ln
        INSERT INTO users VALUES (1, X'5A6F89204E69657577', X'7A6F89206E69657577', X'', X'', X'4B946C6E',
                                  X'456E676C697368', 20, 5, 'hash of one');
        -- Björn Test as the UTF-8 bytes that user add stored
        INSERT INTO users VALUES (2, X'426AC3B6726E2054657374', X'626AC3B6726E2074657374', X'', X'', X'',
                                  X'', 30, 0, NULL);
        -- Bj<0x94>rn Test (CP437): the same name, registered by telnet
        INSERT INTO users VALUES (3, X'426A94726E2054657374', X'626A94726E2074657374', X'', X'', X'',
                                  X'', 40, 0, NULL);
        INSERT INTO users VALUES (5, X'476F6E65', X'676F6E65', X'', X'', X'', X'', 10, 0, NULL);
        DELETE FROM users WHERE number = 5;
        -- A column another layout step may have added before this one ran.
        ALTER TABLE users ADD COLUMN "punished until" INTEGER NOT NULL DEFAULT 0;
        UPDATE users SET "punished until" = 99 WHERE number = 3;
        -- What a sysop may have built on the table for his own reports.
        CREATE VIEW high_levels AS SELECT number, name FROM users WHERE level >= 30;
        CREATE INDEX by_city ON users (city);
        CREATE TABLE changes (number INTEGER, level INTEGER);
        CREATE TRIGGER level_changes AFTER UPDATE OF level ON users
            BEGIN INSERT INTO changes VALUES (new.number, new.level); END;)");
    open();

    EXPECT_EQ(query_text(path, "PRAGMA user_version"), std::to_string(user_base_layout));
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM users WHERE typeof(name) <> 'text' OR "
                               "typeof(name_key) <> 'text' OR typeof(city) <> 'text' OR typeof(alias) <> 'text'"),
              "0");
    EXPECT_EQ(query_text(path, "SELECT number FROM users WHERE name = 'Zoë Nieuw' AND city = 'Köln'"), "1");
    EXPECT_EQ(query_text(path, "SELECT password_hash FROM users WHERE number = 1"), "hash of one");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM users WHERE name = 'Björn Test'"), "2");

    const std::optional<UserFields> zoe = found("zo\x89 NIEUW");
    ASSERT_TRUE(zoe.has_value());
    EXPECT_EQ(zoe->name, "Zo\x89 Nieuw");
    EXPECT_EQ(zoe->city, "K\x94ln");
    EXPECT_EQ(zoe->language, "English");
    EXPECT_EQ(zoe->level, 20);
    const std::optional<UserFields> older = found("Bj\x94rn Test");
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older->number, 2u);
    EXPECT_EQ(older->name, "Bj\x94rn Test"); // the sysop's UTF-8 is CP437 for the module now
    const std::optional<UserFields> younger = found("Bj\x94rn Test #3");
    ASSERT_TRUE(younger.has_value());
    EXPECT_EQ(younger->number, 3u);
    EXPECT_EQ(younger->name, "Bj\x94rn Test");

    EXPECT_EQ(query_text(path, "SELECT group_concat(\"punished until\") FROM users"), "0,0,99");
    // The sysop's view, index and trigger work on the new table.
    EXPECT_EQ(query_text(path, "SELECT group_concat(number) FROM high_levels"), "2,3");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM sqlite_master WHERE name IN ('by_city', 'level_changes') "
                               "AND tbl_name = 'users'"),
              "2");
    std::optional<UserFields> raised = found("Zo\x89 Nieuw");
    raised->level = 21;
    ASSERT_TRUE(store->update(*raised).ok());
    EXPECT_EQ(query_text(path, "SELECT number || ' ' || level FROM changes"), "1 21");

    // Number 5 was given once: the next user gets 6.
    EXPECT_EQ(added(make_user("New Caller")).number, 6u);
    reopen(); // an upgraded base opens as it is
    EXPECT_EQ(found("Zo\x89 Nieuw")->number, 1u);
}

// An upgrade that cannot finish leaves the base as it was: here the younger of two spellings
// of one name finds even its numbered key taken, by a user literally named so.
TEST_F(user_base_layouts, an_upgrade_that_fails_leaves_the_layout_2_base_untouched) {
    write_layout(2, R"(
        -- Bj<0x94>rn Test #3, Björn Test in UTF-8, Bj<0x94>rn Test in CP437
        INSERT INTO users VALUES (1, X'426A94726E2054657374202333', X'626A94726E2074657374202333', X'', X'', X'', X'', 10, 0, NULL);
        INSERT INTO users VALUES (2, X'426AC3B6726E2054657374', X'626AC3B6726E2074657374', X'', X'', X'', X'', 20, 0, NULL);
        INSERT INTO users VALUES (3, X'426A94726E2054657374', X'626A94726E2074657374', X'', X'', X'', X'', 30, 0, NULL);)");
    const Status opened = UserStore::open(path, store);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.message().find("cannot upgrade the user table to UTF-8 text"), std::string::npos)
        << opened.message();
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), "2");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM users WHERE typeof(name) = 'blob'"), "3");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM sqlite_master WHERE name = 'users_text'"), "0");
}

} // namespace
} // namespace pexhost
