// `pexhost msgs AREA` on a base with damaged headers, run as a sysop runs it: every message
// that can be read is listed, each one that cannot is named on standard error, and the exit
// status is a failure only when not one message could be read.
#include "tests/support/SystemDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// Points index record `position` (0 for message 1) at a header offset past the end of the
// header file.
void point_past_the_headers(const SystemDirectory &system, std::size_t position) {
    const fs::path index = system.base().string() + ".jdx";
    std::string bytes = read_file(index);
    const std::size_t offset = position * 8 + 4;
    ASSERT_LE(offset + 4, bytes.size());
    for (std::size_t byte = 0; byte < 4; ++byte)
        bytes[offset + byte] = static_cast<char>((0x7FFFFFF0u >> (8 * byte)) & 0xFFu);
    write_file(index, bytes);
}

TEST(damaged_listing, lists_what_can_be_read_and_names_what_cannot) {
    const std::vector<std::string> receivers = {"John Caller", "Anna de Vries", "Last Caller"};
    struct Case {
        const char *name;
        std::vector<std::size_t> damaged; // index positions
        int status;
    } cases[] = {
        {"no damage", {}, 0},
        {"the middle message", {1}, 0},
        {"the first and the last", {0, 2}, 0},
        {"every message", {0, 1, 2}, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        SystemDirectory system;
        for (const auto &name : receivers) {
            system.add_user(name);
            ASSERT_EQ(system.session(name, "menu FILES\ndrop\n").status, 0);
        }
        for (const std::size_t position : test.damaged)
            point_past_the_headers(system, position);

        const ProgramRun listed = run_pexhost({"msgs", "--sysdir", system.root().string(), "1"});
        EXPECT_EQ(listed.status, test.status) << listed.err;
        for (std::size_t position = 0; position < receivers.size(); ++position) {
            SCOPED_TRACE("message " + std::to_string(position + 1));
            const bool damaged = std::find(test.damaged.begin(), test.damaged.end(), position) != test.damaged.end();
            const std::string line = "Sam Sysop -> " + receivers[position] + ":";
            EXPECT_EQ(listed.out.find(line) != std::string::npos, !damaged) << listed.out;
            const std::string named = "message " + std::to_string(position + 1) + "'s header offset";
            EXPECT_EQ(listed.err.find(named) != std::string::npos, damaged) << listed.err;
        }
        EXPECT_EQ(listed.err.find("not one message of area 1 could be read") != std::string::npos, test.status != 0)
            << listed.err;
    }
}

} // namespace
