// The fixture the node's tests share: a scratch copy of the demo system directory, its log as
// the tests read it (whole or by the lines that hold a text), and the caller most of them log
// in as. A test's own fixture adds the other users and settings it needs.
#pragma once

#include "tests/support/NodeTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

namespace node_test {

// The known caller: a user with a password once add_caller() has run, who logs in with
// Caller::log_in(caller_name, caller_password).
inline const std::string caller_name = "Sam Caller";
inline const std::string caller_password = "harbour42";

class NodeFixture : public ::testing::Test {
protected:
    void add_caller() { system.add_user(caller_name, caller_password); }
    // The system log, for the message of a failed check.
    std::string log() const { return read_text(system.file("PEXHOST.LOG")); }
    // How many lines of the system log hold text.
    int log_lines(const std::string &text) const { return count_lines_containing(system.file("PEXHOST.LOG"), text); }

    // Waits until every call of the listener has ended, as `pexhost nodes` shows it: each node
    // free and no call logging in. A call made then counts against neither its user nor its
    // address, however slowly a loaded machine ended the calls before.
    ::testing::AssertionResult every_call_ended() const {
        std::string nodes;
        const bool ended = wait_until([&] {
            int status = 0;
            nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
            if (nodes.find("calls logging in: 0 ") == std::string::npos)
                return false;
            std::istringstream lines(nodes);
            for (std::string line; std::getline(lines, line);) {
                const std::size_t number = line.find_first_not_of(' ');
                const bool node_line = number != std::string::npos && number > 0 &&
                                       std::isdigit(static_cast<unsigned char>(line[number]));
                if (node_line && !line.ends_with("  free"))
                    return false;
            }
            return true;
        });
        if (ended)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "calls still on line:\n" << nodes;
    }

    SystemCopy system;
};

} // namespace node_test
