// Crashes: pexhost killed at any moment of a session that drops, and what the next session
// finds: a log of whole lines, TRASHCAN.CTL of whole names, every user old or new, a message
// base that reads whole, and the repairs of a damaged base written to the log.
#include "tests/support/SystemDirectory.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/BaseReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// Every line of the log begins with its stamp, so no line is a torn one merged with the next.
void expect_whole_log_lines(const fs::path &log) {
    // Static, so that the pattern is compiled once and not at each call; regex_match below needs
    // it to cover the whole line.
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node \d+ .*)");
    bool unterminated = false;
    const auto lines = file_lines(log, &unterminated);
    EXPECT_FALSE(unterminated) << "the log ends in a partial line";
    for (const auto &line : lines)
        EXPECT_TRUE(std::regex_match(line, stamp)) << "a log line that is not whole: " << line;
}

// A failed read is recorded but does not stop the test. Whatever was read is returned, so callers
// check the size before they index.
std::vector<pexhost::StoredMessage> read_base(const SystemDirectory &system) {
    std::vector<pexhost::StoredMessage> messages;
    const pexhost::Status read = pexhost::BaseReader(system.base().string()).read_all(messages);
    EXPECT_TRUE(read) << read.message();
    return messages;
}

// Each case starts from a base holding John Caller's one message, damages it, then lets Anna de
// Vries drop. Her session must log the repair, and her own message must follow as number 2 with
// the first still readable.
TEST(crash_repair, a_session_logs_each_repair_it_made_to_a_damaged_base) {
    struct Case {
        const char *name;
        std::function<void(const SystemDirectory &)> damage;
        const char *repair;
    } cases[] = {
        {"an index record cut short",
         [](const SystemDirectory &s) {
             // An index record takes 8 bytes, so one message and these three bytes make 11: a
             // whole record and a partial one, of which 3 bytes are to be dropped.
             const fs::path index = s.base().string() + ".jdx";
             write_file(index, read_file(index) + "\x01\x02\x03");
         },
         ".jdx: dropped 3 bytes"},
        {"the counters not bumped, and no post record to say why",
         [](const SystemDirectory &s) {
             fs::remove(s.base().string() + ".pxpost");
             const fs::path headers = s.base().string() + ".jhr";
             std::string bytes = read_file(headers);
             // The count is a little-endian 32-bit field at offset 12. With one message only its
             // low byte is set, so clearing this byte makes it 0.
             bytes[12] = 0; // ActiveMsgs
             write_file(headers, bytes);
         },
         "ActiveMsgs was 0 but the index holds 1"},
        {"the last-read file lost", [](const SystemDirectory &s) { fs::remove(s.base().string() + ".jlr"); },
         "created the missing last-read file"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        SystemDirectory system;
        system.add_user("John Caller");
        system.add_user("Anna de Vries");
        ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
        test.damage(system);

        const ProgramRun run = system.session("Anna de Vries", "menu FILES\ndrop\n");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string log = read_file(system.file("PEXHOST.LOG"));
        const auto repair_at = log.find(test.repair);
        ASSERT_NE(repair_at, std::string::npos) << log;
        // Without an earlier newline rfind gives npos, and adding 1 wraps to 0, the start of the
        // log.
        const auto line_start = log.rfind('\n', repair_at) + 1;
        EXPECT_NE(log.substr(line_start, repair_at - line_start).find("message base msgbase/sysop: "), std::string::npos)
            << log;
        EXPECT_LT(repair_at, log.find("message 2 posted in area 1")) << "the repair comes first\n" << log;
        const auto messages = read_base(system);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].to, "John Caller");
        EXPECT_EQ(messages[1].to, "Anna de Vries");
    }
}

// Caller 0 runs whole and is timed, then callers 1 to 39 each get a kill at a random moment. They
// share one directory, so damage left by one kill meets the next session. Last Caller runs
// undisturbed before the files are examined.
TEST(crash_session, killed_at_any_moment_of_a_drop_nothing_is_left_torn) {
    SystemDirectory system;
    constexpr int callers = 40;
    std::vector<std::string> names;
    for (int caller = 0; caller < callers; ++caller) {
        names.push_back("Caller " + std::to_string(caller));
        system.add_user(names.back());
    }
    system.add_user("Last Caller");
    // The list ends with --user, so the loop only has to append a name.
    const std::vector<std::string> args_of = {"session", "--sysdir", system.root().string(),
                                              "--color", "never",    "--user"};
    // How long one whole drop takes here, so that the kills fall anywhere inside one.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(system.session(names[0], "menu FILES\ndrop\n").status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // The fixed seed repeats the same random numbers, but the kills still shift with the measured
    // time.
    std::mt19937 random(20261222);
    // The delays reach half as long again as the measured drop: 40000 microseconds give 0 to
    // 60000, so some sessions may end first. The max keeps the upper bound above the lower.
    std::uniform_int_distribution<long> moment(0, std::max<long>(1, whole.count() * 3 / 2));
    int killed = 0;
    for (int caller = 1; caller < callers; ++caller) {
        std::vector<std::string> args = args_of;
        args.push_back(names[static_cast<std::size_t>(caller)]);
        const ProgramRun run = run_pexhost_killed(args, "menu FILES\ndrop\n", std::chrono::microseconds(moment(random)));
        killed += run.signal == SIGKILL ? 1 : 0;
        // A session either dies by the kill or ends normally; an error exit or another signal
        // stops the test.
        ASSERT_TRUE(run.signal == SIGKILL || run.status == 0) << run.err;
    }
    EXPECT_GT(killed, 0) << "no session was killed before it ended";

    // The next session finds everything whole and goes on.
    const ProgramRun last = system.session("Last Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(last.status, 0) << last.err;
    expect_whole_log_lines(system.file("PEXHOST.LOG"));

    bool unterminated = false;
    const std::set<std::string> known(names.begin(), names.end());
    for (const auto &line : file_lines(system.file("TRASHCAN.CTL"), &unterminated))
        EXPECT_TRUE(known.count(line) == 1 || line == "Last Caller") << "torn name: " << line;
    EXPECT_FALSE(unterminated);

    for (const auto &name : names) {
        // 20 is the level before a drop and 5 the one after it. An empty result equals neither, so
        // a lost record fails as well.
        const auto level = system.level(name);
        EXPECT_TRUE(level == 20 || level == 5) << name << " is neither old nor new";
    }
    EXPECT_EQ(system.level("Last Caller"), 5);

    const auto messages = read_base(system);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().to, "Last Caller");
    // How many messages there are depends on where the kills fell, so the receiver and signature
    // of each are checked and not the count.
    for (const auto &message : messages) {
        EXPECT_TRUE(known.count(message.to) == 1 || message.to == "Last Caller") << message.to;
        EXPECT_NE(message.text.find(QUENLOW_SIGNATURE_CP437 "\r"), std::string::npos)
            << "message " << message.number << " is not whole";
    }
}

} // namespace
