// The user base on a real SQLite file: unique names without regard to ASCII case, exact
// CP437 bytes, update, remove, list, set_field and its errors, passwords, and a writer
// killed at random moments that never leaves a half-changed user behind, and the write-back
// of a session: only what its module changed, over what others changed meanwhile.
#include "pexhost/text/CodePage437.h"
#include "pexhost/users/UserName.h"
#include "pexhost/users/UserSchema.h"
#include "tests/support/RunProgram.h"
#include "tests/users/UserBaseTest.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace pexhost {
namespace {

using test_support::TemporaryDirectory;

TEST_F(user_base, names_are_unique_without_regard_to_ascii_case) {
    // added() hands back the record with the number the base gave it; the first user of a new base
    // gets 1.
    const UserFields john = added(make_user("John Caller"));
    EXPECT_EQ(john.number, 1u);
    for (const char *spelling : {"John Caller", "JOHN CALLER", "john caller", "jOhN cAlLeR"}) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(found(spelling), john);
        UserFields twin = make_user(spelling);
        // The refusal must quote the stored spelling and number, not the spelling just typed. For
        // "JOHN CALLER" it still says John Caller, number 1, so the sysop sees which record is in
        // the way.
        const Status status = store->add(twin);
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.message(), "a user named John Caller already exists (number 1)");
    }
    EXPECT_EQ(found("John Calle"), std::nullopt);
    // The four refused twins used up no number, so the next user accepted gets 2.
    EXPECT_EQ(added(make_user("Anna de Vries")).number, 2u);
}

// A name that looks like a stored one on a caller's screen is that name: found as it, and
// never added beside it.
TEST_F(user_base, look_alike_names_are_the_stored_name) {
    const UserFields sam = added(make_user("Sam Sysop"));
    // A tab, 0x7F and 0xFF (the CP437 no-break space) count as blanks here. A run of blanks counts
    // as one, even a mixed run as in "sam \xFF SYSOP", and blanks at either end count for nothing.
    for (const char *spelling :
         {"Sam  Sysop", " Sam Sysop", "Sam Sysop  ", "sam \xFF SYSOP", "Sam\xFFSysop", "Sam\tSysop", "Sam\x7FSysop"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(found(spelling), sam);
        UserFields twin = make_user(spelling);
        EXPECT_FALSE(store->add(twin).ok());
    }
    // Blanks are folded together, not dropped: with no blank at all between the words it is
    // another name.
    EXPECT_EQ(found("SamSysop"), std::nullopt);
    EXPECT_EQ(found("Sam Sysop2"), std::nullopt);
    // A new name is refused when it holds what only looks like a blank, or a doubled blank;
    // a renaming likewise.
    for (const char *name : {"Anna\xFF"
                             "de Vries",
                             "Anna  de Vries", "Anna\xFF"}) {
        // The first literal is cut in two because a hex escape takes in as many hex digits as
        // follow it: written in one piece, \xFF would swallow the "de" of "de Vries".
        SCOPED_TRACE(name);
        UserFields user = make_user(name);
        const Status status = store->add(user);
        EXPECT_FALSE(status.ok());
        // Checking the reason as well as the failure shows that the name was refused for its
        // blanks, and not because another user holds it.
        EXPECT_NE(status.message().find("name has"), std::string::npos) << status.message();
        EXPECT_FALSE(store->set_field("Sam Sysop", "name", name).ok());
    }
    EXPECT_EQ(found("Sam Sysop"), sam);
}

// A name written by hand with the sqlite3 program (no function of pexhost's in it) gets the
// name key pexhost would give it, so the user logs in under the new name and not the old.
TEST_F(user_base, a_name_written_with_sqlite3_keeps_its_name_key_right) {
    UserFields anna = added(make_user("Anna de Vries"));
    ASSERT_TRUE(store->set_password("Anna de Vries", "harbour42").ok());
    added(make_user("Sam Sysop"));
    // With -bail the sqlite3 program stops at its first failing statement and exits with an error
    // status, so the exit status tells whether the base accepted the SQL.
    const auto sqlite3 = [&](const std::string &sql) {
        return test_support::run_program("/usr/bin/sqlite3", {"-bail", path, sql});
    };
    // The two spellings of a row must name the same text: the SQL side is UTF-8, the other is what
    // pexhost should read back in CP437. So char(160), the Unicode no-break space, pairs with
    // \xFF, and ë with \x89.
    const struct {
        const char *name;
        std::string sql_name; // as the sysop types it in SQL (UTF-8)
        std::string name_cp437;
    } renames[] = {
        {"plain", "'Anna Smit'", "Anna Smit"},
        {"case and blanks", "'  ANNA   smit '", "  ANNA   smit "},
        {"a tab and a no-break blank", "'Anna' || char(9) || 'de' || char(160) || 'Vries'", "Anna\tde\xFFVries"},
        {"a letter beyond ASCII", "'Zoë NIEUW'", "Zo\x89 NIEUW"},
    };
    // Follows the user from one rename to the next, since the rows run on the same record and each
    // starts from the name the row before it left.
    std::string old_name = anna.name;
    for (const auto &rename : renames) {
        SCOPED_TRACE(rename.name);
        const auto run = sqlite3("UPDATE users SET name = " + rename.sql_name +
                                 " WHERE number = " + std::to_string(anna.number));
        ASSERT_EQ(run.status, 0) << run.err;
        reopen();
        // name_key works on CP437 bytes while the base holds UTF-8 text, so the expected key is
        // converted before the two are compared.
        EXPECT_EQ(query_text(path, ("SELECT name_key FROM users WHERE number = " + std::to_string(anna.number)).c_str()),
                  utf8_from_cp437(name_key(rename.name_cp437)));
        const auto by_new = found(rename.name_cp437);
        ASSERT_TRUE(by_new.has_value());
        EXPECT_EQ(by_new->number, anna.number);
        EXPECT_TRUE(store->check_name_key(*by_new).ok());
        // In the second round "Anna Smit" becomes "  ANNA   smit ", which has the same key, so the
        // old spelling must go on finding the user. Only a rename that changes the key can make
        // the old name find nobody.
        if (name_key(old_name) != name_key(rename.name_cp437)) {
            EXPECT_FALSE(found(old_name).has_value()) << "the old name finds nobody";
        }
        // The password was set under "Anna de Vries" before the first rename; it must go on
        // matching, because the rename changes the name in the user's row and leaves the password
        // there alone.
        bool matches = false;
        ASSERT_TRUE(store->check_password(rename.name_cp437, "harbour42", matches).ok());
        EXPECT_TRUE(matches);
        old_name = rename.name_cp437;
    }
    // Another user's name, in any spelling, is refused by the base itself.
    const auto taken = sqlite3("UPDATE users SET name = 'SAM  sysop' WHERE number = " + std::to_string(anna.number));
    EXPECT_NE(taken.status, 0);
    // The unique column is name_key, not name: 'SAM  sysop' differs from 'Sam Sysop' as text, and
    // collides only once its key has been worked out.
    EXPECT_NE(taken.err.find("UNIQUE constraint failed: users.name_key"), std::string::npos) << taken.err;
    // A user added by hand gets the key too, whatever key was typed.
    const auto inserted = sqlite3("INSERT INTO users (name, name_key, alias, phone, city, language, level, "
                                  "expiry_level) VALUES ('Nina  Nieuw', 'anything', '', '', '', 'English', 20, 5)");
    ASSERT_EQ(inserted.status, 0) << inserted.err;
    reopen();
    // Lookup goes by key, so finding her shows that the typed 'anything' was replaced. The doubled
    // blank in her name, which add() refuses, is taken when it comes in through SQL and folded in
    // the key.
    const auto nina = found("nina nieuw");
    ASSERT_TRUE(nina.has_value());
    EXPECT_TRUE(store->check_name_key(*nina).ok());
}

// A name_key set by hand to another name's key is told as such, with the statement that
// mends it, not taken for a user without a password.
TEST_F(user_base, a_name_key_set_by_hand_is_told_with_the_mend) {
    const UserFields anna = added(make_user("Anna de Vries"));
    // Only name_key is written here, and the value stays as typed; the key is worked out anew when
    // the name is written, as in the test above, not when the key alone is. The doubled quote is
    // how SQL writes one quote inside a string.
    const auto run = test_support::run_program(
        "/usr/bin/sqlite3",
        {path, "UPDATE users SET name_key = 'o''brien' WHERE number = " + std::to_string(anna.number)});
    ASSERT_EQ(run.status, 0) << run.err;
    reopen();
    // The lookup compares keys, so "O'Brien" brings back Anna's record. A caller who relies on
    // found() alone would take her for O'Brien; check_name_key is what notices that the key does
    // not belong to the name.
    const auto stale = found("O'Brien");
    ASSERT_TRUE(stale.has_value());
    const Status checked = store->check_name_key(*stale);
    EXPECT_FALSE(checked.ok());
    EXPECT_NE(checked.message().find("the record of user 1 (Anna de Vries) holds the name_key \"o'brien\", which is "
                                     "not the key of its name; set it right with UPDATE users SET name_key = "
                                     "'anna de vries' WHERE number = 1"),
              std::string::npos)
        << checked.message();
    // The other half of the damage: her own name no longer leads to her record until the key is
    // set right.
    EXPECT_FALSE(found("Anna de Vries").has_value());
}

TEST_F(user_base, cp437_bytes_and_sql_quotes_are_kept_exactly) {
    const std::string names[] = {
        "Jos\x82 M\x81ller",               // é, ü
        "JOS\x90 M\x9AL",                  // É, Ü: not the same name as any other here
        "\xFE\xFE Sysop \xDB\xB0",         // blocks and shades
        "O'Brien\"; DROP TABLE users; --", // quotes reach SQL only as bound values
        "Robert') OR ('1'='1",
    };
    for (const auto &name : names) {
        UserFields user = make_user(name);
        // A city may end in a no-break space and must keep it; the rule against such blanks at the
        // end holds for names.
        user.city = "K\x94ln \xFF"; // ö and the CP437 no-break space
        added(user);
    }
    reopen();
    std::vector<UserFields> users;
    ASSERT_TRUE(store->list(users).ok());
    ASSERT_EQ(users.size(), std::size(names));
    // The comparison goes by position, so it also relies on list() giving the users in the order
    // they were added, which is the order of their numbers.
    for (std::size_t i = 0; i < users.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(users[i].name, names[i]);
        EXPECT_EQ(users[i].city, "K\x94ln \xFF");
    }
    // ASCII letters fold; the bytes above 0x7F are compared as they are.
    EXPECT_TRUE(found("jos\x82 m\x81LLER"));
    EXPECT_FALSE(found("Jos\x90 M\x81ller"));
    // The quote inside "Robert') OR ('1'='1" is part of the name and does not end it, so the piece
    // before the quote finds nobody.
    EXPECT_FALSE(found("Robert"));
}

TEST_F(user_base, update_changes_every_field_by_number_and_keeps_the_password) {
    UserFields john = added(make_user("John Caller"));
    added(make_user("Anna de Vries"));
    ASSERT_TRUE(store->set_password("John Caller", "correct horse").ok());
    // The name changes too, so the row can be found only by john.number; update() does not look
    // users up by name.
    john.name = "John Q. Caller";
    john.alias = "JQ";
    john.city = "Den Haag";
    john.phone = "070-5550000";
    john.language = "Nederlands";
    // The two levels take the ends of their range, 65535 and 0, to show that neither is cut down
    // or taken for "not set".
    john.level = 65535;
    john.expiry_level = 0;
    ASSERT_TRUE(store->update(john).ok());
    reopen();
    EXPECT_EQ(found("john q. caller"), john);
    EXPECT_FALSE(found("John Caller"));
    bool matches = false;
    // The record passed to update() carries no password, so a whole-record write must leave the
    // stored one as it was, to be matched under the new name.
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
        {"invalid field", [](UserFields &u) { u.phone = std::string(20, '5'); }, "phone is longer than 19 characters"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        UserFields changed = john;
        // A valid change goes along with each bad one. If update() wrote some fields before it
        // found the bad one, the level would read back as 1 and the comparison below would fail.
        changed.level = 1;
        refusal.change(changed);
        const Status status = store->update(changed);
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.message(), refusal.message);
        EXPECT_EQ(found("John Q. Caller"), john) << "nothing changed";
    }
}

// A rename keeps the name left among the user's former names, from when it became theirs to
// the rename; a name another user left, by a rename or by being removed, is held from anyone
// else for the hold, and given only when the hold is 0 (the sysop's say) or over.
TEST_F(user_base, names_left_are_kept_and_held_from_others) {
    // The clock is read before and after the user is made, because the exact second stored cannot
    // be foretold; named_since must lie between the two, ends included.
    const std::time_t before = std::time(nullptr);
    const UserFields anna = added(make_user("Anna de Vries"));
    const std::time_t after = std::time(nullptr);
    const UserFields piet = added(make_user("Piet Bakker"));
    added(make_user("Kees Visser"));
    pexhost::NameHistory made;
    ASSERT_TRUE(store->name_history(anna.number, made).ok());
    EXPECT_GE(made.named_since, before) << "the account's time of making";
    EXPECT_LE(made.named_since, after);
    EXPECT_TRUE(made.former_names.empty());
    EXPECT_FALSE(store->name_history(99, made).ok()) << "no such user";
    // Read afresh, since the failed call for user 99 was given the same output object and the
    // checks below compare against its named_since.
    ASSERT_TRUE(store->name_history(anna.number, made).ok());
    ASSERT_TRUE(store->set_field("Anna de Vries", "name", "Anna Renamed").ok());
    ASSERT_TRUE(store->set_field("Anna Renamed", "name", "ANNA RENAMED").ok()) << "the case alone is no rename";
    ASSERT_TRUE(store->remove("Kees Visser").ok());

    pexhost::NameHistory history;
    ASSERT_TRUE(store->name_history(anna.number, history).ok());
    ASSERT_EQ(history.former_names.size(), 1u);
    EXPECT_EQ(history.former_names[0].name, "Anna de Vries");
    EXPECT_EQ(history.former_names[0].since, made.named_since);
    // Not "later than": times are whole seconds, and the rename may fall in the same second as the
    // making of the account.
    EXPECT_GE(history.former_names[0].until, made.named_since);
    // The spans join without a gap: the moment the old name ended is the moment the present one
    // began. The change of case did not move it, and left no second entry in former_names.
    EXPECT_EQ(history.named_since, history.former_names[0].until);

    // The order of the rows matters. The refused ones change nothing, so they can share one base;
    // the last one succeeds and makes "Anna de Vries" a name in use again, after which the first
    // two would be refused for another reason.
    const struct Case {
        const char *name;
        // A std::function, not a plain function pointer, because the row that goes through
        // update() captures piet to have his number.
        std::function<Status(UserStore &)> take;
        bool allowed;
    } cases[] = {
        {"a new user of a renamed user's former name",
         [](UserStore &users) {
             UserFields newcomer = make_user("ANNA DE VRIES");
             return users.add(newcomer);
         },
         false},
        {"another user renamed to it",
         [](UserStore &users) { return users.set_field("Piet Bakker", "name", "Anna de Vries"); }, false},
        {"a new user of a removed user's name",
         [](UserStore &users) {
             UserFields newcomer = make_user("Kees Visser");
             return users.add(newcomer);
         },
         false},
        {"another user renamed through update",
         [&](UserStore &users) {
             UserFields renamed = piet;
             renamed.name = "Kees Visser";
             return users.update(renamed);
         },
         false},
        {"its own user, renamed back",
         [](UserStore &users) { return users.set_field("Anna Renamed", "name", "Anna de Vries"); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Status taken = c.take(*store);
        EXPECT_EQ(taken.ok(), c.allowed) << taken.message();
        if (!c.allowed) {
            // The text is checked so that a refusal for some other reason, such as a name still in
            // use, does not pass for a hold.
            EXPECT_NE(taken.message().find(" is held until "), std::string::npos) << taken.message();
        }
    }
    // The message also tells how the name came free: Kees was removed, where Anna had renamed
    // herself.
    EXPECT_NE(store->check_name_free("Kees Visser").message().find(", removed)"), std::string::npos);

    // The hold over: 181 days since Kees left.
    store.reset();
    {
        // The store is closed while a connection of the test's own moves the end of Kees's use
        // back by 181 * 86400 = 15638400 seconds. This ages the hold without waiting and without
        // changing its length.
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(database, "UPDATE former_names SET until = until - 181 * 86400 WHERE name = 'Kees Visser'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(database);
    }
    reopen();
    UserFields kees = make_user("Kees Visser");
    EXPECT_TRUE(store->add(kees).ok());
    // The sysop's say: no hold.
    store->set_name_hold(0);
    // Anna went back to her old name a moment ago, so "Anna Renamed" is a name she has just left
    // and its hold has barely begun. The rename can succeed only because the hold is now 0.
    EXPECT_TRUE(store->set_field("Piet Bakker", "name", "Anna Renamed").ok());
}

TEST_F(user_base, remove_and_list_keep_numbers_that_were_given) {
    added(make_user("First"));
    added(make_user("Second"));
    added(make_user("Third"));
    ASSERT_TRUE(store->remove("SECOND").ok());
    // Removing twice is an error, not a silent success, and the message gives the name as typed in
    // this call.
    const Status again = store->remove("Second");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "no user named Second");
    EXPECT_FALSE(found("Second"));
    // A removed user's number is never given to a newcomer, even one the sysop gives the name.
    store->set_name_hold(0);
    // The hold had to be lifted first, as the name was given up a moment ago. The number is 4 and
    // not the freed 2, so anything that still refers to user 2 cannot come to mean the newcomer.
    EXPECT_EQ(added(make_user("Second")).number, 4u);
    std::vector<UserFields> users;
    ASSERT_TRUE(store->list(users).ok());
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto &user : users)
        seen.emplace_back(user.number, user.name);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{1, "First"}, {3, "Third"}, {4, "Second"}}));
}

TEST_F(user_base, set_field_sets_one_field_or_says_what_was_wrong) {
    added(make_user("John Caller", 20));
    added(make_user("Anna de Vries"));
    // The rows run in order on one record and their accepted changes add up. A later row must
    // therefore leave in place what the earlier ones set, whether it is accepted or refused.
    const struct {
        const char *field;
        std::string value;
        const char *message; // empty: accepted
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
        {"expire-level", "12x", "expire-level must be a whole number from 0 to 65535, not \"12x\""},
        {"level", " 5", "level must be a whole number from 0 to 65535, not \" 5\""},
        {"level", "99999999999999999999", "level must be a whole number from 0 to 65535, not \"99999999999999999999\""},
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
    // A copy kept beside the base. It gets the same accepted assignments through
    // assign_user_field, so each round can compare the whole record and notice a change to a field
    // that was not named.
    UserFields expected = *found("John Caller");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        const Status status = store->set_field("john caller", c.field, c.value);
        EXPECT_EQ(status.message(), c.message);
        if (status.ok()) {
            ASSERT_TRUE(assign_user_field(expected, c.field, c.value).ok());
        }
        // Runs after refusals too: expected was not touched then, so a refused value that reached
        // the base would show here.
        EXPECT_EQ(found("John Caller"), expected);
    }
    // "00042" was read as decimal 42, its leading zeros ignored. The level still has the last
    // accepted value, 65535, after all the refused ones.
    EXPECT_EQ(expected.expiry_level, 42);
    EXPECT_EQ(expected.level, 65535);

    const Status nobody = store->set_field("Nobody", "level", "1");
    EXPECT_EQ(nobody.message(), "no user named Nobody");

    // Several fields at once: all or none.
    const Status mixed = store->set_fields("John Caller", {{"level", "7"}, {"alias", "\x1B"}});
    EXPECT_FALSE(mixed.ok());
    EXPECT_EQ(found("John Caller"), expected);
    UserFields changed;
    // changed receives the record as it stands after the call, new name included, so the caller
    // need not look it up again under a name that no longer fits.
    ASSERT_TRUE(store->set_fields("John Caller", {{"level", "7"}, {"name", "John Q. Caller"}}, &changed).ok());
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
    // For an unknown user has_password just says false, whereas check_password and set_password
    // further down report an error.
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
        {"Anna de Vries", password, false}, // no password: nothing matches
        {"Anna de Vries", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.password);
        // Starts as the opposite of the expected answer, so a call that returned ok without
        // setting it would fail the test.
        bool matches = !c.matches;
        ASSERT_TRUE(store->check_password(c.name, c.password, matches).ok());
        EXPECT_EQ(matches, c.matches);
    }
    // Starts as true on purpose: on an error the answer must be set to false, so that a caller who
    // overlooks the status does not let anyone in.
    bool matches = true;
    EXPECT_EQ(store->check_password("Nobody", password, matches).message(), "no user named Nobody");
    EXPECT_FALSE(matches);
    EXPECT_EQ(store->set_password("Nobody", password).message(), "no user named Nobody");
    EXPECT_EQ(store->set_password("Anna de Vries", "").message(), "the password is empty");

    // The log is read along with the main file, because in WAL mode a committed change may for a
    // time be in the log alone.
    const std::string on_disk = test_support::read_file(path) + test_support::read_file(path + "-wal");
    EXPECT_EQ(on_disk.find(password), std::string::npos) << "the password is in the file";
    EXPECT_NE(on_disk.find("John Caller"), std::string::npos) << "the check reads the real file";
    // The ten characters "$argon2id$" begin an encoded Argon2id hash, so what is stored is a hash
    // and not the password in another form.
    EXPECT_EQ(query_text(path, "SELECT substr(password_hash, 1, 10) FROM users WHERE number = 1"), "$argon2id$");
}

TEST_F(user_base, a_new_user_base_and_its_journal_are_readable_by_their_owner_only) {
    added(make_user("John Caller"));
    ASSERT_TRUE(store->set_password("John Caller", "a secret of some length").ok());
    // The log gets the same check as the base, since rows just written, password hash included,
    // can be read from it as well.
    for (const std::string &file : {path, path + "-wal"}) {
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for group or others.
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
    // rfind with position 0 looks at the start of the text only, so this means "begins with the
    // path".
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
    // Worked out from user_base_layout, so the test keeps meaning "newer than this program" when
    // the layout number goes up.
    const std::string newer_layout = std::to_string(user_base_layout + 1);
    ASSERT_EQ(sqlite3_exec(database, ("PRAGMA user_version = " + newer_layout).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    const Status newer = UserStore::open(path, other);
    EXPECT_FALSE(newer.ok());
    EXPECT_NE(newer.message().find("layout " + newer_layout), std::string::npos) << newer.message();
}

// Several nodes adding users at once: each waits for the others' transactions instead of
// failing with a locked database, and every user gets a number of its own.
TEST(user_store_nodes, nodes_writing_at_once_wait_for_each_other) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    {
        // The base is made and closed again before any child starts: the nodes do not race to
        // create it, and no open connection is carried into a child.
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open(path, store).ok());
    }
    ASSERT_EQ(query_text(path, "PRAGMA journal_mode"), "wal");
    constexpr int nodes = 4, users_per_node = 40;
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    for (int node = 0; node < nodes; ++node) {
        // The lambda takes node by reference, so the child must be split off within the
        // constructor, before the loop counts on; otherwise two nodes could use the same names.
        children.push_back(std::make_unique<test_support::ChildProcess>([&](const auto &) {
            std::unique_ptr<UserStore> store;
            if (!UserStore::open(path, store).ok())
                return 3;
            for (int i = 0; i < users_per_node; ++i) {
                UserFields user = make_user("Node " + std::to_string(node) + " User " + std::to_string(i));
                // Two separate writes for each user, so the nodes compete for the write lock 4 *
                // 40 * 2 = 320 times. The exit codes tell the step that failed: 3 for opening, 4
                // for writing.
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
    // The numbers must run from 1 to 160 without a gap or a double. A lost user, or one number
    // given to two nodes, would break the row at that place.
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
        // version_b was copied before the user had a number. update() finds its row by number, so
        // without this the child's first update would be refused.
        version_b.number = version_a.number;
    }

    // A fixed seed, so the commit counts and delays are the same in every run; where in an update
    // the kill lands still depends on the machine.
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
                // Even rounds write version_b and odd rounds version_a, so each update changes
                // every field in which the two differ, and half an update would show as a mixture.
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
        // The child is killed and waited for before the checks that can end the test, so a failed
        // check leaves no writer running on the file.
        const test_support::ChildProcess::End end = child.wait();
        ASSERT_EQ(committed, commits) << "the writer stopped by itself";
        ASSERT_NE(end.signal, 0) << "the writer exited with " << end.exit_status;

        // Opening the base after the kill lets SQLite recover from the log the child left: whole
        // transactions count, an unfinished one is ignored.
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
            ADD_FAILURE() << "a mixed record: alias " << user->alias << ", city " << user->city << ", level "
                          << user->level;
        store.reset();
        EXPECT_EQ(query_text(path, "PRAGMA integrity_check"), "ok");
    }
    // Which version is found depends on the moment of the kill, so only the sum is checked: each
    // of the 30 trials must have ended in one of the two. The next trial goes on from whatever
    // this one left.
    EXPECT_EQ(seen_a + seen_b, trials);
}

} // namespace
} // namespace pexhost

namespace pexhost {
namespace {

// Runs SQL on the file with a connection of its own, as the sysop's sqlite3 would.
void run_sql(const std::string &path, const char *sql) {
    sqlite3 *database = nullptr;
    // Opened without the flag to create a file, so a wrong path fails here and does not leave a
    // new, empty database behind.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char *error = nullptr;
    const int result = sqlite3_exec(database, sql, nullptr, nullptr, &error);
    // SQLite owns the error text until it is freed, so it is copied first; the check comes last,
    // when the connection is already closed. A failed ASSERT leaves this helper, not the test that
    // called it.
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
        // Left null for the user who was removed: there is no record to expect then, and the loop
        // below takes that as its sign.
        std::function<void(UserFields &)> expected; // from the record as first stored
        // The fields where the module's value replaced a different one stored meanwhile. With 20
        // read, 0 stored and 5 from the module, level is listed; had the other writer stored 5
        // too, nothing would be lost and nothing listed.
        std::vector<std::string> overwritten;
        bool removed = false;
    } cases[] = {
        {"nobody else wrote", "", [](UserFields &u) { u.level = 5; }, [](UserFields &u) { u.level = 5; }, {}},
        {"the sysop changed other fields",
         "UPDATE users SET city = 'Haarlem', expiry_level = 10",
         [](UserFields &u) { u.level = 5; },
         [](UserFields &u) { u.level = 5, u.city = "Haarlem", u.expiry_level = 10; },
         {}},
        {"both changed the level: the module's wins",
         "UPDATE users SET level = 0",
         [](UserFields &u) { u.level = 5; },
         [](UserFields &u) { u.level = 5; },
         {"level"}},
        {"a rename meanwhile holds",
         "UPDATE users SET name = 'Jan Beller', name_key = 'jan beller'",
         [](UserFields &u) { u.city = "Delft"; },
         [](UserFields &u) { u.name = "Jan Beller", u.city = "Delft"; },
         {}},
        {"both set the level to the same value: nothing to report",
         "UPDATE users SET level = 5",
         [](UserFields &u) { u.level = 5; },
         [](UserFields &u) { u.level = 5; },
         {}},
        {"the same bytes stored as text are no change",
         "UPDATE users SET city = 'Rotterdam'",
         [](UserFields &u) { u.city = "Delft"; },
         [](UserFields &u) { u.city = "Delft"; },
         {}},
        {"the name and number are not the module's to write",
         "",
         [](UserFields &u) { u.name = "Someone Else", u.number = 7; },
         [](UserFields &) {},
         {}},
        {"a removed user is not created again", "DELETE FROM users", [](UserFields &u) { u.level = 5; }, nullptr, {}, true},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        // Each case starts with a single user, which the statements in other_sql count on: they
        // have no WHERE and would change every row.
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
        // Read by number, because in one case the user has another name by now.
        ASSERT_TRUE(store->read(before.number, now).ok());
        if (!test.expected) {
            EXPECT_FALSE(now);
            // Looking up the old number is not enough: write_back could have put the user back
            // under a new number, and the list would show it.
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
    // The other writer changes two fields and the module one of them. The city is not in the
    // report, because the module did not touch it and so nothing was overwritten there.
    run_sql(path, "UPDATE users SET level = 0, city = 'Haarlem'");
    UserFields after = before;
    after.level = 5;
    WriteBackOutcome outcome;
    ASSERT_TRUE(store->write_back(before, after, outcome).ok());
    ASSERT_EQ(outcome.overwritten.size(), 1u);
    EXPECT_EQ(outcome.overwritten[0].field, "level");
    // The three values let a reader of the report follow what happened: the session read 20,
    // somebody stored 0, and the module's 5 replaced it. They are given as text, whatever the type
    // of the field.
    EXPECT_EQ(outcome.overwritten[0].stored, "0");
    EXPECT_EQ(outcome.overwritten[0].before, "20");
    EXPECT_EQ(outcome.overwritten[0].after, "5");
}

TEST_F(user_base, write_back_leaves_the_name_and_its_unique_key_alone) {
    const UserFields before = added(make_user("John Caller", 20));
    // SQLite fires an UPDATE OF trigger when the statement names one of the columns, even if the
    // value stays the same. The count therefore tells whether write_back mentions name or name_key
    // at all, which comparing the values could not.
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
    // SQLite by default deletes the log when the last connection closes, so its presence here
    // shows that the store asks for it to be kept.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    // Another writer holds the base's write lock for as long as this test runs.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, before anything is written. In WAL mode
    // readers can go on beside it, so open() succeeds as long as it writes nothing to a base that
    // is already set up.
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
    // A valid change beside the invalid city: the level read back at the end must still be 20,
    // which shows that a refused write-back stores none of its fields.
    after.level = 5;
    after.city = "Delft\x1b[2J";
    WriteBackOutcome outcome;
    const Status written = store->write_back(before, after, outcome);
    EXPECT_FALSE(written.ok());
    EXPECT_NE(written.message().find("city has a control character"), std::string::npos) << written.message();
    EXPECT_EQ(found("John Caller")->level, 20);
}

using test_support::TemporaryDirectory;

// A user base cut to 0 bytes (by a tool, a restore gone wrong) is not a new, empty base:
// that would let the names it held be registered again.
TEST(user_store_open, an_emptied_user_base_is_refused_and_left_as_it_is) {
    TemporaryDirectory directory;
    const std::string path = directory.file("users.db");
    // Creates the file with nothing in it. SQLite itself takes a file of 0 bytes for a new
    // database, so the refusal has to come from UserStore::open.
    std::ofstream(path, std::ios::trunc).flush();
    std::unique_ptr<UserStore> store;
    const Status refused = UserStore::open(path, store);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(refused.message().rfind(path + ": the user base is empty (0 bytes)", 0), 0u) << refused.message();
    // Still 0 bytes: open() turned the file down before it wrote any tables into it. A path where
    // no file exists is another matter; there open() makes a new base, as the other tests rely on.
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
    // Waits for the child's report, which it sends after BEGIN IMMEDIATE has succeeded. Without
    // this the add below could get in first and succeed.
    ASSERT_TRUE(holder.next_report()) << "the holder could not take the write lock";
    UserFields user = make_user("John Caller");
    // Waits out the busy timeout and then fails. The holder must live until this returns, since
    // the message names the process that has the lock at that time; after that it can be killed.
    const Status busy = store->add(user);
    holder.kill(SIGKILL);
    holder.wait();
    EXPECT_FALSE(busy.ok());
    EXPECT_NE(busy.message().find("(held by process " + std::to_string(holder.pid()) + " (record lock"), std::string::npos)
        << busy.message();
}

} // namespace
} // namespace pexhost
