// A caller's mail over the real pexhost serve: the module's message to a caller whose drop
// was punished while AddToTrashcan was off, waiting at the next call, read in the reader
// from MESSAGES and kept as read in the base; pages at a small window; mail other JAM
// software wrote, shown without a raw control byte; a drop inside the reader.
#include "tests/support/JamPeer.h"
#include "tests/support/NodeFixture.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace node_test {
namespace {

const std::string john = "John Caller";
const std::string password = "harbour42";

uint32_t u32_at(const std::string &bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + i))) << (8 * i);
    return value;
}

// One .jlr record as the format lays it out: UserCRC, UserID, LastReadMsg, HighReadMsg.
std::string last_read_record(uint32_t crc, uint32_t id, uint32_t last, uint32_t high) {
    std::string bytes;
    for (uint32_t value : {crc, id, last, high})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

// What a terminal would act on, once colours and the screen clear are taken out: any byte
// below 0x20 but CR and LF, and DEL.
bool holds_raw_control(const std::string &screen) {
    const std::string plain = std::regex_replace(screen, std::regex("\x1b\\[[0-9;]*[mHJ]"), "");
    for (const char c : plain)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == '\x7F')
            return true;
    return false;
}

class node_mail : public NodeFixture {
protected:
    void SetUp() override {
        system.add_user(john, password, 20, 5);
        int status = 0;
        const std::string set = run_pexhost(
            {"user", "set", "--sysdir", system.path(), john, "alias=Johnny", "city=Rotterdam", "phone=010-5551234"}, "",
            status);
        ASSERT_EQ(status, 0) << set;
        std::unique_ptr<pexhost::UserStore> users;
        ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), users));
        std::optional<pexhost::UserFields> found;
        ASSERT_TRUE(users->find(john, found));
        ASSERT_TRUE(found);
        number = found->number;
    }
    // Logs in and answers the new-mail notice, which must say notice.
    bool log_in_with_mail(Caller &caller, const std::string &notice) { return caller.log_in(john, password, notice); }
    void post(const std::string &base, const std::string &to, std::vector<std::string> lines) {
        pexhost::BaseAppender messages(base);
        uint32_t posted = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(messages.post({"Sam Sysop", to, "Hello", std::move(lines), false, 0}, posted, repairs));
    }
    uint32_t number = 0;
};

TEST_F(node_mail, the_modules_message_waits_for_the_next_call_and_is_read_there) {
    system.set_ini_value("QUENLOW.INI", "AddToTrashcan", "No");
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(john, password));
        caller.send("f");
        ASSERT_TRUE(caller.expect("File areas"));
        ASSERT_TRUE(caller.expect("Your choice: "));
        caller.close_now();
    }
    ASSERT_TRUE(wait_until([&] { return stored_messages(system).size() == 1 && stored_level(system, john) == 5; }))
        << log();

    Caller caller(server.port());
    ASSERT_TRUE(log_in_with_mail(caller, "You have 1 new message")) << caller.screen();
    caller.send("m");
    ASSERT_TRUE(caller.expect("Read new mail"));
    ASSERT_TRUE(caller.expect("Your choice: "));
    caller.send("r");
    ASSERT_TRUE(caller.expect("[N]ext [A]gain [P]revious [L]ist [R]eply [Q]uit: ")) << caller.screen();
    const std::string &screen = caller.screen();
    const std::string shown = screen.substr(screen.rfind("Message 1 (private)"));
    EXPECT_NE(shown.find("Sam Sysop"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Subject: You dropped carrier"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Dear John,"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(John Caller, of Rotterdam) dropped in the"), std::string::npos) << shown;
    EXPECT_NE(shown.find("as Johnny; your phone: 010-5551234."), std::string::npos) << shown;
    EXPECT_EQ(shown.find('~'), std::string::npos) << "a macro left unfilled: " << shown;
    EXPECT_FALSE(holds_raw_control(shown));
    caller.send("q");
    ASSERT_TRUE(caller.expect("Your choice: "));
    caller.send("g");
    ASSERT_TRUE(caller.expect("Leave"));
    caller.send("y");
    EXPECT_TRUE(caller.wait_closed());

    // The base, from the format's facts: John's .jlr record at message 1, the message's
    // header marked read (MSG_READ, 0x08, in Attribute at +52; DateReceived at +40 set).
    const std::string base = system.file("msgbase/sysop");
    EXPECT_EQ(read_text(base + ".jlr"), last_read_record(0x5706A1FFu, number, 1, 1));
    const std::string headers = read_text(base + ".jhr");
    const uint32_t at = u32_at(read_text(base + ".jdx"), 4);
    EXPECT_EQ(u32_at(headers, at + 52) & 0x08u, 0x08u);
    EXPECT_NE(u32_at(headers, at + 40), 0u);

    // A second pexhost finds nothing new, and lists the message as read.
    int status = 0;
    const std::string again = run_pexhost({"session", "--sysdir", system.path(), "--user", john, "--color", "never"},
                                          "mail-list\ntype \\r\nlogoff\n", status);
    EXPECT_EQ(status, 0) << again;
    EXPECT_EQ(again.find("new message"), std::string::npos) << again;
    EXPECT_NE(again.find("1   area 1 #1  Sam Sysop: You dropped carrier"), std::string::npos) << again;

    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(base, peer);
    ASSERT_EQ(peer.size(), 1u);
    EXPECT_EQ(peer[0]["to"], john);
}

TEST_F(node_mail, pages_at_the_callers_window_and_a_drop_in_the_reader_is_one_in_its_menu) {
    std::vector<std::string> lines;
    for (int line = 1; line <= 30; ++line)
        lines.push_back("line " + std::to_string(line));
    post(system.file("msgbase/sysop"), john, lines);
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    caller.set_window(60, 10);
    ASSERT_TRUE(log_in_with_mail(caller, "You have 1 new message"));
    caller.send("m");
    ASSERT_TRUE(caller.expect("Your choice: "));
    caller.send("r");
    // 9 lines a page: the head (5), a blank, then lines 1 to 3.
    ASSERT_TRUE(caller.expect("line 3\r\n"));
    ASSERT_TRUE(caller.expect("-- More"));
    EXPECT_EQ(caller.screen().find("line 4\r\n"), std::string::npos);
    caller.send(" ");
    ASSERT_TRUE(caller.expect("line 12\r\n"));
    ASSERT_TRUE(caller.expect("-- More"));
    EXPECT_EQ(caller.screen().find("line 13\r\n"), std::string::npos);
    caller.close_now();
    EXPECT_TRUE(wait_until([&] {
        return count_lines_containing(system.file("PEXHOST.LOG"), "John Caller: carrier lost in MESSAGES") == 1;
    })) << log();
    EXPECT_TRUE(wait_until([&] { return stored_messages(system).size() == 2; })) << log();
    EXPECT_EQ(read_text(system.file("msgbase/sysop.jlr")), last_read_record(0x5706A1FFu, number, 1, 1))
        << "what was opened counts as read";
}

TEST_F(node_mail, mail_other_software_wrote_is_shown_cleanly) {
    test_support::TemporaryDirectory made;
    if (const std::string failure = test_support::make_crashmail_bases(made.file("bases")); !failure.empty())
        GTEST_FAIL() << failure;
    // The crashmail echo area as area 2; a hostile text beside it in area 1.
    std::ofstream(system.file("pexhost.ini"), std::ios::app)
        << "\n[Area]\nNumber = 2\nName = Reference echo\nBase = " << made.file("bases/refecho") << "\n";
    post(system.file("msgbase/sysop"), "JOHN CALLER",
         {"\x1b]0;retitled\x07\x1b[2J\x01"
          "KLUDGE: inside\r\nsecond\tline\x1b[5m",
          std::string(200, 'w')});
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(log_in_with_mail(caller, "You have 2 new messages"));
    caller.send("m");
    ASSERT_TRUE(caller.expect("Your choice: "));
    caller.send("r");
    ASSERT_TRUE(caller.expect("[1/2]"));
    caller.send("n");
    ASSERT_TRUE(caller.expect("[2/2]"));
    const std::string &screen = caller.screen();
    const std::string shown = screen.substr(screen.find("Message 1   Area 1"));
    EXPECT_FALSE(holds_raw_control(shown)) << shown;
    EXPECT_NE(shown.find(".]0;retitled..[2J.KLUDGE: inside"), std::string::npos) << shown;
    EXPECT_NE(shown.find("second  line.[5m"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(79, 'w') + "\r\n"), std::string::npos) << "cut at 79 columns: " << shown;
    EXPECT_EQ(shown.find(std::string(80, 'w')), std::string::npos) << shown;
    EXPECT_NE(shown.find("Area 2: Reference echo"), std::string::npos);
    EXPECT_NE(shown.find("Dear John Caller,\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(QUENLOW_SIGNATURE_CP437), std::string::npos) << "CP437 as it is";
    caller.send("q");
    ASSERT_TRUE(caller.expect("Your choice: "));
    EXPECT_EQ(read_text(made.file("bases/refecho.jlr")), last_read_record(0x5706A1FFu, number, 3, 3));
}

} // namespace
} // namespace node_test
