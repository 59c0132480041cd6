// Fifty, two hundred and five hundred local sessions dropping carrier in the same moment on
// one system directory: every drop is logged, refused, lowered and answered with an intact
// message, and no writer gives up waiting for the JAM lock or the user base.
#include "tests/support/SystemDirectory.h"
#include "tests/support/JamPeer.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/BaseReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// Runs one scenario at several sizes, the parameter being the number of callers. The test adds
// that many users to a fresh system directory, lets them all drop through the shared helper, and
// only then reads the results. The set of caller names is the yardstick for the log, the trashcan,
// the message base and the peer's reading of that base.
class load : public testing::TestWithParam<int> {};

TEST_P(load, sessions_dropping_at_once_each_leave_every_effect_whole) {
    const auto sessions = static_cast<std::size_t>(GetParam());
    SystemDirectory system;
    std::vector<std::string> names;
    for (std::size_t caller = 1; caller <= sessions; ++caller) {
        names.push_back("Load Caller " + std::to_string(caller));
        system.add_user(names.back());
    }
    // Helper failures are reported without ending the test, so the checks below still show what
    // state was left behind.
    std::vector<std::string> failures;
    drop_sessions_at_once(system, names, failures);
    for (const auto &failure : failures)
        ADD_FAILURE() << failure;
    const std::set<std::string> expected(names.begin(), names.end());

    const std::string log = read_file(system.file("PEXHOST.LOG"));
    std::set<std::string> logged;
    for (const auto &line : file_lines(system.file("PEXHOST.LOG"))) {
        // Sizes count bytes, and ■ takes three, so the prefix is 16 long: for "Load Caller 7" the
        // name is the 13 bytes between prefix and suffix.
        const std::string before = "Vardell 1.2 ■ "; // the log is UTF-8
        const auto at = line.find(before);
        const auto end = line.find(" Dropped Carrier in FILES!");
        if (at != std::string::npos && end != std::string::npos)
            logged.insert(line.substr(at + before.size(), end - at - before.size()));
    }
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(log.find("lock"), std::string::npos) << log;
    EXPECT_EQ(log.find("not posted"), std::string::npos) << log;
    EXPECT_EQ(log.find("not written back"), std::string::npos) << log;

    const auto trashcan = file_lines(system.file("TRASHCAN.CTL"));
    // The set comparison below would hide a name written twice; the line count exposes it.
    EXPECT_EQ(trashcan.size(), sessions);
    EXPECT_EQ(std::set<std::string>(trashcan.begin(), trashcan.end()), expected);

    for (const auto &name : names)
        EXPECT_EQ(system.level(name), 5) << name;

    std::vector<pexhost::StoredMessage> messages;
    ASSERT_TRUE(pexhost::BaseReader(system.base().string()).read_all(messages));
    ASSERT_EQ(messages.size(), sessions);
    std::set<std::string> receivers;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        // Numbers must run from 1 without a gap or repeat, in the order read.
        EXPECT_EQ(messages[index].number, index + 1);
        receivers.insert(messages[index].to);
    }
    // With the message count equal to the sessions, equal sets mean exactly one message per
    // caller.
    EXPECT_EQ(receivers, expected);

    std::vector<nlohmann::json> shown;
    READ_THROUGH_JAMNNTPD(system.base().string(), shown);
    std::set<std::string> read_back;
    for (const auto &message : shown) {
        read_back.insert(message["to"].get<std::string>());
        EXPECT_NE(message["body"].get<std::string>().find(QUENLOW_SIGNATURE_UTF8), std::string::npos);
    }
    EXPECT_EQ(shown.size(), sessions);
    EXPECT_EQ(read_back, expected);
}

INSTANTIATE_TEST_SUITE_P(sessions, load, testing::Values(50, 200, 500));

} // namespace
