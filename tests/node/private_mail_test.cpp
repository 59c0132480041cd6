// Whose private mail a name brings, over the real pexhost serve and the real pexhost user
// commands: a user renamed or removed leaves their name held, so a caller who registers it
// is turned to another name; when the sysop gives the name again all the same, its new owner
// does not read what was written to the earlier one, who keeps reading it under the new name.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include "pexhost/jam/BaseAppender.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>

namespace node_test {
namespace {

const std::string anna = "Anna de Vries";
const std::string password = "harbour42";

class private_mail : public NodeFixture {
protected:
    void SetUp() override {
        system.add_user(anna, password, 20, 5);
        // Anna has called here for a month: her mail is from after her account was made.
        sqlite3 *database = nullptr;
        ASSERT_EQ(sqlite3_open(system.file("users.db").c_str(), &database), SQLITE_OK);
        const int made = sqlite3_exec(database, "UPDATE users SET created = created - 30 * 86400", nullptr, nullptr,
                                      nullptr);
        sqlite3_close(database);
        ASSERT_EQ(made, SQLITE_OK);
    }
    // A message to `to` in the sysop area, written `age` seconds ago.
    void post(const std::string &to, const std::string &subject, bool is_private, std::time_t age,
              const std::string &text) {
        pexhost::BaseAppender messages(system.file("msgbase/sysop"));
        uint32_t posted = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(
            messages.post({"Sam Sysop", to, subject, {text}, is_private, std::time(nullptr) - age}, posted, repairs));
    }
    // `pexhost user ARGUMENTS...` on the copy; what it said (standard output, then error).
    std::string user_command(std::vector<std::string> arguments, int &status, const std::string &input = "") {
        arguments.insert(arguments.begin(), {"user", "--sysdir", system.path()});
        const test_support::ProgramRun run = test_support::run_program(pexhost_program(), arguments, input);
        status = run.status;
        return run.out + run.err;
    }
    // A local session of name listing its mail.
    std::string mail_list(const std::string &name) {
        int status = 0;
        const std::string shown = run_pexhost({"session", "--sysdir", system.path(), "--user", name, "--color", "never"},
                                              "mail-list\ntype \\r\nlogoff\n", status);
        EXPECT_EQ(status, 0) << shown;
        return shown;
    }
};

TEST_F(private_mail, a_renamed_users_name_is_not_registered_again_and_its_mail_stays_with_her) {
    post(anna, "Your details", true, 3600, "Your city: Utrecht, your phone: 030-5550199.");
    int status = 0;
    const std::string renamed = user_command({"set", anna, "name=Anna Renamed"}, status);
    ASSERT_EQ(status, 0) << renamed;
    const std::string shown = user_command({"show", "Anna Renamed"}, status);
    EXPECT_NE(shown.find("former names:\n  Anna de Vries (until "), std::string::npos) << shown;

    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller stranger(server.port(), true, "127.0.0.3"); // another caller than Anna
        ASSERT_TRUE(stranger.expect("Your name: "));
        stranger.send(anna + "\r\n");
        ASSERT_TRUE(stranger.expect("That name is not free")) << stranger.screen();
        ASSERT_TRUE(stranger.expect("Your name: ")) << "asked for another name: " << stranger.screen();
        EXPECT_EQ(stranger.screen().find("Register as a new user"), std::string::npos) << stranger.screen();
        EXPECT_EQ(stranger.screen().find("new message"), std::string::npos) << stranger.screen();
        stranger.close_now();
    }
    EXPECT_TRUE(wait_until([&] {
        return count_lines_containing(system.file("PEXHOST.LOG"),
                                      "registration of " + anna + " from 127.0.0.3 refused") == 1;
    })) << log();

    // Anna reads it under her new name.
    Caller owner(server.port());
    ASSERT_TRUE(owner.log_in("Anna Renamed", password, "You have 1 new message")) << owner.screen();
    owner.send("m");
    ASSERT_TRUE(owner.expect("Your choice: "));
    owner.send("r");
    ASSERT_TRUE(owner.expect("[N]ext [A]gain [P]revious [L]ist [R]eply [Q]uit: ")) << owner.screen();
    EXPECT_NE(owner.screen().find("Utrecht, your phone: 030-5550199"), std::string::npos) << owner.screen();
    owner.send("q");
    ASSERT_TRUE(owner.expect("Your choice: "));
    owner.close_now();
}

TEST_F(private_mail, the_new_owner_of_a_given_up_name_does_not_read_the_earlier_owners_private_mail) {
    post(anna, "Your details", true, 3600, "Your city: Utrecht, your phone: 030-5550199.");
    post(anna, "Meeting", false, 3600, "To every Anna: the meeting is on Friday.");
    int status = 0;
    const std::string renamed = user_command({"set", anna, "name=Anna Renamed"}, status);
    ASSERT_EQ(status, 0) << renamed;
    // The sysop gives the name to someone else after all.
    const std::string added = user_command({"add", "--reuse-name", anna}, status);
    ASSERT_EQ(status, 0) << added;
    const std::string set = user_command({"passwd", anna}, status, "tulips2024\n");
    ASSERT_EQ(status, 0) << set;
    post(anna, "Welcome", true, 0, "Welcome, new Anna.");

    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller newcomer(server.port());
        ASSERT_TRUE(newcomer.log_in(anna, "tulips2024", "You have 2 new messages")) << newcomer.screen();
        newcomer.send("m");
        ASSERT_TRUE(newcomer.expect("Your choice: "));
        newcomer.send("l");
        ASSERT_TRUE(newcomer.expect("Enter for none: ")) << newcomer.screen();
        const std::string &screen = newcomer.screen();
        EXPECT_EQ(screen.find("Your details"), std::string::npos) << "the earlier Anna's mail: " << screen;
        EXPECT_NE(screen.find("Sam Sysop: Meeting"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Sam Sysop: Welcome"), std::string::npos) << screen;
        newcomer.send("\r\n");
        ASSERT_TRUE(newcomer.expect("Your choice: "));
        newcomer.send("g");
        ASSERT_TRUE(newcomer.expect("Leave"));
        newcomer.send("y");
        EXPECT_TRUE(newcomer.wait_closed());
    }
    // The earlier Anna still has hers, and not the newcomer's.
    const std::string owners = mail_list("Anna Renamed");
    EXPECT_NE(owners.find("Sam Sysop: Your details"), std::string::npos) << owners;
    EXPECT_NE(owners.find("Sam Sysop: Meeting"), std::string::npos) << "written while the name was hers: " << owners;
    EXPECT_EQ(owners.find("Sam Sysop: Welcome"), std::string::npos) << owners;
    const std::string newcomers = mail_list(anna);
    EXPECT_EQ(newcomers.find("Sam Sysop: Your details"), std::string::npos) << newcomers;
}

TEST_F(private_mail, a_removed_users_name_is_held_unless_the_sysop_says_otherwise) {
    post(anna, "Your details", true, 3600, "Your city: Utrecht, your phone: 030-5550199.");
    system.add_user("Piet Bakker", password);
    int status = 0;
    const std::string removed = user_command({"remove", anna}, status);
    ASSERT_EQ(status, 0) << removed;

    struct Attempt {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    };
    const Attempt attempts[] = {
        {{"add", anna}, 1, "pexhost user: the name " + anna + " is held until "},
        {{"add", "ANNA DE VRIES"}, 1, "is held until "},
        {{"set", "Piet Bakker", "name=" + anna}, 1, "is held until "},
        {{"set", "--reuse-name", "Piet Bakker", "name=" + anna}, 0, "changed user 2: " + anna},
        {{"add", "Piet Bakker"}, 1, "the name Piet Bakker is held until "},
        {{"add", "--reuse-name", "Piet Bakker"}, 0, "added user 3: Piet Bakker"},
    };
    for (const Attempt &attempt : attempts) {
        SCOPED_TRACE(attempt.arguments.front() + " " + attempt.arguments.back());
        const std::string said = user_command(attempt.arguments, status);
        EXPECT_EQ(status, attempt.status) << said;
        EXPECT_NE(said.find(attempt.said), std::string::npos) << said;
    }
    // Piet, now Anna de Vries, does not read the removed Anna's mail.
    const std::string newcomers = mail_list(anna);
    EXPECT_NE(newcomers.find("There are no messages to you."), std::string::npos) << newcomers;
}

} // namespace
} // namespace node_test
