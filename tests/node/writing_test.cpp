// A caller writes over the real pexhost serve: an appeal to the sysop from MESSAGES, read
// back from the base by the project's reader and by jamnntpd; and a draft kept over a
// dropped carrier, the drop still punished by the module, offered at the next logon and
// posted from there.
#include "pexhost/jam/BaseAppender.h"
#include "tests/support/JamPeer.h"
#include "tests/support/NodeFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace node_test {
namespace {

const std::string john = "John Caller";
const std::string password = "harbour42";

class node_writing : public NodeFixture {
protected:
    void SetUp() override {
        system.add_user(john, password, 20, 5);
        // MESSAGES gets a key to write in area 1.
        std::ifstream in(system.file("MENUS.INI"));
        std::string menus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string anchor = "Key = L mail-list\n";
        ASSERT_NE(menus.find(anchor), std::string::npos);
        menus.insert(menus.find(anchor) + anchor.size(), "Key = W post 1\n");
        std::ofstream(system.file("MENUS.INI")) << menus;
    }
    // Logs John in, goes to MESSAGES and writes there to the sysop: the head, then the
    // editor's help.
    static bool start_writing(Caller &caller, const std::string &subject) {
        if (!caller.log_in(john, password))
            return false;
        caller.send("m");
        if (!caller.expect("Your choice: "))
            return false;
        caller.send("w");
        if (!caller.expect("To (Enter for Sam Sysop): "))
            return false;
        caller.send("\r\n");
        if (!caller.expect("Subject: "))
            return false;
        caller.send(subject + "\r\n");
        if (!caller.expect("alone to read? [Y/N] "))
            return false;
        caller.send("y");
        return caller.expect("At most 200 lines");
    }
    // After the post: the key that goes back to the menu, then the logoff from there.
    static void log_off_after(Caller &caller, const std::string &posted) {
        ASSERT_TRUE(caller.expect(posted)) << caller.screen();
        ASSERT_TRUE(caller.expect("Press a key to go on."));
        caller.send(" ");
        ASSERT_TRUE(caller.expect("Your choice: "));
        caller.send("g");
        ASSERT_TRUE(caller.expect("Leave"));
        caller.send("y");
        EXPECT_TRUE(caller.wait_closed());
    }
};

TEST_F(node_writing, a_caller_writes_to_the_sysop_and_the_message_is_in_the_base) {
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(start_writing(caller, "Appeal")) << caller.screen();
    // An escape sequence (the Up key) and a NUL typed in the text do nothing.
    const char typed[] = "It was my line, not me.\x1b[A\r\nGr\x81\0\xE1"
                         "e,\r\n/S\r\n";
    caller.send(std::string(typed, sizeof typed - 1));
    log_off_after(caller, "Your message is posted in Local sysop mail as number 1.");

    const std::vector<pexhost::StoredMessage> stored = stored_messages(system);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].from, john);
    EXPECT_EQ(stored[0].to, "Sam Sysop");
    EXPECT_EQ(stored[0].subject, "Appeal");
    EXPECT_EQ(stored[0].text, "It was my line, not me.\rGr\x81\xE1"
                              "e,\r");
    EXPECT_EQ(log_lines("message 1 posted in area 1 (Local sysop mail) from John Caller to Sam Sysop"), 1) << log();

    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(system.file("msgbase/sysop"), peer);
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0]["from"], john);
    EXPECT_EQ(peer[0]["to"], "Sam Sysop");
    EXPECT_EQ(peer[0]["subject"], "Appeal");
    // A caller's message carries a MSGID, so that a reply to it can be threaded.
    EXPECT_EQ(peer[0]["msgid"], pexhost::message_id_of(system.file("msgbase/sysop"), 1));
}

TEST_F(node_writing, a_draft_outlives_a_dropped_carrier_which_is_still_punished) {
    system.set_ini_value("QUENLOW.INI", "AddToTrashcan", "No"); // so that John may call again
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller caller(server.port());
        ASSERT_TRUE(start_writing(caller, "Appeal")) << caller.screen();
        caller.send("My line dropped before.\r\nAnd now it dro");
        ASSERT_TRUE(caller.expect("And now it dro"));
        caller.close_now();
    }
    // The drop is one in MESSAGES, where the editor was opened: the module lowers John and
    // writes to him.
    ASSERT_TRUE(wait_until([&] { return log_lines("John Caller: carrier lost in MESSAGES") == 1; })) << log();
    ASSERT_TRUE(wait_until([&] { return stored_level(system, john) == 5 && stored_messages(system).size() == 1; }))
        << log();
    EXPECT_EQ(log_lines("the draft of John Caller is kept in DRAFTS/"), 1) << log();
    struct stat info {};
    std::string draft_name = system.file("DRAFTS/");
    {
        std::vector<std::string> names;
        for (int number = 1; number < 10; ++number)
            if (::stat((draft_name + std::to_string(number)).c_str(), &info) == 0)
                names.push_back(std::to_string(number));
        ASSERT_EQ(names.size(), 1u);
        draft_name += names[0];
    }
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The next call: the module's message is news, the draft is offered and goes on.
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send(john + "\r\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send(password + "\r\n");
    ASSERT_TRUE(caller.expect("You have 1 new message. Press a key to go on."));
    caller.send(" ");
    ASSERT_TRUE(caller.expect("while you wrote a message to Sam Sysop, \"Appeal\" (2 lines)")) << caller.screen();
    ASSERT_TRUE(caller.expect("[D]elete it? "));
    caller.send("c");
    ASSERT_TRUE(caller.expect("And now it dro\r\n"));
    ASSERT_TRUE(caller.expect("Go on at line 3."));
    caller.send("\bpped again.\r\n/S\r\n");
    log_off_after(caller, "Your message is posted in Local sysop mail as number 2.");

    const std::vector<pexhost::StoredMessage> stored = stored_messages(system);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].from, john);
    EXPECT_EQ(stored[1].text, "My line dropped before.\rAnd now it dropped again.\r");
    EXPECT_EQ(read_text(draft_name), "") << "the draft is gone once posted";
}

} // namespace
} // namespace node_test
