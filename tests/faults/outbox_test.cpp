// A drop while another process holds the JAM lock of the base, with pexhost run as a sysop
// runs it: the message waits in the outbox, the log names the lock's holder, `pexhost msgs`
// shows it, and the next session delivers it before its own (and a start of `pexhost serve`
// delivers what waits before its first call). Then sessions killed at moments swept across
// writing the outbox and across delivering from it: every message that reached the outbox
// is in the base exactly once.
#include "tests/support/SystemDirectory.h"

#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/Outbox.h"
#include "tests/support/JamLock.h"
#include "tests/support/JamPeer.h"
#include "tests/support/ModuleVersion.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// A post waits LockWait milliseconds for a held lock before its message goes to the outbox.
void set_lock_wait(const SystemDirectory &system, int milliseconds) {
    std::string ini = read_file(system.file("pexhost.ini"));
    const auto at = ini.find("[System]\n");
    ASSERT_NE(at, std::string::npos);
    ini.insert(at + 9, "LockWait = " + std::to_string(milliseconds) + "\n");
    write_file(system.file("pexhost.ini"), ini);
}

std::vector<pexhost::StoredMessage> read_base(const SystemDirectory &system) {
    std::vector<pexhost::StoredMessage> messages;
    const pexhost::Status read = pexhost::BaseReader(system.base().string()).read_all(messages);
    EXPECT_TRUE(read) << read.message();
    return messages;
}

std::vector<pexhost::WaitingMessage> waiting_in(const SystemDirectory &system) {
    std::vector<pexhost::WaitingMessage> waiting;
    std::vector<std::string> problems;
    EXPECT_TRUE(pexhost::Outbox(system.file("OUTBOX").string()).list(waiting, problems));
    EXPECT_TRUE(problems.empty()) << problems.front();
    return waiting;
}

TEST(outbox, a_drop_while_a_reader_holds_the_lock_loses_no_message) {
    SystemDirectory system;
    set_lock_wait(system, 100);
    for (const char *name : {"John Caller", "Anna de Vries", "Last Caller"})
        system.add_user(name);
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);

    {
        // Any local user who can read the base can take this lock, for as long as they like.
        test_support::JamLockHolder reader(system.base().string() + ".jhr", F_SETLK, F_RDLCK);
        ASSERT_TRUE(reader.locked());
        const ProgramRun run = system.session("Anna de Vries", "menu FILES\ndrop\n");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string log = read_file(system.file("PEXHOST.LOG"));
        EXPECT_NE(log.find("message from Sam Sysop to Anna de Vries for area 1 waits in the outbox as OUTBOX/"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("stays locked by process " + std::to_string(reader.process()) + " (a read lock)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_base(system).size(), 1u);

        const ProgramRun shown = run_pexhost({"msgs", "--sysdir", system.root().string(), "--waiting"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("1 message waits in the outbox"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("Sam Sysop -> Anna de Vries: You dropped carrier"), std::string::npos) << shown.out;
    }

    // The lock is free again: the next session delivers what waits, then posts its own.
    const ProgramRun last = system.session("Last Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(last.status, 0) << last.err;
    const std::string log = read_file(system.file("PEXHOST.LOG"));
    const auto delivered = log.find("message 2 in area 1 from Sam Sysop to Anna de Vries, waiting since ");
    ASSERT_NE(delivered, std::string::npos) << log;
    EXPECT_LT(delivered, log.find("message 3 posted in area 1")) << log;
    EXPECT_TRUE(waiting_in(system).empty());
    const ProgramRun shown = run_pexhost({"msgs", "--sysdir", system.root().string(), "1"});
    EXPECT_EQ(shown.out.find("wait"), std::string::npos) << shown.out;

    const auto messages = read_base(system);
    ASSERT_EQ(messages.size(), 3u);
    const std::vector<std::string> receivers = {"John Caller", "Anna de Vries", "Last Caller"};
    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(system.base().string(), peer);
    ASSERT_EQ(peer.size(), 3u);
    for (std::size_t index = 0; index < receivers.size(); ++index) {
        EXPECT_EQ(messages[index].to, receivers[index]);
        EXPECT_EQ(peer[index]["to"], receivers[index]);
        EXPECT_NE(messages[index].text.find(QUENLOW_SIGNATURE_CP437 "\r"), std::string::npos);
    }
}

// `pexhost serve` delivers what waits before it takes its first call.
TEST(outbox, a_start_of_serve_delivers_what_waits) {
    SystemDirectory system;
    system.add_user("John Caller");
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
    pexhost::Outbox outbox(system.file("OUTBOX").string());
    for (const char *receiver : {"First Waiting", "Second Waiting"}) {
        pexhost::WaitingMessage message;
        message.area = 1;
        message.base = "msgbase/sysop";
        message.message.from = "Sam Sysop";
        message.message.to = receiver;
        message.message.subject = "Waited";
        message.message.lines = {"text"};
        message.message.when = 1700000000;
        ASSERT_TRUE(outbox.add(message));
    }

    test_support::RunningProgram server = test_support::start_program(
        QUENLOW_BINARY_DIR "/pexhost", {"serve", "--sysdir", system.root().string(), "--listen", "127.0.0.1:0"});
    ASSERT_GE(server.pid, 0);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{server.output, POLLIN, 0};
        char buffer[256];
        if (poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t got = read(server.output, buffer, sizeof buffer);
        if (got <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    kill(server.pid, SIGTERM);
    const ProgramRun run = test_support::finish_program(server, "");
    ASSERT_NE(said.find("127.0.0.1:"), std::string::npos) << said << run.err;

    EXPECT_TRUE(waiting_in(system).empty());
    const auto messages = read_base(system);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].to, "First Waiting");
    EXPECT_EQ(messages[2].to, "Second Waiting");
    const std::string log = read_file(system.file("PEXHOST.LOG"));
    EXPECT_NE(log.find("node 0 message 3 in area 1 from Sam Sysop to Second Waiting, waiting since "), std::string::npos)
        << log;
}

TEST(outbox, sessions_killed_while_writing_and_delivering_the_outbox_store_each_message_once) {
    SystemDirectory system;
    set_lock_wait(system, 20);
    constexpr int callers = 24;
    std::vector<std::string> names;
    for (int caller = 0; caller < callers; ++caller) {
        names.push_back("Caller " + std::to_string(caller));
        system.add_user(names.back());
    }
    system.add_user("Last Caller");
    ASSERT_EQ(system.session(names[0], "menu FILES\ndrop\n").status, 0);
    auto session_args = [&](const std::string &name) {
        return std::vector<std::string>{"session", "--sysdir", system.root().string(), "--color", "never",
                                        "--user",  name};
    };

    // While the lock is held, each drop goes to the outbox; kills land anywhere in it.
    std::set<std::string> completed;
    {
        test_support::JamLockHolder reader(system.base().string() + ".jhr", F_SETLK, F_RDLCK);
        ASSERT_TRUE(reader.locked());
        // Timed with a message already waiting: each start then tries to deliver it first.
        ASSERT_EQ(system.session(names[1], "menu FILES\ndrop\n").status, 0);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(system.session(names[2], "menu FILES\ndrop\n").status, 0);
        const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                 started);
        completed = {names[1], names[2]};
        // The kills sweep the second half of a drop, where the wait ends and the outbox is written.
        for (int caller = 3; caller < callers; ++caller) {
            const std::string &name = names[static_cast<std::size_t>(caller)];
            const long delay = whole.count() / 2 + whole.count() * (caller - 3) / (callers - 3) * 3 / 4;
            const ProgramRun run = run_pexhost_killed(session_args(name), "menu FILES\ndrop\n",
                                                      std::chrono::microseconds(delay));
            ASSERT_TRUE(run.signal == SIGKILL || run.status == 0) << run.err;
            if (run.status == 0)
                completed.insert(name);
        }
    }
    std::set<std::string> waited;
    for (const auto &message : waiting_in(system))
        EXPECT_TRUE(waited.insert(message.message.to).second) << message.message.to << " waits twice";
    for (const auto &name : completed)
        EXPECT_EQ(waited.count(name), 1u) << name << "'s session ended normally, but its message is not waiting";
    std::cout << "note: " << waited.size() - completed.size() << " killed sessions had put their message in the outbox\n";
    EXPECT_LT(waited.size(), static_cast<std::size_t>(callers - 1)) << "no kill came before the outbox file";

    // More waiting messages, so that a delivery lasts long enough for kills to land inside.
    pexhost::Outbox outbox(system.file("OUTBOX").string());
    for (int extra = 0; extra < 60; ++extra) {
        pexhost::WaitingMessage message;
        message.area = 1;
        message.base = "msgbase/sysop";
        message.message.from = "Sam Sysop";
        message.message.to = "Waiting " + std::to_string(extra);
        message.message.subject = "Extra";
        message.message.lines = {QUENLOW_SIGNATURE_CP437};
        message.message.when = 1700000000;
        ASSERT_TRUE(outbox.add(message));
        waited.insert(message.message.to);
    }

    // Sessions that start by delivering, killed ever later, until one gets through: the
    // kills sweep the start-up and then the delivery, one step at a time.
    int killed = 0, killed_while_delivering = 0;
    std::size_t still_waiting = waiting_in(system).size();
    for (long delay = 0; delay < 200000 && still_waiting != 0; delay += 250) {
        const ProgramRun run = run_pexhost_killed(session_args("Last Caller"), "logoff\n",
                                                  std::chrono::microseconds(delay));
        ASSERT_TRUE(run.signal == SIGKILL || run.status == 0) << run.err;
        killed += run.signal == SIGKILL ? 1 : 0;
        const std::size_t now_waiting = waiting_in(system).size();
        killed_while_delivering += run.signal == SIGKILL && now_waiting < still_waiting ? 1 : 0;
        still_waiting = now_waiting;
    }
    std::cout << "note: " << killed << " sessions were killed, " << killed_while_delivering
              << " of them in the middle of delivering\n";
    EXPECT_GT(killed_while_delivering, 0) << "no kill landed inside a delivery";
    const ProgramRun last = system.session("Last Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(waiting_in(system).empty());

    const auto messages = read_base(system);
    std::map<std::string, int> stored;
    for (const auto &message : messages)
        ++stored[message.to];
    for (const auto &name : waited)
        EXPECT_EQ(stored[name], 1) << name << "'s message is stored " << stored[name] << " times";
    EXPECT_EQ(stored[names[0]], 1);
    EXPECT_EQ(stored["Last Caller"], 1);
    EXPECT_EQ(messages.size(), waited.size() + 2) << "a message that never waited was stored";
    EXPECT_EQ(messages.back().to, "Last Caller");
    pexhost::BaseHeader header{};
    ASSERT_TRUE(pexhost::BaseReader(system.base().string()).read_header(header));
    EXPECT_EQ(header.active_messages, messages.size());
    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(system.base().string(), peer);
    ASSERT_EQ(peer.size(), messages.size());
    for (std::size_t index = 0; index < messages.size(); ++index)
        EXPECT_EQ(peer[index]["to"], messages[index].to);
}

} // namespace

// Files in OUTBOX are data, not orders: one for an area pexhost.ini does not have, one whose
// base is not its area's, and a link out of the folder are each left where they are and named
// in the log, and no JAM file is made outside the areas of pexhost.ini; a whole one for a
// configured area is delivered and logged.
TEST(outbox, only_the_areas_of_pexhost_ini_are_delivered_to_and_no_link_is_followed) {
    SystemDirectory system;
    system.add_user("John Caller");
    const test_support::TemporaryDirectory elsewhere("quenlow-elsewhere");
    pexhost::Outbox outbox(system.file("OUTBOX").string());
    const auto waiting = [](int area, const std::string &base, const std::string &to) {
        pexhost::WaitingMessage message;
        message.area = area;
        message.base = base;
        message.message.from = "Sam Sysop";
        message.message.to = to;
        message.message.subject = "Waited";
        message.message.lines = {"text"};
        message.message.when = 1700000000;
        return message;
    };
    struct {
        const char *name;
        pexhost::WaitingMessage message;
        const char *logged;
    } forged[] = {
        {"an area pexhost.ini does not have", waiting(9, elsewhere.path() + "/nine", "Nine Forged"),
         "which is not an area of pexhost.ini; it is not delivered"},
        {"a base that is not the area's", waiting(1, elsewhere.path() + "/one", "One Forged"),
         "which is not that area's base in pexhost.ini; it is not delivered"},
    };
    for (auto &item : forged)
        ASSERT_TRUE(outbox.add(item.message)) << item.name;
    // A link out of the folder to a whole message for the configured area.
    pexhost::Outbox outside(elsewhere.path() + "/box");
    auto linked = waiting(1, "msgbase/sysop", "Linked Forged");
    ASSERT_TRUE(outside.add(linked));
    fs::create_symlink(elsewhere.path() + "/box/" + linked.name, system.file("OUTBOX/zz-linked.msg"));
    auto whole = waiting(1, "msgbase/sysop", "Whole Waiting");
    ASSERT_TRUE(outbox.add(whole));

    ASSERT_EQ(system.session("John Caller", "menu MAIN\n").status, 0);

    std::vector<std::string> receivers;
    for (const auto &message : read_base(system))
        receivers.push_back(message.to);
    EXPECT_EQ(receivers, std::vector<std::string>{"Whole Waiting"});
    std::vector<std::string> outside_files;
    for (const auto &entry : fs::directory_iterator(elsewhere.path()))
        outside_files.push_back(entry.path().filename().string());
    EXPECT_EQ(outside_files, std::vector<std::string>{"box"}) << "a JAM base was made outside pexhost.ini's areas";
    const std::string log = read_file(system.file("PEXHOST.LOG"));
    for (const auto &item : forged) {
        SCOPED_TRACE(item.name);
        EXPECT_NE(log.find("outbox: OUTBOX/" + item.message.name + " is for area " + std::to_string(item.message.area)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(item.logged), std::string::npos) << log;
        EXPECT_TRUE(fs::exists(system.file("OUTBOX/" + item.message.name)));
    }
    EXPECT_NE(log.find("zz-linked.msg: a symbolic link, not a message; it is not followed"), std::string::npos) << log;
    EXPECT_NE(log.find("to Whole Waiting, waiting since "), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(elsewhere.path() + "/box/" + linked.name));
}

// The outbox folder itself is not followed when a link stands in its place.
TEST(outbox, a_link_in_place_of_the_folder_is_neither_read_nor_written) {
    const test_support::TemporaryDirectory scratch("quenlow-outbox-link");
    fs::create_directory(scratch.path() + "/real");
    fs::create_symlink(scratch.path() + "/real", scratch.path() + "/OUTBOX");
    pexhost::Outbox outbox(scratch.path() + "/OUTBOX");
    pexhost::WaitingMessage message;
    message.area = 1;
    message.base = "msgbase/sysop";
    EXPECT_FALSE(outbox.add(message));
    std::vector<pexhost::WaitingMessage> waiting;
    std::vector<std::string> problems;
    EXPECT_FALSE(outbox.list(waiting, problems));
    EXPECT_TRUE(fs::is_empty(scratch.path() + "/real"));
}
