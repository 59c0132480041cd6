// What the tests of the user base share: a user with every field filled, one text read
// straight from the file with SQLite, and a fixture holding a base open in a temporary
// directory.
#pragma once

#include "pexhost/users/UserStore.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace pexhost {

inline UserFields make_user(const std::string &name, uint16_t level = 10) {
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
inline std::string query_text(const std::string &path, const char *sql) {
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

struct user_base : testing::Test {
    test_support::TemporaryDirectory directory;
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

} // namespace pexhost
