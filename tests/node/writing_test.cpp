// A caller writes over the real pexhost serve: an appeal to the sysop from MESSAGES, read
// back from the base by the project's reader and by jamnntpd; a draft kept over a dropped
// carrier, the drop still punished by the module, offered at the next logon and posted from
// there; and, over telnet and SSH alike, the sysop's reply from the shell and the caller's
// answer to it, each in its original's thread.
#include "pexhost/jam/BaseAppender.h"
#include "tests/support/JamPeer.h"
#include "tests/support/NodeFixture.h"
#include "tests/support/SshClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <utility>
#include <sys/stat.h>

namespace node_test {
namespace {

const std::string john = "John Caller";
const std::string password = "harbour42";

// The shipped MESSAGES menu's W key writes in area 1.
class node_writing : public NodeFixture {
protected:
    void SetUp() override { system.add_user(john, password, 20, 5); }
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

// A caller's line over one of the ways in, as the story below needs it: the logon (with the
// new-mail notice pressed past when one is due), then bytes typed and screens awaited.
class Line {
public:
    virtual ~Line() = default;
    // Words wrap at the window, so the notice and its pause may stand on two lines.
    bool log_in(const std::string &mail_notice) {
        if (!give_name_and_password())
            return false;
        if (!mail_notice.empty()) {
            if (!expect(mail_notice) || !expect("Press a key"))
                return false;
            send(" ");
        }
        return expect("Your choice: ");
    }
    virtual void send(const std::string &bytes) = 0;
    virtual bool expect(const std::string &text) = 0;
    virtual bool wait_closed() = 0;
    virtual const std::string &screen() const = 0;

protected:
    virtual bool give_name_and_password() = 0;
};

// The line over a client of either kind: both type and read the same way.
template <class Client> class LineOver : public Line {
public:
    template <class... Arguments>
    explicit LineOver(Arguments &&...arguments) : client_(std::forward<Arguments>(arguments)...) {}
    void send(const std::string &bytes) override { client_.send(bytes); }
    bool expect(const std::string &text) override { return client_.expect(text); }
    bool wait_closed() override { return client_.wait_closed(); }
    const std::string &screen() const override { return client_.screen(); }

protected:
    Client client_;
};

// The window's columns go by NAWS.
class TelnetLine : public LineOver<Caller> {
public:
    TelnetLine(const Server &server, int columns) : LineOver(server.port(), true, "127.0.0.1", columns) {}

private:
    bool give_name_and_password() override {
        if (!client_.expect("Your name: "))
            return false;
        client_.send(john + "\r\n");
        if (!client_.expect("Password: "))
            return false;
        client_.send(password + "\r\n");
        return true;
    }
};

// The SSH caller's PTY reports the columns; the node's telnet side never asks them.
class SshLine : public LineOver<SshClient> {
public:
    SshLine(const Server &server, int columns) : LineOver(server.ssh_port()), columns_(columns) {}

private:
    bool give_name_and_password() override {
        return client_.password(john, password) && client_.open_shell("xterm", columns_, 25);
    }
    int columns_;
};

struct WayIn {
    const char *name;
    bool ssh;
    int columns; // the caller's window: the editor wraps at one less
};
// Shown by name, so that the test's listing stays the same from build to build.
void PrintTo(const WayIn &way, std::ostream *out) { *out << way.name; }

class node_writing_story : public node_writing, public ::testing::WithParamInterface<WayIn> {
protected:
    std::unique_ptr<Line> call(const Server &server) const {
        if (GetParam().ssh)
            return std::make_unique<SshLine>(server, GetParam().columns);
        return std::make_unique<TelnetLine>(server, GetParam().columns);
    }
    // From the reader or a menu back to the main menu's Goodbye, and off.
    static void leave(Line &line) {
        line.send("g");
        ASSERT_TRUE(line.expect("Leave")) << line.screen();
        line.send("y");
        EXPECT_TRUE(line.wait_closed());
    }
};

// The whole writing story over a real serve: the caller's appeal, the sysop's reply from the
// shell, the caller told of it at the next call, reading it and answering it with R; every
// reply in its original's thread, in the base and through jamnntpd.
TEST_P(node_writing_story, the_sysop_replies_from_the_shell_and_the_caller_answers_in_the_thread) {
    Server server(system, {"--ssh-listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.started()) << server.output();
    const std::size_t width = static_cast<std::size_t>(GetParam().columns - 1);
    // Longer than any window of the table, so that it wraps while typed.
    const std::string paragraph = "My line dropped in the file areas while I was reading the list of "
                                  "new uploads, and I did not hang up myself.";
    {
        const std::unique_ptr<Line> line = call(server);
        ASSERT_TRUE(line->log_in("")) << line->screen();
        line->send("m");
        ASSERT_TRUE(line->expect("Write a message")) << line->screen();
        line->send("w");
        ASSERT_TRUE(line->expect("To (Enter for Sam Sysop): "));
        line->send("\r\nAppeal\r\ny");
        ASSERT_TRUE(line->expect("At most 200 lines")) << line->screen();
        line->send(paragraph + "\r\n/S\r\n");
        ASSERT_TRUE(line->expect("as number 1.")) << line->screen(); // "Your message is posted in ..."
        ASSERT_TRUE(line->expect("Press a key to go on."));
        line->send(" ");
        ASSERT_TRUE(line->expect("Your choice: "));
        leave(*line);
    }
    std::vector<pexhost::StoredMessage> stored = stored_messages(system);
    ASSERT_EQ(stored.size(), 1u);
    {
        // Wrapped at the caller's width, no word cut and none lost.
        std::istringstream text(stored[0].text);
        std::string joined;
        int lines = 0;
        for (std::string wrapped; std::getline(text, wrapped, '\r'); ++lines) {
            EXPECT_LE(wrapped.size(), width) << wrapped;
            joined += (joined.empty() ? "" : " ") + wrapped;
        }
        EXPECT_GT(lines, 1);
        EXPECT_EQ(joined, paragraph);
    }

    int status = -1;
    const std::string posted = run_pexhost(
        {"msgs", "post", "1", "--sysdir", system.path(), "--to", john, "--subject", "Re: Appeal", "--reply", "1"},
        "I checked the log: it was your line.\nSam\n", status);
    ASSERT_EQ(status, 0) << posted;
    EXPECT_EQ(posted, "message 2 posted in area 1 (Local sysop mail), a reply to message 1\n");

    {
        const std::unique_ptr<Line> line = call(server);
        ASSERT_TRUE(line->log_in("You have 1 new message")) << line->screen();
        line->send("m");
        ASSERT_TRUE(line->expect("Your choice: "));
        line->send("r");
        ASSERT_TRUE(line->expect("I checked the log: it was your line.")) << line->screen();
        ASSERT_TRUE(line->expect("[Q]uit: "));
        line->send("r");
        ASSERT_TRUE(line->expect("Subject: Re: Appeal")) << line->screen();
        ASSERT_TRUE(line->expect("At most 200 lines"));
        line->send("Thank you, Sam.\r\n/S\r\n");
        ASSERT_TRUE(line->expect("as number 3.")) << line->screen();
        ASSERT_TRUE(line->expect("Press a key to go on."));
        line->send(" ");
        ASSERT_TRUE(line->expect("[Q]uit: "));
        line->send("q");
        ASSERT_TRUE(line->expect("Your choice: "));
        leave(*line);
    }
    stored = stored_messages(system);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].from, "Sam Sysop");
    EXPECT_EQ(stored[1].to, john);
    EXPECT_EQ(stored[1].reply_to, 1u);
    EXPECT_EQ(stored[2].from, john);
    EXPECT_EQ(stored[2].to, "Sam Sysop");
    EXPECT_EQ(stored[2].subject, "Re: Appeal");
    EXPECT_EQ(stored[2].reply_to, 2u);
    EXPECT_EQ(stored[2].text.rfind("Thank you, Sam.\r"), 0u) << stored[2].text;

    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(system.file("msgbase/sysop"), peer);
    ASSERT_EQ(peer.size(), 3u);
    EXPECT_TRUE(peer[0]["references"].is_null()) << peer[0]["references"];
    EXPECT_EQ(peer[1]["references"], peer[0]["message_id"]);
    EXPECT_EQ(peer[2]["references"], peer[1]["message_id"]);
}

INSTANTIATE_TEST_SUITE_P(ways_in, node_writing_story,
                         ::testing::Values(WayIn{"telnet", false, 80}, WayIn{"telnet_narrow_naws", false, 40},
                                           WayIn{"ssh_narrow_pty", true, 40}),
                         [](const ::testing::TestParamInfo<WayIn> &info) { return std::string(info.param.name); });

} // namespace
} // namespace node_test
