// A node's status file and its row in `pexhost nodes`, from files and fixed times: what a
// node writes is read back whole, and the row says the time on and the idle time against
// the time it is shown at, the way in and the caller's address.
#include "pexhost/node/Console.h"
#include "pexhost/node/NodeStatus.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pexhost {
namespace {

NodeStatus busy(std::time_t since, std::time_t heard) {
    NodeStatus status;
    status.node = 2;
    status.process = getpid();
    status.caller = "Zo\x89 Nieuw"; // CP437, as the user base holds it
    status.menu = "FILES";
    status.since = since;
    status.address = "2001:db8::7";
    status.way_in = "SSH";
    status.heard = heard;
    return status;
}

TEST(node_status, what_a_node_writes_is_read_back_whole) {
    test_support::TemporaryDirectory directory;
    const std::string system = directory.path() + "/";
    ASSERT_TRUE(prepare_node_folder(system).ok());
    const NodeStatus written = busy(1000, 1300);
    ASSERT_TRUE(write_node_status(system, written).ok());
    const std::vector<NodeStatus> read = read_node_statuses(system, 2);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].process, 0); // no file: free
    const NodeStatus &back = read[1];
    EXPECT_EQ(back.process, written.process);
    EXPECT_EQ(back.caller, written.caller);
    EXPECT_EQ(back.since, written.since);
    EXPECT_EQ(back.address, written.address);
    EXPECT_EQ(back.way_in, written.way_in);
    EXPECT_EQ(back.heard, written.heard);
}

TEST(node_status, the_row_shows_time_on_idle_time_way_in_and_address) {
    const std::time_t since = 1'800'000'000;
    struct Case {
        const char *name;
        std::time_t heard, now;
        std::string on, idle;
    } cases[] = {
        {"typed a minute ago", since + 60, since + 3725, "1:02:05", "1:01:05"},
        {"nothing typed yet", 0, since + 42, "0:00:42", "0:00:42"},
        {"the clock set back", since, since - 5, "0:00:00", "0:00:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string row = busy_node_row(busy(since, c.heard), true, c.now);
        EXPECT_EQ(row.rfind("   2  busy   Zo\xC3\xAB Nieuw", 0), 0u) << row;
        EXPECT_NE(row.find("  " + c.on + std::string(9 - c.on.size(), ' ') + c.idle +
                           std::string(9 - c.idle.size(), ' ') + "SSH     2001:db8::7"),
                  std::string::npos)
            << row;
    }
    EXPECT_EQ(busy_node_row(busy(since, 0), false, since), "   2  busy   (starting)" + std::string(27, ' '));
}

} // namespace
} // namespace pexhost
