// Access levels over the real pexhost serve: what a caller's level opens in the demo's menus,
// a drop that lowers it (the next call, over SSH, has no FILES), a level lowered during the
// call, and a system from before profiles, read with the default table.
#include "tests/support/NodeFixture.h"
#include "tests/support/SshClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace node_test {
namespace {

const std::string john = "John Caller";
const std::string password = "harbour42";
const std::string main_line_with_files = "[F] File areas   [M] Messages   [G] Goodbye";
const std::string main_line_without_files = "[M] Messages   [G] Goodbye    ";

// The screen's text without its ANSI colour sequences, which the menus put around each
// letter of a choice.
std::string text_seen(const std::string &screen) {
    std::string text;
    for (std::size_t at = 0; at < screen.size(); ++at) {
        if (screen[at] == '\x1b' && at + 1 < screen.size() && screen[at + 1] == '[') {
            at = screen.find('m', at);
            if (at == std::string::npos)
                break;
            continue;
        }
        text += screen[at];
    }
    return text;
}

class levels_on_line : public NodeFixture {
protected:
    std::string text_of(const std::string &name) const { return read_text(system.file(name)); }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(system.file(name), std::ios::binary | std::ios::trunc) << text;
    }
    void set_level(const std::string &name, int level) {
        int status = 0;
        run_pexhost({"user", "set", "--sysdir", system.path(), name, "level=" + std::to_string(level)}, "", status);
        ASSERT_EQ(status, 0);
    }
};

TEST_F(levels_on_line, a_drop_lowers_john_and_his_next_call_has_no_files) {
    system.add_user(john, password, 20, 5);
    system.set_ini_value("QUENLOW.INI", "AddToTrashcan", "No"); // lowered, not refused
    Server server(system, {"--ssh-listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(john, password));
        EXPECT_NE(text_seen(caller.screen()).find(main_line_with_files), std::string::npos) << caller.screen();
        caller.send("f");
        ASSERT_TRUE(caller.expect("There are no file areas open yet."));
        caller.close_now();
    }
    ASSERT_TRUE(wait_until([&] { return stored_level(system, john) == 5; })) << log();

    // The next call comes over SSH: the rule is the call's, not the front end's.
    SshClient client(server.ssh_port());
    ASSERT_TRUE(client.password(john, password));
    ASSERT_TRUE(client.open_shell());
    ASSERT_TRUE(client.expect("You have 1 new message. Press a key to go on.")) << client.screen();
    client.send(" ");
    ASSERT_TRUE(client.expect("Your choice: ")) << client.screen();
    EXPECT_NE(text_seen(client.screen()).find(main_line_without_files), std::string::npos) << client.screen();
    EXPECT_EQ(text_seen(client.screen()).find("[F]"), std::string::npos) << client.screen();
    client.send("f");
    ASSERT_TRUE(client.expect("That option needs a higher access level.")) << client.screen();
    client.send("g");
    ASSERT_TRUE(client.expect("Leave Harbour Light?"));
    client.send("y");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines(john + " logged off") == 1; })) << log();
    EXPECT_EQ(client.screen().find("There are no file areas open yet."), std::string::npos);
    EXPECT_EQ(stored_level(system, john), 5);
}

// The sysop lowers a caller below every profile while they are on line: at the next menu
// they are told and logged off by the host, which the module does not punish.
TEST_F(levels_on_line, a_caller_lowered_below_logon_during_the_call_is_logged_off_unpunished) {
    system.add_user(john, password, 20, 5);
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(john, password));
    set_level(john, 0);
    caller.send("m");
    ASSERT_TRUE(caller.expect("Your access level was lowered and no longer lets you stay on line. Goodbye."))
        << caller.screen();
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] {
        return log_lines(john + " logged off by the host: level 0 is below every profile, which may not log on") == 1;
    })) << log();
    EXPECT_EQ(caller.screen().find("Message areas"), std::string::npos);
    EXPECT_EQ(log_lines("Dropped Carrier"), 0) << log();
    EXPECT_EQ(text_of("TRASHCAN.CTL").find(john), std::string::npos);
    EXPECT_TRUE(stored_messages(system).empty());
    EXPECT_EQ(stored_level(system, john), 0);
}

// pexhost.ini and MENUS.INI as they were before levels: every caller above 0 has every menu,
// and a ban (level 0) keeps the caller out before the module hears of them.
TEST_F(levels_on_line, an_old_system_without_profiles_keeps_its_callers_and_keeps_a_ban_out) {
    std::string ini = text_of("pexhost.ini");
    for (std::size_t at; (at = ini.find("[Level]")) != std::string::npos;)
        ini.erase(at, ini.find("\n\n", at) + 2 - at);
    write("pexhost.ini", ini);
    std::string menus = text_of("MENUS.INI");
    menus.erase(menus.find("Level = 10\n"), 11);
    write("MENUS.INI", menus);
    system.add_user(john, password, 1, 5);
    system.add_user("Bob Banned", password, 0, 0);
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();

    Caller lowest(server.port());
    ASSERT_TRUE(lowest.log_in(john, password));
    EXPECT_NE(text_seen(lowest.screen()).find(main_line_with_files), std::string::npos) << lowest.screen();
    lowest.send("f");
    EXPECT_TRUE(lowest.expect("There are no file areas open yet.")) << lowest.screen();

    Caller banned(server.port(), true, "127.0.0.2");
    ASSERT_TRUE(banned.expect("Your name: "));
    banned.send("Bob Banned\r\n");
    ASSERT_TRUE(banned.expect("Password: "));
    banned.send(password + "\r\n");
    EXPECT_TRUE(banned.expect("Your access level does not let you log on here. Goodbye.")) << banned.screen();
    EXPECT_TRUE(banned.wait_closed());
    EXPECT_EQ(banned.screen().find("main menu"), std::string::npos) << banned.screen();
    EXPECT_TRUE(wait_until([&] {
        return log_lines("Bob Banned may not log on: level 0 is below every profile, which may not log on") == 1;
    })) << log();
    EXPECT_EQ(text_of("TRASHCAN.CTL").find("Bob Banned"), std::string::npos);
}

} // namespace
} // namespace node_test
