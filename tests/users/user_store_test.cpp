// The user base on a real SQLite file: unique names without regard to ASCII case, exact
// CP437 bytes, update, remove, list, set_field and its errors, passwords, and a writer
// killed at random moments that never leaves a half-changed user behind, and the write-back
// of a session: only what its module changed, over what others changed meanwhile.
#include "pexhost/users/UserStore.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace pexhost {
namespace {

using test_support::TemporaryDirectory;

UserFields make_user(const std::string &name, uint16_t level = 10) {
    UserFields user;
    user.name = name;
    user.alias = "alias of " + name.substr(0, 20);
    user.city = "Rotterdam";
    user.phone = "010-5551234";
    user.language = "English";
    user.level = level;
    user.expiry_level = 5;
    return user;
}

// The single text a query gives, read straight from the file with SQLite.
std::string query_text(const std::string &path, const char *sql) {
    sqlite3 *database = nullptr;
    std::string text = "(query failed)";
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
            text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
    return text;
}

// The table of users of layout 2, as that pexhost made it: every text a blob of its bytes.
constexpr const char *layout_2_users_table = R"(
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
    );)";

struct user_base : testing::Test {
    TemporaryDirectory directory;
    std::string path = directory.file("users.db");
    std::unique_ptr<UserStore> store;

    void SetUp() override { ASSERT_TRUE(UserStore::open(path, store).ok()); }

    void reopen() {
        store.reset();
        const Status opened = UserStore::open(path, store);
        ASSERT_TRUE(opened.ok()) << opened.message();
    }
    UserFields added(UserFields user) {
        const Status status = store->add(user);
        EXPECT_TRUE(status.ok()) << status.message();
        return user;
    }
    std::optional<UserFields> found(const std::string &name) {
        std::optional<UserFields> user;
        const Status status = store->find(name, user);
        EXPECT_TRUE(status.ok()) << status.message();
        return user;
    }
};

TEST_F(user_base, names_are_unique_without_regard_to_ascii_case) {
    const UserFields john = added(make_user("John Caller"));
    EXPECT_EQ(john.number, 1u);
    for (const char *spelling : {"John Caller", "JOHN CALLER", "john caller", "jOhN cAlLeR"}) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(found(spelling), john);
        UserFields twin = make_user(spelling);
        const Status status = store->add(twin);
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.message(), "a user named John Caller already exists (number 1)");
    }
    EXPECT_EQ(found("John Calle"), std::nullopt);
    EXPECT_EQ(added(make_user("Anna de Vries")).number, 2u);
}

// A name that looks like a stored one on a caller's screen is that name: found as it, and
// never added beside it.
TEST_F(user_base, look_alike_names_are_the_stored_name) {
    const UserFields sam = added(make_user("Sam Sysop"));
    for (const char *spelling : {"Sam  Sysop", " Sam Sysop", "Sam Sysop  ", "sam \xFF SYSOP", "Sam\xFFSysop",
                                 "Sam\tSysop", "Sam\x7FSysop"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(found(spelling), sam);
        UserFields twin = make_user(spelling);
        EXPECT_FALSE(store->add(twin).ok());
    }
    EXPECT_EQ(found("SamSysop"), std::nullopt);
    EXPECT_EQ(found("Sam Sysop2"), std::nullopt);
    // A new name is refused when it holds what only looks like a blank, or a doubled blank;
    // a renaming likewise.
    for (const char *name : {"Anna\xFF" "de Vries", "Anna  de Vries", "Anna\xFF"}) {
        SCOPED_TRACE(name);
        UserFields user = make_user(name);
        const Status status = store->add(user);
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.message().find("name has"), std::string::npos) << status.message();
        EXPECT_FALSE(store->set_field("Sam Sysop", "name", name).ok());
    }
    EXPECT_EQ(found("Sam Sysop"), sam);
}

// A base written before names were keyed by their look: its names are found after the
// upgrade, and of two stored look-alikes the older owns the name while the younger is still
// found as it was written.
TEST_F(user_base, names_of_an_older_base_stay_findable) {
    store.reset();
    {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        const char *old_base = R"(
            DELETE FROM users;
            INSERT INTO users (number, name, name_key, alias, phone, city, language, level, expiry_level)
            VALUES (1, X'53616D205379736F70', X'73616D207379736F70', X'', X'', X'', X'', 10, 0),
                   (2, X'53616D20205379736F70', X'73616D20207379736F70', X'', X'', X'', X'', 20, 0),
                   (3, X'416E6E6120206465205672696573', X'616E6E6120206465207672696573', X'', X'', X'', X'', 30, 0);
            PRAGMA user_version = 1;)";
        ASSERT_EQ(sqlite3_exec(database, old_base, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database);
        sqlite3_close(database);
    }
    ASSERT_TRUE(UserStore::open(path, store).ok());
    const struct {
        const char *typed;
        int level;
    } cases[] = {
        {"Sam Sysop", 10}, {"SAM SYSOP", 10}, {"Sam\xFFSysop", 10}, // the older of two look-alikes
        {"Sam  Sysop", 20},                                        // the younger, as written
        {"Anna  de Vries", 30}, {"anna de vries", 30},             // alone: found either way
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

// Layout 3 to 4: a base from before the history of refusals gains its table, keeps its
// users, and records and reads events by the name key, as UTF-8 text sqlite3 finds.
TEST_F(user_base, a_layout_3_base_gains_the_history_of_refusals) {
    UserFields john = make_user("John Caller", 20);
    ASSERT_TRUE(store->add(john).ok());
    store.reset();
    {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(database, "DROP TABLE refusals; PRAGMA user_version = 3;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(database);
        sqlite3_close(database);
    }
    ASSERT_TRUE(UserStore::open(path, store).ok());
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), "5");
    ASSERT_TRUE(found("John Caller").has_value());
    RefusalEvent event;
    event.time = 1000;
    event.node = 2;
    event.user_number = john.number;
    event.name = "John Caller";
    event.menu = "FILES";
    event.reason = "M\x94ller's modem"; // CP437 in memory
    event.level_before = 20;
    event.level_after = 5;
    event.list_lines = 1;
    event.message_area = 1;
    event.message_number = 7;
    ASSERT_TRUE(store->record_refusal(event).ok());
    std::vector<RefusalEvent> events;
    ASSERT_TRUE(store->refusal_history("JOHN  caller", events).ok());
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
    ASSERT_TRUE(store->refusal_history("Anna", events).ok());
    EXPECT_TRUE(events.empty());
}

// Layout 5 adds the SSH keys: a base of layout 4 gains the table at its next open, and a
// user's keys are found by the name key, held once, and go with the user.
TEST_F(user_base, a_layout_4_base_gains_ssh_keys_that_belong_to_their_user) {
    added(make_user("John Caller"));
    added(make_user("Anna de Vries"));
    store.reset();
    {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(database, "DROP TABLE ssh_keys; PRAGMA user_version = 4;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(database);
    }
    reopen();
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), "5");
    const SshPublicKey first{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIFirst", "john@K\x94ln"};
    const SshPublicKey second{"ssh-rsa", "AAAAB3NzaC1yc2EAAAADAQABSecond", ""};
    ASSERT_TRUE(store->add_ssh_key("john  CALLER", first).ok());
    ASSERT_TRUE(store->add_ssh_key("John Caller", second).ok());
    const Status twice = store->add_ssh_key("John Caller", first);
    EXPECT_EQ(twice.message(), "John Caller has that key already");
    EXPECT_FALSE(store->add_ssh_key("Nobody", first).ok());

    std::vector<SshPublicKey> keys;
    ASSERT_TRUE(store->ssh_keys("John Caller", keys).ok());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].base64, first.base64);
    EXPECT_EQ(keys[0].comment, "john@K\x94ln");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM ssh_keys WHERE comment = 'john@Köln'"), "1");
    EXPECT_EQ(keys[1].type, "ssh-rsa");
    ASSERT_TRUE(store->ssh_keys("Anna de Vries", keys).ok());
    EXPECT_TRUE(keys.empty());

    ASSERT_TRUE(store->remove_ssh_key("John Caller", second).ok());
    EXPECT_FALSE(store->remove_ssh_key("John Caller", second).ok());
    ASSERT_TRUE(store->ssh_keys("John Caller", keys).ok());
    EXPECT_EQ(keys.size(), 1u);

    // A user removed takes the keys along: a new user of the same name starts without them.
    ASSERT_TRUE(store->remove("John Caller").ok());
    added(make_user("John Caller"));
    ASSERT_TRUE(store->ssh_keys("John Caller", keys).ok());
    EXPECT_TRUE(keys.empty());
}

// A base of layout 2 held its texts as blobs: CP437 as callers typed them, UTF-8 where the
// sysop typed them on the command line. Opened, it holds UTF-8 TEXT that sqlite3 finds by
// plain text, the module still gets CP437, the two spellings of one name become one name
// (the younger one findable by its number), and no number is given twice.
TEST_F(user_base, a_layout_2_base_becomes_utf8_text_in_one_upgrade) {
    store.reset();
    std::filesystem::remove(path);
    {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        const std::string layout_2 = std::string(layout_2_users_table) + R"(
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
                BEGIN INSERT INTO changes VALUES (new.number, new.level); END;
            PRAGMA user_version = 2;)";
        ASSERT_EQ(sqlite3_exec(database, layout_2.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database);
        sqlite3_close(database);
    }
    const Status opened = UserStore::open(path, store);
    ASSERT_TRUE(opened.ok()) << opened.message();

    EXPECT_EQ(query_text(path, "PRAGMA user_version"), "5");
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
TEST_F(user_base, an_upgrade_that_fails_leaves_the_layout_2_base_untouched) {
    store.reset();
    std::filesystem::remove(path);
    {
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        const std::string layout_2 = std::string(layout_2_users_table) + R"(
            -- Bj<0x94>rn Test #3, Björn Test in UTF-8, Bj<0x94>rn Test in CP437
            INSERT INTO users VALUES (1, X'426A94726E2054657374202333', X'626A94726E2074657374202333', X'', X'', X'', X'', 10, 0, NULL);
            INSERT INTO users VALUES (2, X'426AC3B6726E2054657374', X'626AC3B6726E2074657374', X'', X'', X'', X'', 20, 0, NULL);
            INSERT INTO users VALUES (3, X'426A94726E2054657374', X'626A94726E2074657374', X'', X'', X'', X'', 30, 0, NULL);
            PRAGMA user_version = 2;)";
        ASSERT_EQ(sqlite3_exec(database, layout_2.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database);
        sqlite3_close(database);
    }
    const Status opened = UserStore::open(path, store);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.message().find("cannot upgrade the user table to UTF-8 text"), std::string::npos)
        << opened.message();
    EXPECT_EQ(query_text(path, "PRAGMA user_version"), "2");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM users WHERE typeof(name) = 'blob'"), "3");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM sqlite_master WHERE name = 'users_text'"), "0");
}

TEST_F(user_base, cp437_bytes_and_sql_quotes_are_kept_exactly) {
    const std::string names[] = {
        "Jos\x82 M\x81ller",                       // é, ü
        "JOS\x90 M\x9AL",                          // É, Ü: not the same name as any other here
        "\xFE\xFE Sysop \xDB\xB0",                 // blocks and shades
        "O'Brien\"; DROP TABLE users; --",         // quotes reach SQL only as bound values
        "Robert') OR ('1'='1",
    };
    for (const auto &name : names) {
        UserFields user = make_user(name);
        user.city = "K\x94ln \xFF";  // ö and the CP437 no-break space
        added(user);
    }
    reopen();
    std::vector<UserFields> users;
    ASSERT_TRUE(store->list(users).ok());
    ASSERT_EQ(users.size(), std::size(names));
    for (std::size_t i = 0; i < users.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(users[i].name, names[i]);
        EXPECT_EQ(users[i].city, "K\x94ln \xFF");
    }
    // ASCII letters fold; the bytes above 0x7F are compared as they are.
    EXPECT_TRUE(found("jos\x82 m\x81LLER"));
    EXPECT_FALSE(found("Jos\x90 M\x81ller"));
    EXPECT_FALSE(found("Robert"));
}

TEST_F(user_base, update_changes_every_field_by_number_and_keeps_the_password) {
    UserFields john = added(make_user("John Caller"));
    added(make_user("Anna de Vries"));
    ASSERT_TRUE(store->set_password("John Caller", "correct horse").ok());
    john.name = "John Q. Caller";
    john.alias = "JQ";
    john.city = "Den Haag";
    john.phone = "070-5550000";
    john.language = "Nederlands";
    john.level = 65535;
    john.expiry_level = 0;
    ASSERT_TRUE(store->update(john).ok());
    reopen();
    EXPECT_EQ(found("john q. caller"), john);
    EXPECT_FALSE(found("John Caller"));
    bool matches = false;
    ASSERT_TRUE(store->check_password("John Q. Caller", "correct horse", matches).ok());
    EXPECT_TRUE(matches);

    const struct {
        const char *name;
        void (*change)(UserFields &);
        const char *message;
    } refusals[] = {
        {"name of another user", [](UserFields &u) { u.name = "ANNA DE VRIES"; },
         "a user named Anna de Vries already exists (number 2)"},
        {"unknown number", [](UserFields &u) { u.number = 99; }, "no user with number 99"},
        {"invalid field", [](UserFields &u) { u.phone = std::string(20, '5'); },
         "phone is longer than 19 characters"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        UserFields changed = john;
        changed.level = 1;
        refusal.change(changed);
        const Status status = store->update(changed);
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.message(), refusal.message);
        EXPECT_EQ(found("John Q. Caller"), john) << "nothing changed";
    }
}

TEST_F(user_base, remove_and_list_keep_numbers_that_were_given) {
    added(make_user("First"));
    added(make_user("Second"));
    added(make_user("Third"));
    ASSERT_TRUE(store->remove("SECOND").ok());
    const Status again = store->remove("Second");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "no user named Second");
    EXPECT_FALSE(found("Second"));
    // A removed user's number is never given to a newcomer.
    EXPECT_EQ(added(make_user("Second")).number, 4u);
    std::vector<UserFields> users;
    ASSERT_TRUE(store->list(users).ok());
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto &user : users)
        seen.emplace_back(user.number, user.name);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{
                        {1, "First"}, {3, "Third"}, {4, "Second"}}));
}

TEST_F(user_base, set_field_sets_one_field_or_says_what_was_wrong) {
    added(make_user("John Caller", 20));
    added(make_user("Anna de Vries"));
    const struct {
        const char *field;
        std::string value;
        const char *message;  // empty: accepted
    } cases[] = {
        {"alias", "Johnny", ""},
        {"city", "", ""},
        {"phone", "070-1", ""},
        {"language", "Dutch", ""},
        {"level", "0", ""},
        {"level", "65535", ""},
        {"expire-level", "00042", ""},
        {"level", "65536", "level must be a whole number from 0 to 65535, not \"65536\""},
        {"level", "-1", "level must be a whole number from 0 to 65535, not \"-1\""},
        {"level", "", "level must be a whole number from 0 to 65535, not \"\""},
        {"expire-level", "12x",
         "expire-level must be a whole number from 0 to 65535, not \"12x\""},
        {"level", " 5", "level must be a whole number from 0 to 65535, not \" 5\""},
        {"level", "99999999999999999999",
         "level must be a whole number from 0 to 65535, not \"99999999999999999999\""},
        {"shoe", "42",
         "unknown field \"shoe\" (the fields are name, alias, city, phone, language, level "
         "and expire-level)"},
        {"Level", "1",
         "unknown field \"Level\" (the fields are name, alias, city, phone, language, level "
         "and expire-level)"},
        {"number", "7",
         "unknown field \"number\" (the fields are name, alias, city, phone, language, level "
         "and expire-level)"},
        {"city", std::string(26, 'c'), "city is longer than 25 characters"},
        {"name", "anna DE VRIES", "a user named Anna de Vries already exists (number 2)"},
        {"name", "John ", "name ends with a blank"},
    };
    UserFields expected = *found("John Caller");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        const Status status = store->set_field("john caller", c.field, c.value);
        EXPECT_EQ(status.message(), c.message);
        if (status.ok()) {
            ASSERT_TRUE(assign_user_field(expected, c.field, c.value).ok());
        }
        EXPECT_EQ(found("John Caller"), expected);
    }
    EXPECT_EQ(expected.expiry_level, 42);
    EXPECT_EQ(expected.level, 65535);

    const Status nobody = store->set_field("Nobody", "level", "1");
    EXPECT_EQ(nobody.message(), "no user named Nobody");

    // Several fields at once: all or none.
    const Status mixed = store->set_fields("John Caller", {{"level", "7"}, {"alias", "\x1B"}});
    EXPECT_FALSE(mixed.ok());
    EXPECT_EQ(found("John Caller"), expected);
    UserFields changed;
    ASSERT_TRUE(store->set_fields("John Caller", {{"level", "7"}, {"name", "John Q. Caller"}},
                                  &changed).ok());
    EXPECT_EQ(changed.level, 7);
    EXPECT_EQ(found("John Q. Caller"), changed);
}

TEST_F(user_base, passwords_match_only_themselves_and_are_never_stored_in_the_clear) {
    added(make_user("John Caller"));
    added(make_user("Anna de Vries"));
    const std::string password = "Tr0ub4dor&3-correct-horse";
    EXPECT_FALSE(store->has_password("John Caller"));
    ASSERT_TRUE(store->set_password("john caller", password).ok());
    EXPECT_TRUE(store->has_password("JOHN CALLER"));
    EXPECT_FALSE(store->has_password("Anna de Vries"));
    EXPECT_FALSE(store->has_password("Nobody"));

    const struct {
        const char *name;
        std::string password;
        bool matches;
    } cases[] = {
        {"John Caller", password, true},
        {"john caller", password, true},
        {"John Caller", "tr0ub4dor&3-correct-horse", false},
        {"John Caller", password + " ", false},
        {"John Caller", password.substr(0, password.size() - 1), false},
        {"John Caller", "", false},
        {"Anna de Vries", password, false},  // no password: nothing matches
        {"Anna de Vries", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.password);
        bool matches = !c.matches;
        ASSERT_TRUE(store->check_password(c.name, c.password, matches).ok());
        EXPECT_EQ(matches, c.matches);
    }
    bool matches = true;
    EXPECT_EQ(store->check_password("Nobody", password, matches).message(), "no user named Nobody");
    EXPECT_FALSE(matches);
    EXPECT_EQ(store->set_password("Nobody", password).message(), "no user named Nobody");
    EXPECT_EQ(store->set_password("Anna de Vries", "").message(), "the password is empty");

    const std::string on_disk = test_support::read_file(path) + test_support::read_file(path + "-wal");
    EXPECT_EQ(on_disk.find(password), std::string::npos) << "the password is in the file";
    EXPECT_NE(on_disk.find("John Caller"), std::string::npos) << "the check reads the real file";
    EXPECT_EQ(query_text(path, "SELECT substr(password_hash, 1, 10) FROM users WHERE number = 1"),
              "$argon2id$");
}

TEST_F(user_base, a_new_user_base_and_its_journal_are_readable_by_their_owner_only) {
    added(make_user("John Caller"));
    ASSERT_TRUE(store->set_password("John Caller", "a secret of some length").ok());
    for (const std::string &file : {path, path + "-wal"}) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(user_base, a_file_that_is_not_a_user_base_is_refused_with_its_path) {
    const std::string text = directory.file("notes.txt");
    std::ofstream(text) << "this is not a database, it is a note of some length to be sure\n";
    std::unique_ptr<UserStore> other;
    const Status status = UserStore::open(text, other);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(status.message().rfind(text + ": ", 0), 0u) << status.message();
    EXPECT_NE(status.message().find("not a database"), std::string::npos) << status.message();

    const Status missing_directory = UserStore::open(directory.file("no/such/users.db"), other);
    EXPECT_FALSE(missing_directory.ok());
    EXPECT_NE(missing_directory.message().find("no/such/users.db"), std::string::npos);

    // A user base made by a newer pexhost is left alone.
    added(make_user("John Caller"));
    store.reset();
    sqlite3 *database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(database);
    const Status newer = UserStore::open(path, other);
    EXPECT_FALSE(newer.ok());
    EXPECT_NE(newer.message().find("layout 9"), std::string::npos) << newer.message();
}

// Several nodes adding users at once: each waits for the others' transactions instead of
// failing with a locked database, and every user gets a number of its own.
TEST(user_store_nodes, nodes_writing_at_once_wait_for_each_other) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    {
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open(path, store).ok());
    }
    ASSERT_EQ(query_text(path, "PRAGMA journal_mode"), "wal");
    constexpr int nodes = 4, users_per_node = 40;
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    for (int node = 0; node < nodes; ++node) {
        children.push_back(std::make_unique<test_support::ChildProcess>([&](const auto &) {
            std::unique_ptr<UserStore> store;
            if (!UserStore::open(path, store).ok())
                return 3;
            for (int i = 0; i < users_per_node; ++i) {
                UserFields user = make_user("Node " + std::to_string(node) + " User " +
                                            std::to_string(i));
                if (!store->add(user).ok() || !store->set_field(user.name, "level", "7").ok())
                    return 4;
            }
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (const auto &child : children)
        EXPECT_TRUE(child->wait().exited(0)) << "a node failed";
    std::unique_ptr<UserStore> store;
    ASSERT_TRUE(UserStore::open(path, store).ok());
    std::vector<UserFields> users;
    ASSERT_TRUE(store->list(users).ok());
    ASSERT_EQ(users.size(), static_cast<std::size_t>(nodes * users_per_node));
    for (std::size_t i = 0; i < users.size(); ++i) {
        EXPECT_EQ(users[i].number, i + 1);
        EXPECT_EQ(users[i].level, 7);
    }
}

// A child updates one user in a loop, flipping several fields at once between two
// versions, and is killed at a random moment; the user must read back as one version
// whole. The child opens its own connection: SQLite connections never cross a fork.
TEST(user_store_crash, a_writer_killed_mid_update_leaves_the_user_old_or_new) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    UserFields version_a = make_user("John Caller", 100);
    UserFields version_b = version_a;
    version_b.alias = "Somebody Else Entirely";
    version_b.city = "Den Haag";
    version_b.phone = "070-5550000";
    version_b.language = "Nederlands";
    version_b.level = 200;
    version_b.expiry_level = 2;
    {
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open(path, store).ok());
        ASSERT_TRUE(store->add(version_a).ok());
        version_b.number = version_a.number;
    }

    std::mt19937 random(20261222);
    constexpr int trials = 30;
    int seen_a = 0, seen_b = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        test_support::ChildProcess child([&](const test_support::ChildProcess::Reporter &updated) {
            std::unique_ptr<UserStore> store;
            if (!UserStore::open(path, store).ok())
                return 3;
            // Bounded: the parent kills long before the loop could end by itself.
            for (int round = 0; round < 100000; ++round) {
                if (!store->update(round % 2 == 0 ? version_b : version_a).ok())
                    return 4;
                if (!updated.report())
                    return 5;
            }
            return 0;
        });
        // Let a random number of updates commit, then kill during one of the next.
        const int commits = std::uniform_int_distribution<int>(1, 40)(random);
        int committed = 0;
        while (committed < commits && child.next_report())
            ++committed;
        usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        child.kill(SIGKILL);
        const test_support::ChildProcess::End end = child.wait();
        ASSERT_EQ(committed, commits) << "the writer stopped by itself";
        ASSERT_NE(end.signal, 0) << "the writer exited with " << end.exit_status;

        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open(path, store).ok());
        std::optional<UserFields> user;
        ASSERT_TRUE(store->find("John Caller", user).ok());
        ASSERT_TRUE(user);
        if (*user == version_a)
            ++seen_a;
        else if (*user == version_b)
            ++seen_b;
        else
            ADD_FAILURE() << "a mixed record: alias " << user->alias << ", city " << user->city
                          << ", level " << user->level;
        store.reset();
        EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(seen_a + seen_b, trials);
}

} // namespace
} // namespace pexhost

namespace pexhost {
namespace {

// Runs SQL on the file with a connection of its own, as the sysop's sqlite3 would.
void run_sql(const std::string &path, const char *sql) {
    sqlite3 *database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char *error = nullptr;
    const int result = sqlite3_exec(database, sql, nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(database);
    ASSERT_EQ(result, SQLITE_OK) << message;
}

// A session read the record (before), its module changed it (after), and meanwhile someone
// else ran other_sql on the base; then the write-back.
TEST_F(user_base, write_back_writes_what_the_module_changed_and_keeps_what_others_changed) {
    const struct {
        const char *what;
        const char *other_sql; // may be empty
        std::function<void(UserFields &)> module;
        std::function<void(UserFields &)> expected; // from the record as first stored
        std::vector<std::string> overwritten;
        bool removed = false;
    } cases[] = {
        {"nobody else wrote", "", [](UserFields &u) { u.level = 5; },
         [](UserFields &u) { u.level = 5; }, {}},
        {"the sysop changed other fields", "UPDATE users SET city = 'Haarlem', expiry_level = 10",
         [](UserFields &u) { u.level = 5; },
         [](UserFields &u) { u.level = 5, u.city = "Haarlem", u.expiry_level = 10; }, {}},
        {"both changed the level: the module's wins", "UPDATE users SET level = 0",
         [](UserFields &u) { u.level = 5; }, [](UserFields &u) { u.level = 5; }, {"level"}},
        {"a rename meanwhile holds", "UPDATE users SET name = 'Jan Beller', name_key = 'jan beller'",
         [](UserFields &u) { u.city = "Delft"; },
         [](UserFields &u) { u.name = "Jan Beller", u.city = "Delft"; }, {}},
        {"both set the level to the same value: nothing to report", "UPDATE users SET level = 5",
         [](UserFields &u) { u.level = 5; }, [](UserFields &u) { u.level = 5; }, {}},
        {"the same bytes stored as text are no change", "UPDATE users SET city = 'Rotterdam'",
         [](UserFields &u) { u.city = "Delft"; }, [](UserFields &u) { u.city = "Delft"; }, {}},
        {"the name and number are not the module's to write", "",
         [](UserFields &u) { u.name = "Someone Else", u.number = 7; }, [](UserFields &) {}, {}},
        {"a removed user is not created again", "DELETE FROM users",
         [](UserFields &u) { u.level = 5; }, nullptr, {}, true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        run_sql(path, "DELETE FROM users");
        const UserFields before = added(make_user("John Caller", 20));
        if (*test.other_sql != '\0')
            run_sql(path, test.other_sql);
        UserFields after = before;
        test.module(after);
        WriteBackOutcome outcome;
        const Status written = store->write_back(before, after, outcome);
        ASSERT_TRUE(written.ok()) << written.message();
        EXPECT_EQ(outcome.removed, test.removed);
        std::vector<std::string> overwritten;
        for (const auto &field : outcome.overwritten)
            overwritten.push_back(field.field);
        EXPECT_EQ(overwritten, test.overwritten);

        std::optional<UserFields> now;
        ASSERT_TRUE(store->read(before.number, now).ok());
        if (!test.expected) {
            EXPECT_FALSE(now);
            std::vector<UserFields> users;
            ASSERT_TRUE(store->list(users).ok());
            EXPECT_TRUE(users.empty());
            continue;
        }
        UserFields expected = before;
        test.expected(expected);
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, expected);
    }
}

TEST_F(user_base, write_back_reports_what_the_other_writer_had_stored) {
    const UserFields before = added(make_user("John Caller", 20));
    run_sql(path, "UPDATE users SET level = 0, city = 'Haarlem'");
    UserFields after = before;
    after.level = 5;
    WriteBackOutcome outcome;
    ASSERT_TRUE(store->write_back(before, after, outcome).ok());
    ASSERT_EQ(outcome.overwritten.size(), 1u);
    EXPECT_EQ(outcome.overwritten[0].field, "level");
    EXPECT_EQ(outcome.overwritten[0].stored, "0");
    EXPECT_EQ(outcome.overwritten[0].before, "20");
    EXPECT_EQ(outcome.overwritten[0].after, "5");
}

TEST_F(user_base, write_back_leaves_the_name_and_its_unique_key_alone) {
    const UserFields before = added(make_user("John Caller", 20));
    run_sql(path, "CREATE TABLE name_writes (number INTEGER);"
                  "CREATE TRIGGER name_written AFTER UPDATE OF name, name_key ON users "
                  "BEGIN INSERT INTO name_writes VALUES (new.number); END;");
    UserFields after = before;
    after.level = 5;
    after.city = "Delft";
    WriteBackOutcome outcome;
    ASSERT_TRUE(store->write_back(before, after, outcome).ok());
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM name_writes"), "0");
    // A whole-record update does write them: the trigger sees it.
    ASSERT_TRUE(store->update(after).ok());
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM name_writes"), "1");
}

TEST_F(user_base, opening_and_reading_need_no_write_lock_and_the_log_stays_after_the_last_close) {
    const UserFields user = added(make_user("John Caller", 20));
    store.reset();
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    // Another writer holds the base's write lock for as long as this test runs.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::unique_ptr<UserStore> reader;
    const Status opened = UserStore::open(path, reader);
    ASSERT_TRUE(opened.ok()) << opened.message();
    std::optional<UserFields> now;
    ASSERT_TRUE(reader->read(user.number, now).ok());
    EXPECT_EQ(now, user);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

TEST_F(user_base, write_back_refuses_a_value_the_record_cannot_hold) {
    const UserFields before = added(make_user("John Caller", 20));
    UserFields after = before;
    after.level = 5;
    after.city = "Delft\x1b[2J";
    WriteBackOutcome outcome;
    const Status written = store->write_back(before, after, outcome);
    EXPECT_FALSE(written.ok());
    EXPECT_NE(written.message().find("city has a control character"), std::string::npos)
        << written.message();
    EXPECT_EQ(found("John Caller")->level, 20);
}

using test_support::TemporaryDirectory;

// A user base cut to 0 bytes (by a tool, a restore gone wrong) is not a new, empty base:
// that would let the names it held be registered again.
TEST(user_store_open, an_emptied_user_base_is_refused_and_left_as_it_is) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    std::ofstream(path, std::ios::trunc).flush();
    std::unique_ptr<UserStore> store;
    const Status refused = UserStore::open(path, store);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(refused.message().rfind(path + ": the user base is empty (0 bytes)", 0), 0u) << refused.message();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A writer that holds the base past the busy timeout: the failure names it.
TEST(user_store_open, a_busy_timeout_names_the_process_holding_the_base) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    std::unique_ptr<UserStore> store;
    ASSERT_TRUE(UserStore::open(path, store).ok());
    test_support::ChildProcess holder([&](const test_support::ChildProcess::Reporter &ready) {
        sqlite3 *database = nullptr;
        if (sqlite3_open(path.c_str(), &database) != SQLITE_OK ||
            sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK || !ready.report())
            return 1;
        pause(); // holds the write lock until killed
        return 0;
    });
    ASSERT_TRUE(holder.next_report()) << "the holder could not take the write lock";
    UserFields user = make_user("John Caller");
    const Status busy = store->add(user);
    holder.kill(SIGKILL);
    holder.wait();
    EXPECT_FALSE(busy.ok());
    EXPECT_NE(busy.message().find("(held by process " + std::to_string(holder.pid()) + " (record lock"), std::string::npos)
        << busy.message();
}

} // namespace
} // namespace pexhost
