// The node's limits against a hostile network, over real sockets to the real pexhost serve,
// with callers from several loopback addresses: a slowloris from one address holds at most
// its share of the nodes and only until the login's deadline while a real caller logs in; a
// flood on a small disk is turned away at the reserve, counted rather than logged, and a
// caller's drop is still punished whole; a caller whose side goes silent is noticed within
// 20 seconds. Each run is bounded in count and time.
#include "tests/support/NodeFixture.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/Messages.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace node_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string signature = QUENLOW_SIGNATURE_CP437 "\r";

class node_limits : public NodeFixture {
protected:
    void SetUp() override { add_caller(); }
    // The drop in FILES, punished whole: the log line, the name refused, the level lowered,
    // the message stored with its signature.
    void expect_punished_whole() const {
        ASSERT_TRUE(wait_until([&] { return stored_messages(system).size() == 1; })) << log();
        EXPECT_NE(stored_messages(system)[0].text.find(signature), std::string::npos);
        EXPECT_EQ(stored_messages(system)[0].to, caller_name);
        EXPECT_EQ(log_lines("Sam Caller Dropped Carrier in FILES!"), 1) << log();
        EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Sam Caller\n");
        EXPECT_TRUE(wait_until([&] { return stored_level(system, caller_name) == 5; }));
    }
};

TEST_F(node_limits, a_slowloris_holds_its_share_of_the_nodes_until_the_login_deadline_only) {
    system.set_ini_value("pexhost.ini", "LoginTimeout", "5");
    Server server(system); // 4 nodes, 2 per address
    ASSERT_TRUE(server.started()) << server.output();
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Caller>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<Caller>(server.port(), false, "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected());
    }
    int on_node = 0, turned_away = 0;
    for (auto &caller : slow) {
        if (caller->expect("Your name: ", 5s))
            ++on_node;
        else if (caller->expect("too many calls from your address"))
            ++turned_away;
    }
    EXPECT_EQ(on_node, 2);
    EXPECT_EQ(turned_away, 4);

    // A byte now and then, and a DEL on an empty line, keep nothing: the real caller from
    // another address logs in meanwhile, and the slow ones go at the deadline.
    Caller real(server.port(), true, "127.0.0.3");
    bool logged_in = false;
    std::thread login([&] { logged_in = real.log_in(caller_name, caller_password); });
    while (Clock::now() - start < 7s) {
        for (auto &caller : slow)
            caller->send(Clock::now() - start < 2s ? "\x7f" : "a");
        std::this_thread::sleep_for(250ms);
    }
    login.join();
    EXPECT_TRUE(logged_in) << real.screen();
    int told = 0;
    for (auto &caller : slow) {
        EXPECT_TRUE(caller->wait_closed(5s));
        told += caller->screen().find("No login within 5 seconds: the call ends. Goodbye.") != std::string::npos;
    }
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(wait_until([&] { return log_lines("the caller left during the login (no login within 5 seconds)") == 2; }))
        << log();
    // The four turned away are one line at once and one with the count.
    EXPECT_EQ(log_lines("turned away: too many calls from this address"), 1) << log();
    real.send("g");
    ASSERT_TRUE(real.expect("Leave Harbour Light?"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(log_lines("calls from 127.0.0.2 turned away in the last minute: 3 more (too many calls from this "
                        "address: 3)"),
              1)
        << log();
}

TEST_F(node_limits, idle_while_a_module_waits_for_a_key_logs_the_caller_off) {
    // Without QUENLOW.INI the module shows its warning at login and waits for Enter.
    std::remove(system.file("QUENLOW.INI").c_str());
    system.set_ini_value("pexhost.ini", "Required", "No");
    system.set_ini_value("pexhost.ini", "IdleTimeout", "2");
    system.set_ini_value("pexhost.ini", "IdleWarnings", "1");
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send(caller_name + "\r\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send(caller_password + "\r\n");
    ASSERT_TRUE(caller.expect("to continue."));
    caller.send("x"); // not the key the module asked for: the clock runs on
    EXPECT_TRUE(caller.expect("this call ends in 1 second."));
    EXPECT_TRUE(caller.expect("No key for 2 seconds: the call ends. Goodbye."));
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == 1; })) << log();
    EXPECT_EQ(log_lines("Sam Caller: idle for 2 seconds in MAIN; logged off"), 1) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0) << log();
    // The sysop reads in the log that this call went without the module.
    EXPECT_EQ(log_lines("module QUENLOW ended at its start"), 1) << log();
    EXPECT_EQ(stored_level(system, caller_name), 50);
}

// A system directory on a small tmpfs of the test's own (root only), mounted over the copy.
class node_full_disk : public node_limits {
protected:
    void SetUp() override {
        node_limits::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        test_support::TemporaryDirectory staging("pexhost-node-staging");
        fs::copy(system.path(), staging.path(), fs::copy_options::recursive);
        if (mount("tmpfs", system.path().c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        fs::copy(staging.path(), system.path(), fs::copy_options::recursive);
    }
    void TearDown() override {
        if (mounted)
            umount2(system.path().c_str(), MNT_DETACH);
    }
    long long free_kib() const {
        struct statvfs space {};
        statvfs(system.path().c_str(), &space);
        return static_cast<long long>(space.f_bavail) * static_cast<long long>(space.f_frsize) / 1024;
    }
    bool mounted = false;
};

TEST_F(node_full_disk, a_flood_at_the_reserve_is_turned_away_counted_and_a_drop_is_punished_whole) {
    system.set_ini_value("pexhost.ini", "DiskReserve", "2");
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("File areas"));

    // Something else fills the disk to 1.5 MiB free: under the reserve, but room to punish.
    {
        std::ofstream filler(system.file("filler"), std::ios::binary);
        const std::string block(64 * 1024, 'f');
        while (free_kib() > 1536 + 64 && filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    ASSERT_LT(free_kib(), 2048);
    const std::size_t log_before = log().size();

    // 20,000 connections from four addresses, each closed at once (a flood that used to
    // write about 92 bytes of log each, 1.8 MB): at most 30 s.
    const auto start = Clock::now();
    int made = 0;
    for (int i = 0; i < 20000 && Clock::now() - start < 30s; ++i) {
        Caller flood(server.port(), false, "127.0.0." + std::to_string(2 + i % 4));
        made += flood.connected();
    }
    EXPECT_GT(made, 1000);
    Caller late(server.port(), false, "127.0.0.6");
    EXPECT_TRUE(late.expect("Sorry, the system cannot take calls now."));
    EXPECT_TRUE(late.wait_closed());
    // One line per address, at once; the counts follow at the minute's end or the stop. The
    // listener writes the line just after it closed the call, so the last may come a moment
    // after the caller saw the close.
    EXPECT_TRUE(wait_until([&] {
        return log_lines("turned away: less than the reserve of 2 MiB is free in the system directory") == 5;
    })) << log();
    EXPECT_LT(log().size() - log_before, 1000u) << log().substr(log_before);

    caller.close_now();
    expect_punished_whole();
    EXPECT_EQ(server.stop(), 0);
    int counted = 0;
    for (int address = 2; address <= 5; ++address)
        counted += log_lines("calls from 127.0.0." + std::to_string(address) + " turned away in the last minute: ");
    EXPECT_EQ(counted, 4) << log();
}

TEST_F(node_limits, a_caller_whose_side_goes_silent_is_noticed_within_20_seconds) {
    // The caller's packets are dropped by a firewall rule, in a network namespace of the
    // test's own so that nothing outside it is touched.
    const SilentNetwork network;
    if (!network.skip_reason().empty())
        GTEST_SKIP() << network.skip_reason();
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port(), true, "127.0.0.9");
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("Your choice: "));
    const std::string port = std::to_string(caller.local_port());
    ASSERT_EQ(std::system(("nft add rule inet silent in ip saddr 127.0.0.9 tcp sport " + port +
                           " drop && "
                           "nft add rule inet silent in ip daddr 127.0.0.9 tcp dport " +
                           port + " drop")
                              .c_str()),
              0);
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: carrier lost in FILES (the connection timed out") == 1; }, 20s))
        << log();
    expect_punished_whole();
}

} // namespace
} // namespace node_test
