// A hundred callers losing carrier at the same moment on one system directory: fifty over
// telnet on a real pexhost serve, fifty in local sessions. Every one of them must leave its
// log line, its TRASHCAN.CTL line, its lowered level and a whole message, with no writer
// giving up on a lock.
#include "tests/support/NodeTestSupport.h"

#include "tests/support/JamPeer.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

namespace node_test {
namespace {

const std::string password = "harbour42";
constexpr int per_kind = 50;

std::string telnet_name(int i) { return "Telnet Caller " + std::to_string(i); }
std::string local_name(int i) { return "Local Caller " + std::to_string(i); }

TEST(load, fifty_telnet_and_fifty_local_callers_dropping_at_once_are_all_handled) {
    SystemCopy system;
    for (int i = 1; i <= per_kind; ++i) {
        system.add_user(telnet_name(i), password);
        system.add_user(local_name(i), password);
    }
    Server server(system, {"--nodes", std::to_string(per_kind)});
    ASSERT_TRUE(server.started()) << server.output();

    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 1; i <= per_kind; ++i) {
        // Two callers an address, as NodesPerAddress allows: 127.0.0.2 to 127.0.0.27.
        callers.push_back(std::make_unique<Caller>(server.port(), true, "127.0.0." + std::to_string(2 + i / 2)));
        ASSERT_TRUE(callers.back()->expect("Your name: ")) << i;
        callers.back()->send(telnet_name(i) + "\r\n");
    }
    for (auto &caller : callers) {
        ASSERT_TRUE(caller->expect("Password: "));
        caller->send(password + "\r\n");
    }
    for (auto &caller : callers) {
        ASSERT_TRUE(caller->expect("Your choice: ", 60s));
        caller->send("f");
    }
    // Each caller has the whole FILES menu, down to its prompt, before the line goes.
    for (auto &caller : callers) {
        ASSERT_TRUE(caller->expect("File areas"));
        ASSERT_TRUE(caller->expect("Your choice: "));
    }

    // A local session reads its whole script before it starts, so each waits for its input.
    const std::string pexhost = std::string(QUENLOW_BINARY_DIR) + "/pexhost";
    std::vector<test_support::RunningProgram> sessions;
    for (int i = 1; i <= per_kind; ++i)
        sessions.push_back(test_support::start_program(pexhost, {"session", "--sysdir", system.path(), "--user",
                                                                 local_name(i), "--menu", "FILES", "--node",
                                                                 std::to_string(per_kind + i), "--color", "never"}));

    // The same moment: every telnet line closes and every local session gets its drop.
    for (int i = 0; i < per_kind; ++i) {
        callers[static_cast<std::size_t>(i)]->close_now();
        auto &session = sessions[static_cast<std::size_t>(i)];
        ASSERT_EQ(write(session.input, "drop\n", 5), 5);
        close(session.input);
        session.input = -1;
    }
    for (int i = 0; i < per_kind; ++i) {
        const auto run = test_support::finish_program(sessions[static_cast<std::size_t>(i)], "");
        EXPECT_EQ(run.status, 0) << local_name(i + 1) << ": " << run.err;
        EXPECT_EQ(run.err, "") << local_name(i + 1);
    }

    const std::string base = system.file("msgbase/sysop");
    auto messages = [&] {
        std::vector<pexhost::StoredMessage> found;
        // Polled before the first post creates the base: a base not there yet is no messages.
        (void)pexhost::BaseReader(base).read_all(found);
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return messages().size() == 2 * per_kind; }, 60s)) << messages().size();
    const auto stored = messages();
    std::set<std::string> recipients;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].number, i + 1);
        EXPECT_EQ(stored[i].subject, "You dropped carrier");
        EXPECT_NE(stored[i].text.find(QUENLOW_SIGNATURE_CP437 "\r"), std::string::npos);
        recipients.insert(stored[i].to);
    }
    EXPECT_EQ(recipients.size(), 2u * per_kind);

    // A node logs what the drop cost once the module's handler, which posts the message, has
    // returned: the last lines may come a moment after the last message.
    const std::string log = system.file("PEXHOST.LOG");
    EXPECT_TRUE(wait_until(
        [&] {
            return count_lines_containing(log, ": carrier lost in FILES (the caller closed the connection)") >= per_kind;
        },
        60s))
        << read_text(log);
    EXPECT_EQ(count_lines_containing(log, "Dropped Carrier in FILES!"), 2 * per_kind);
    // The node tells a closed connection for what it is, for each telnet caller.
    for (int i = 1; i <= per_kind; ++i)
        EXPECT_EQ(
            count_lines_containing(log, telnet_name(i) + ": carrier lost in FILES (the caller closed the connection)"), 1)
            << telnet_name(i);
    EXPECT_EQ(count_lines_containing(log, "not posted"), 0) << read_text(log);
    EXPECT_EQ(count_lines_containing(log, "locked"), 0) << read_text(log);
    const std::string trashcan = read_text(system.file("TRASHCAN.CTL"));
    std::set<std::string> refused;
    std::istringstream names(trashcan);
    for (std::string name; std::getline(names, name);)
        refused.insert(name);
    EXPECT_EQ(refused, recipients);
    EXPECT_EQ(std::count(trashcan.begin(), trashcan.end(), '\n'), 2 * per_kind);

    // A node writes the caller's record back once the carrier handlers have returned, so
    // the last levels may land a moment after the last message.
    std::unique_ptr<pexhost::UserStore> users;
    ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), users));
    const auto all_lowered = [&] {
        for (int i = 1; i <= per_kind; ++i) {
            std::optional<pexhost::UserFields> user;
            if (!users->find(telnet_name(i), user) || !user || user->level != 5)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(all_lowered, 30s));
    for (int i = 1; i <= per_kind; ++i) {
        for (const std::string &name : {telnet_name(i), local_name(i)}) {
            std::optional<pexhost::UserFields> user;
            ASSERT_TRUE(users->find(name, user));
            ASSERT_TRUE(user.has_value()) << name;
            EXPECT_EQ(user->level, 5) << name;
        }
    }

    std::vector<nlohmann::json> shown;
    READ_THROUGH_JAMNNTPD(base, shown);
    std::set<std::string> read_back;
    for (const auto &message : shown) {
        EXPECT_EQ(message["subject"], "You dropped carrier");
        EXPECT_NE(message["body"].get<std::string>().find("Quenlow " QUENLOW_VERSION), std::string::npos);
        read_back.insert(message["to"].get<std::string>());
    }
    EXPECT_EQ(read_back, recipients);
}

} // namespace
} // namespace node_test
