// The way of a call from its login to a node, without a listener process: the request over the
// channel with the call's own link, the answer over that link, the node's lock taken by the call's process (a forked child here,
// since a lock is a process's and F_GETLK shows only other processes' locks), the locks alone
// when no listener answers, and the login that makes room when every slot is taken.
#include "pexhost/node/NodeLocks.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/node/PreLogin.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace pexhost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process that takes a node as a call's process does after its login, tells the grant and
// keeps its lock until it is released (or the test ends).
class CallProcess {
public:
    // listener_gone: the listener's end is closed before the request; answer: what the
    // listener says when it is there; suspect: the call tells of a suspect login first.
    CallProcess(const std::string &directory, int greeted, int nodes, bool listener_gone, NodeGrant answer = {},
                bool suspect = false) {
        FileDescriptor listener_end, call_end;
        EXPECT_TRUE(open_call_channel(listener_end, call_end).ok());
        int report[2], release[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        if (listener_gone)
            listener_end.reset();
        pid_ = fork();
        if (pid_ == 0) {
            listener_end.reset();
            close(report[0]);
            close(release[1]);
            ListenerLink to_listener(std::move(call_end));
            if (suspect && !tell_login_suspect(to_listener))
                _exit(1);
            const NodeGrant grant = take_node_after_login(to_listener, directory, greeted, nodes);
            if (to_listener.link() >= 0) // closed once the node is taken
                _exit(1);
            const int told[2] = {grant.node, grant.nodes};
            (void)!write(report[1], told, sizeof told);
            char byte;
            (void)!read(release[0], &byte, 1); // until released
            _exit(0);
        }
        call_end.reset();
        close(report[1]);
        close(release[0]);
        release_ = release[1];
        if (!listener_gone) {
            // The first message comes over the channel, from this process, with its link.
            pollfd watch{listener_end.get(), POLLIN, 0};
            ChannelMessage first;
            if (poll(&watch, 1, 10000) == 1)
                first = read_channel_message(listener_end.get());
            EXPECT_EQ(first.sender, pid_);
            CallMessage message = first.message;
            if (suspect && message == CallMessage::Suspect && first.link.is_open()) {
                told_suspect_ = true;
                pollfd link{first.link.get(), POLLIN, 0};
                message = poll(&link, 1, 10000) == 1 ? read_call_message(first.link.get()) : CallMessage::Nothing;
            }
            asked_ = message == CallMessage::NodeRequest && first.link.is_open();
            if (asked_)
                send_node_grant(first.link.get(), answer);
        }
        int told[2] = {-1, -1};
        EXPECT_EQ(read(report[0], told, sizeof told), static_cast<ssize_t>(sizeof told));
        close(report[0]);
        grant_ = NodeGrant{told[0], told[1]};
    }
    ~CallProcess() {
        close(release_);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool asked() const { return asked_; }
    bool told_suspect() const { return told_suspect_; }
    const NodeGrant &grant() const { return grant_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool asked_ = false;
    bool told_suspect_ = false;
    NodeGrant grant_;
};

std::optional<pid_t> holder_of(const std::string &directory, int node) {
    std::optional<pid_t> holder;
    EXPECT_TRUE(find_node_holder(directory, node, holder).ok());
    return holder;
}

class node_grant : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(prepare_node_folder(directory).ok()); }
    test_support::TemporaryDirectory temporary;
    std::string directory = temporary.path() + "/";
};

TEST_F(node_grant, the_call_asks_the_listener_and_holds_the_node_it_is_given) {
    CallProcess call(directory, 1, 4, false, NodeGrant{2, 4});
    EXPECT_TRUE(call.asked());
    EXPECT_EQ(call.grant().node, 2);
    EXPECT_EQ(call.grant().nodes, 4);
    EXPECT_EQ(holder_of(directory, 2), call.pid());
    EXPECT_EQ(holder_of(directory, 1), std::nullopt); // the number it was greeted with stays free
}

TEST_F(node_grant, a_suspect_login_makes_the_link_and_its_request_follows_on_it) {
    CallProcess call(directory, 1, 4, false, NodeGrant{3, 4}, true);
    EXPECT_TRUE(call.told_suspect());
    EXPECT_TRUE(call.asked());
    EXPECT_EQ(call.grant().node, 3);
    EXPECT_EQ(holder_of(directory, 3), call.pid());
}

TEST_F(node_grant, no_node_from_the_listener_is_no_node_and_no_lock) {
    CallProcess call(directory, 1, 4, false, NodeGrant{0, 4});
    EXPECT_TRUE(call.asked());
    EXPECT_EQ(call.grant().node, 0);
    EXPECT_EQ(call.grant().nodes, 4);
    for (int node = 1; node <= 4; ++node)
        EXPECT_EQ(holder_of(directory, node), std::nullopt) << node;
}

TEST_F(node_grant, a_node_given_that_another_process_holds_is_no_node) {
    CallProcess stranger(directory, 1, 1, true);
    ASSERT_EQ(stranger.grant().node, 1);
    CallProcess call(directory, 0, 1, false, NodeGrant{1, 1});
    EXPECT_EQ(call.grant().node, 0);
    EXPECT_EQ(holder_of(directory, 1), stranger.pid());
}

TEST_F(node_grant, without_a_listener_the_locks_alone_give_the_greeted_number_first_then_the_lowest_free) {
    CallProcess greeted(directory, 3, 4, true);
    EXPECT_EQ(greeted.grant().node, 3);
    EXPECT_EQ(holder_of(directory, 3), greeted.pid());
    CallProcess none(directory, 0, 4, true);
    EXPECT_EQ(none.grant().node, 1);
    CallProcess taken(directory, 1, 4, true); // greeted with 1, which is held now
    EXPECT_EQ(taken.grant().node, 2);
    CallProcess last(directory, 0, 4, true);
    EXPECT_EQ(last.grant().node, 4);
    CallProcess over(directory, 0, 4, true);
    EXPECT_EQ(over.grant().node, 0);
    EXPECT_EQ(over.grant().nodes, 4);
}

TEST(login_to_end, the_oldest_login_that_had_its_slot_time_makes_room) {
    const Clock::time_point now = Clock::time_point{} + 1h;
    const struct {
        const char *name;
        std::vector<LoginInProgress> logins;
        std::optional<pid_t> ended;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"all younger than the slot time", {{10, now - 19s}, {11, now - 1s}}, std::nullopt},
        {"the oldest listed last", {{10, now - 5s}, {11, now - 30s}, {12, now - 25s}}, 11},
        {"exactly the slot time", {{10, now - 20s}}, 10},
        // A login that failed a check or waits out a delay makes room first, however young.
        {"a young suspect before an old login", {{10, now - 30s}, {11, now - 1s, true}}, 11},
        {"the oldest of the suspects", {{10, now - 2s, true}, {11, now - 3s, true}, {12, now - 40s}}, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(login_to_end(c.logins, now, 20s), c.ended);
    }
}

} // namespace
} // namespace pexhost
