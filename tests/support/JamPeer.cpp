// Runs the two peer scripts of tests/support and reads what they print.
#include "tests/support/JamPeer.h"

#include "tests/support/RunProgram.h"

#include <sstream>

namespace test_support {
namespace {

const std::string support_directory = std::string(QUENLOW_SOURCE_DIR) + "/tests/support/";
constexpr int no_network_namespace = 5; // read_through_jamnntpd.py's status for it

} // namespace

PeerReading read_through_jamnntpd(const std::string &base) {
    PeerReading reading;
    const ProgramRun run = run_program("/usr/bin/python3", {support_directory + "read_through_jamnntpd.py", base});
    // This status is tested before the general check below because it is the one outcome that
    // clears can_run: the macro in JamPeer.h then skips the test, while any other nonzero status
    // makes it fail.
    if (run.status == no_network_namespace) {
        reading.can_run = false;
        reading.detail = "jamnntpd listens on every interface and this machine gives it no "
                         "network namespace of its own: " +
                         run.err;
        return reading;
    }
    if (run.status != 0) {
        reading.detail = "read_through_jamnntpd.py ended with status " + std::to_string(run.status) + " (signal " +
                         std::to_string(run.signal) + "): " + run.err;
        return reading;
    }
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        // A line that does not parse ends the reading with read still false, so the macro's
        // assertion fails and shows the line. Messages parsed before it stay in the list.
        try {
            reading.messages.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception &error) {
            reading.detail = "not JSON from the peer (" + std::string(error.what()) + "): " + line;
            return reading;
        }
    }
    // Set only after the last line has parsed. Output without lines therefore counts as a base
    // read with no messages, not as a failure.
    reading.read = true;
    return reading;
}

std::string make_crashmail_bases(const std::string &directory) {
    const ProgramRun run = run_program("/bin/bash", {support_directory + "make_crashmail_bases.sh", directory});
    if (run.status == 0)
        return {};
    return "make_crashmail_bases.sh ended with status " + std::to_string(run.status) + ": " + run.err;
}

} // namespace test_support
