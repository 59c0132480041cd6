// Fifty SSH callers losing carrier at the same moment on one system directory, half by
// closing the channel and half by dropping the connection. Every one of them must leave its
// log line, its TRASHCAN.CTL line, its lowered level and a whole message that jamnntpd reads
// back, with no writer giving up on a lock.
#include "tests/support/JamPeer.h"
#include "tests/support/NodeTestSupport.h"
#include "tests/support/SshClient.h"

#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <sstream>

namespace node_test {
namespace {

const std::string password = "harbour42";
constexpr int callers_at_once = 50;

std::string ssh_name(int i) { return "Ssh Caller " + std::to_string(i); }

using Callers = std::vector<std::unique_ptr<SshClient>>;

// Until every caller has seen text, reading from all of them in turn: a caller the test does
// not read from answers no keepalive, and the server drops it after a while of silence, so
// none may wait for a slow one.
bool every_caller_sees(Callers &callers, const std::string &text, std::chrono::milliseconds limit) {
    std::vector<bool> seen(callers.size(), false);
    return wait_until(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < callers.size(); ++i) {
                if (seen[i])
                    callers[i]->keep_up();
                else
                    seen[i] = callers[i]->expect(text, 10ms);
                all = all && seen[i];
            }
            return all;
        },
        limit);
}

TEST(ssh_load, fifty_ssh_callers_dropping_at_once_are_all_handled) {
    SystemCopy system;
    for (int i = 1; i <= callers_at_once; ++i)
        system.add_user(ssh_name(i), password);
    Server server(system, {"--nodes", std::to_string(callers_at_once), "--ssh-listen", "127.0.0.1:0"});
    ASSERT_GT(server.ssh_port(), 0) << server.output();

    Callers callers;
    for (int i = 1; i <= callers_at_once; ++i) {
        // Two callers an address, as NodesPerAddress allows: 127.0.0.2 to 127.0.0.27.
        callers.push_back(std::make_unique<SshClient>(server.ssh_port(), "127.0.0." + std::to_string(2 + i / 2)));
        ASSERT_TRUE(callers.back()->password(ssh_name(i), password)) << i;
        ASSERT_TRUE(callers.back()->open_shell()) << i;
        for (auto &earlier : callers)
            earlier->keep_up();
    }
    ASSERT_TRUE(every_caller_sees(callers, "Your choice: ", 60s));
    for (auto &caller : callers)
        caller->send("f");
    ASSERT_TRUE(every_caller_sees(callers, "File areas", 30s));
    ASSERT_TRUE(every_caller_sees(callers, "Your choice: ", 30s));
    // The same moment: odd callers close the channel, even ones drop the connection.
    for (int i = 0; i < callers_at_once; ++i) {
        if (i % 2 == 0)
            callers[static_cast<std::size_t>(i)]->close_channel();
        else
            callers[static_cast<std::size_t>(i)]->close_now();
    }

    const std::string base = system.file("msgbase/sysop");
    auto messages = [&] {
        std::vector<pexhost::StoredMessage> found;
        (void)pexhost::BaseReader(base).read_all(found); // no base yet: no messages
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return messages().size() == callers_at_once; }, 60s)) << messages().size();
    std::set<std::string> recipients;
    for (const auto &message : messages()) {
        EXPECT_EQ(message.subject, "You dropped carrier");
        recipients.insert(message.to);
    }
    EXPECT_EQ(recipients.size(), static_cast<std::size_t>(callers_at_once));

    // A node logs what the drop cost once the module's handler, which posts the message, has
    // returned: the last lines may come a moment after the last message.
    const std::string log = system.file("PEXHOST.LOG");
    EXPECT_TRUE(wait_until([&] { return count_lines_containing(log, ": carrier lost in FILES (") >= callers_at_once; }, 60s))
        << read_text(log);
    for (int i = 1; i <= callers_at_once; ++i) {
        SCOPED_TRACE(ssh_name(i));
        const std::string reason = i % 2 == 1 ? "the caller closed the SSH channel" : "the caller closed the connection";
        EXPECT_EQ(count_lines_containing(log, ssh_name(i) + ": carrier lost in FILES (" + reason + ")"), 1);
        EXPECT_EQ(count_lines_containing(log, ssh_name(i) + " Dropped Carrier in FILES!"), 1);
    }
    EXPECT_EQ(count_lines_containing(log, "not posted"), 0) << read_text(log);
    EXPECT_EQ(count_lines_containing(log, "locked"), 0) << read_text(log);
    std::set<std::string> refused;
    std::istringstream names(read_text(system.file("TRASHCAN.CTL")));
    for (std::string name; std::getline(names, name);)
        refused.insert(name);
    EXPECT_EQ(refused, recipients);

    const auto all_lowered = [&] {
        for (int i = 1; i <= callers_at_once; ++i)
            if (stored_level(system, ssh_name(i)) != 5)
                return false;
        return true;
    };
    EXPECT_TRUE(wait_until(all_lowered, 30s));

    std::vector<nlohmann::json> shown;
    READ_THROUGH_JAMNNTPD(base, shown);
    std::set<std::string> read_back;
    for (const auto &message : shown) {
        EXPECT_EQ(message["subject"], "You dropped carrier");
        read_back.insert(message["to"].get<std::string>());
    }
    EXPECT_EQ(read_back, recipients);
}

} // namespace
} // namespace node_test
