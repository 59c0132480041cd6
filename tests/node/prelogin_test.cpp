// Connections that have not logged in, against the real pexhost serve over loopback: with the
// defaults, hostile connections from several 127.0.0.x addresses that never log in (telnet
// callers sending a byte a second, bare TCP connects to the SSH port) keep no real caller from
// another address off a node; a caller who logs in while every node is held by callers logged in
// is told so after the login; when every login slot is taken, the oldest login is ended once it
// has had its time. Every load loop is bounded in count and time.
#include "tests/support/NodeFixture.h"
#include "tests/support/SshClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace node_test {
namespace {

using Clock = std::chrono::steady_clock;

// The hostile side: connections from the given source addresses, `per_address` of each, that
// never log in. Each one that the server closes or refuses is opened again at the next round;
// every second (the pace of the attack, not a wait for anything) each sends `byte` unless it
// is empty, and whatever the server sent is read and thrown away. It stops when destroyed,
// after `time_limit`, or after `connect_limit` connects in all.
class HostileConnections {
public:
    HostileConnections(int port, std::vector<std::string> sources, int per_address, std::string byte,
                       std::chrono::seconds time_limit = 120s, long connect_limit = 20000)
        : port_(port), byte_(std::move(byte)), time_limit_(time_limit), connect_limit_(connect_limit) {
        for (const std::string &source : sources)
            for (int i = 0; i < per_address; ++i)
                slots_.push_back(Slot{source, -1});
        thread_ = std::thread([this] { run(); });
    }
    ~HostileConnections() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (Slot &slot : slots_)
            if (slot.fd >= 0)
                close(slot.fd);
    }
    // Waits until every connection is open at once, or the time is up.
    bool all_open(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> guard(mutex_);
        return opened_.wait_for(guard, limit, [&] { return open_count_ == slots_.size(); });
    }
    long connects() const { return connects_; }

private:
    struct Slot {
        std::string source;
        int fd;
    };

    int open_from(const std::string &source) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        ++connects_;
        return fd;
    }

    // Whether the server still keeps the connection: what it sent is read away; an end or an
    // error says it is gone.
    static bool still_open(int fd) {
        char buffer[4096];
        while (true) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    void run() {
        const auto end = Clock::now() + time_limit_;
        auto next_byte = Clock::now();
        std::unique_lock<std::mutex> guard(mutex_);
        while (!stop_ && Clock::now() < end && connects_ < connect_limit_) {
            guard.unlock();
            std::size_t open = 0;
            for (Slot &slot : slots_) {
                if (slot.fd >= 0 && !still_open(slot.fd)) {
                    close(slot.fd);
                    slot.fd = -1;
                }
                if (slot.fd < 0 && connects_ < connect_limit_)
                    slot.fd = open_from(slot.source);
            }
            const bool byte_due = Clock::now() >= next_byte;
            for (Slot &slot : slots_) {
                if (slot.fd < 0)
                    continue;
                if (byte_due && !byte_.empty())
                    ::send(slot.fd, byte_.data(), byte_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                open += still_open(slot.fd) ? 1 : 0;
            }
            if (byte_due)
                next_byte = Clock::now() + 1s;
            guard.lock();
            open_count_ = open;
            opened_.notify_all();
            // A refused connection is tried again a little later, as a bot would.
            wake_.wait_for(guard, 50ms, [&] { return stop_; });
        }
    }

    int port_;
    std::string byte_;
    std::chrono::seconds time_limit_;
    long connect_limit_;
    std::vector<Slot> slots_;
    std::atomic<long> connects_{0};
    std::mutex mutex_;
    std::condition_variable wake_, opened_;
    bool stop_ = false;
    std::size_t open_count_ = 0;
    std::thread thread_;
};

std::vector<std::string> loopback_sources(int first, int count) {
    std::vector<std::string> sources;
    for (int i = 0; i < count; ++i)
        sources.push_back("127.0.0." + std::to_string(first + i));
    return sources;
}

class prelogin : public NodeFixture {
protected:
    void SetUp() override { add_caller(); }
};

// One telnet call of the real caller from 127.0.0.3: logged in, then logged off through the
// menu, so that the next try finds the node free again.
bool telnet_call(int port) {
    Caller real(port, true, "127.0.0.3");
    if (!real.log_in(caller_name, caller_password))
        return false;
    real.send("g");
    if (!real.expect("Leave Harbour Light?"))
        return false;
    real.send("y");
    return real.expect("Goodbye!") && real.wait_closed();
}

bool ssh_call(int port) {
    SshClient real(port, "127.0.0.3");
    if (!ssh_log_in(real, caller_name, caller_password))
        return false;
    real.send("g");
    if (!real.expect("Leave Harbour Light?"))
        return false;
    real.send("y");
    return real.expect("Goodbye!") && real.wait_closed();
}

TEST_F(prelogin, eight_addresses_holding_telnet_logins_keep_no_real_caller_off_a_node) {
    Server server(system); // the defaults: 4 nodes, 2 calls an address, LoginTimeout = 60
    ASSERT_TRUE(server.started()) << server.output();
    HostileConnections hostile(server.port(), loopback_sources(10, 8), 2, "a");
    ASSERT_TRUE(hostile.all_open()) << log();
    int got_in = 0;
    for (int attempt = 0; attempt < 10; ++attempt)
        got_in += telnet_call(server.port()) ? 1 : 0;
    EXPECT_GE(got_in, 9) << log();
    std::cout << "real caller got in " << got_in << " times of 10, " << hostile.connects() << " hostile connects\n";
    // SIGTERM ends the calls logging in as it ends the nodes.
    EXPECT_EQ(server.stop(), 0) << log();
    EXPECT_EQ(log_lines("did not stop"), 0) << log();
}

TEST_F(prelogin, bare_tcp_connects_to_the_ssh_port_keep_no_real_ssh_caller_off_a_node) {
    Server server(system, {"--ssh-listen", "127.0.0.1:0"});
    ASSERT_GT(server.ssh_port(), 0) << server.output();
    // 200 connects from four addresses that say nothing, again as soon as one is closed.
    HostileConnections hostile(server.ssh_port(), loopback_sources(20, 4), 50, "");
    // Of the 200, only those the listener keeps stay open; wait until it has had them all.
    ASSERT_TRUE(wait_until([&] { return hostile.connects() >= 200; })) << log();
    int got_in = 0;
    for (int attempt = 0; attempt < 10; ++attempt)
        got_in += ssh_call(server.ssh_port()) ? 1 : 0;
    EXPECT_GE(got_in, 9) << log();
    std::cout << "real SSH caller got in " << got_in << " times of 10, " << hostile.connects() << " hostile connects\n";
}

// With one node: the caller who logs in first gets it, even though another was greeted with its
// number; the other is told after the login that all nodes are busy. Neither holds the node
// while logging in: `pexhost nodes` shows it free.
TEST_F(prelogin, the_node_goes_to_the_first_caller_who_logs_in_and_the_other_is_told_after_the_login) {
    system.add_user("Nina Later", "lantern7");
    Server server(system, {"--nodes", "1"});
    ASSERT_TRUE(server.started()) << server.output();
    Caller later(server.port(), true, "127.0.0.4");
    ASSERT_TRUE(later.expect("Your name: "));
    EXPECT_NE(later.screen().find(" - node 1"), std::string::npos) << later.screen();
    Caller first(server.port(), true, "127.0.0.5");
    ASSERT_TRUE(first.expect("Your name: "));
    EXPECT_EQ(first.screen().find(" - node "), std::string::npos) << first.screen();
    int status = 0;
    const std::string both_logging_in = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
    EXPECT_NE(both_logging_in.find("   1  free"), std::string::npos) << both_logging_in;
    EXPECT_NE(both_logging_in.find("calls logging in: 2 (they hold no node until their login)"), std::string::npos)
        << both_logging_in;

    first.send(caller_name + "\r\n");
    ASSERT_TRUE(first.expect("Password: "));
    first.send(caller_password + "\r\n");
    ASSERT_TRUE(first.expect("Your choice: ", 20s)) << first.screen();
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller is on node 1 (terminal ANSI, 80x25)") == 1; })) << log();

    later.send("Nina Later\r\n");
    ASSERT_TRUE(later.expect("Password: "));
    later.send("lantern7\r\n");
    EXPECT_TRUE(later.expect("All 1 nodes are busy. Please call again later.", 20s)) << later.screen();
    EXPECT_TRUE(later.wait_closed());
    EXPECT_TRUE(wait_until([&] {
        return log_lines("Nina Later logged in, but all 1 nodes are busy; the call ends") == 1;
    })) << log();
    EXPECT_TRUE(wait_until([&] { return log_lines("turned away: all nodes are busy after the login") == 1; })) << log();
    EXPECT_EQ(log_lines("Nina Later is on node"), 0) << log();

    // The node is still the first caller's, and free again when he leaves.
    const std::string nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
    EXPECT_NE(nodes.find("busy   Sam Caller"), std::string::npos) << nodes;
    EXPECT_TRUE(wait_until([&] {
        return run_pexhost({"nodes", "--sysdir", system.path()}, "", status).find("calls logging in: 0") !=
               std::string::npos;
    }));
    first.send("g");
    ASSERT_TRUE(first.expect("Leave Harbour Light?"));
    first.send("y");
    EXPECT_TRUE(first.wait_closed());
    EXPECT_TRUE(wait_until([&] {
        return run_pexhost({"nodes", "--sysdir", system.path()}, "", status).find("   1  free") != std::string::npos;
    }));
}

// Every login slot taken: a new call is turned away while no login has had its slot time, and
// once one has, the oldest is ended to make room.
TEST_F(prelogin, full_login_slots_turn_a_call_away_or_end_the_oldest_login_that_had_its_time) {
    const struct {
        const char *slot_time;
        bool oldest_ended;
    } cases[] = {{"3600", false}, {"1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot_time);
        SystemCopy copy;
        copy.add_user(caller_name, caller_password);
        std::ofstream(copy.file("pexhost.ini"), std::ios::app)
            << "\n[Logins]\nLoginSlots = 2\nLoginSlotTime = " << c.slot_time << "\n";
        Server server(copy);
        ASSERT_TRUE(server.started()) << server.output();
        Caller oldest(server.port(), false, "127.0.0.10");
        ASSERT_TRUE(oldest.expect("Your name: "));
        Caller younger(server.port(), false, "127.0.0.11");
        ASSERT_TRUE(younger.expect("Your name: "));
        const std::string log_path = copy.file("PEXHOST.LOG");
        if (!c.oldest_ended) {
            Caller refused(server.port(), true, "127.0.0.12");
            EXPECT_TRUE(refused.expect("Too many callers are logging in. Please call again in a minute."))
                << refused.screen();
            EXPECT_TRUE(refused.wait_closed());
            EXPECT_TRUE(wait_until([&] {
                return count_lines_containing(log_path, "turned away: every login slot is taken") == 1;
            })) << read_text(log_path);
            continue;
        }
        // Tried again until the oldest has had its second; the caller then logs in.
        std::unique_ptr<Caller> real;
        ASSERT_TRUE(wait_until([&] {
            real = std::make_unique<Caller>(server.port(), true, "127.0.0.12");
            return real->expect("Your name: ", 2s);
        })) << real->screen();
        EXPECT_TRUE(oldest.wait_closed());
        EXPECT_TRUE(wait_until([&] {
            return count_lines_containing(log_path, "call from 127.0.0.10:" + std::to_string(oldest.local_port()) +
                                                        " turned away: its login was ended to make room for a new "
                                                        "call") == 1;
        })) << read_text(log_path);
        EXPECT_EQ(count_lines_containing(log_path, "turned away: its login was ended"), 1) << read_text(log_path);
        real->send(caller_name + "\r\n");
        ASSERT_TRUE(real->expect("Password: "));
        real->send(caller_password + "\r\n");
        EXPECT_TRUE(real->expect("Your choice: ", 20s)) << real->screen();
    }
}

// The listener killed while a caller logs in: the call goes on, takes its node by the lock
// alone once logged in, and the next listener finds it there and stops it with its own.
TEST_F(prelogin, a_caller_logging_in_when_the_listener_is_killed_takes_a_node_the_next_listener_counts) {
    std::optional<Server> first;
    first.emplace(system, std::vector<std::string>{"--nodes", "2"});
    ASSERT_TRUE(first->started()) << first->output();
    Caller sam(first->port());
    ASSERT_TRUE(sam.expect("Your name: "));
    ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
    first->stop(); // reaps the killed listener
    sam.send(caller_name + "\r\n");
    ASSERT_TRUE(sam.expect("Password: "));
    sam.send(caller_password + "\r\n");
    ASSERT_TRUE(sam.expect("Your choice: ", 20s)) << sam.screen();
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller is on node 1") == 1; })) << log();

    Server second(system, {"--nodes", "2"});
    ASSERT_TRUE(second.started()) << second.output();
    EXPECT_EQ(log_lines("node 1 is on line in process"), 1) << log();
    int status = 0;
    const std::string nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
    EXPECT_NE(nodes.find("busy   Sam Caller"), std::string::npos) << nodes;
    sam.send("f");
    EXPECT_TRUE(sam.expect("File areas"));
    EXPECT_EQ(second.stop(), 0);
    EXPECT_TRUE(sam.expect("shutting down"));
    EXPECT_TRUE(sam.wait_closed());
    EXPECT_EQ(log_lines("Sam Caller logged off"), 1) << log();
}

} // namespace
} // namespace node_test
