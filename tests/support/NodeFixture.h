// The fixture the node's tests share: a scratch copy of the demo system directory, its log as
// the tests read it (whole or by the lines that hold a text), and the caller most of them log
// in as. A test's own fixture adds the other users and settings it needs.
#pragma once

#include "tests/support/NodeTestSupport.h"

#include <gtest/gtest.h>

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

    SystemCopy system;
};

} // namespace node_test
