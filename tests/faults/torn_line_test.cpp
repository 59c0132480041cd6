// Lines cut short by a full disk: a log line or a TRASHCAN.CTL line that only partly
// reached the file must never merge with the line the next writer appends.
#include "tests/support/ChildProcess.h"
#include "tests/support/SystemDirectory.h"

#include "pexhost/log/LogFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace faults;

namespace {

TEST(torn_lines, a_log_line_cut_short_by_a_full_disk_does_not_swallow_the_next) {
    const test_support::TemporaryDirectory scratch("pexhost-torn-log");
    const fs::path directory = scratch.path();
    const pexhost::LogFile log((directory / "PEXHOST.LOG").string());
    ASSERT_TRUE(log.append(1, "first"));
    const auto size = fs::file_size(directory / "PEXHOST.LOG");
    test_support::ChildProcess child([&](const auto &) { // a node whose disk fills ten bytes into its line
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{size + 10, size + 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        return log.append(2, "cut short by the full disk") ? 0 : 1;
    });
    EXPECT_TRUE(child.wait().exited(1)) << "the short write is reported";
    ASSERT_EQ(fs::file_size(directory / "PEXHOST.LOG"), size + 10);

    ASSERT_TRUE(log.append(3, "after the disk was freed"));
    const auto lines = file_lines(directory / "PEXHOST.LOG");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].size(), 10u) << "the fragment stays alone: " << lines[1];
    EXPECT_NE(lines[2].find(" node 3 after the disk was freed"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].rfind("20", 0), 0u) << lines[2];
}

// Known fault of the module (module/handlers/OnCarrierLost.cpp, AddCallerToTrashcan): its
// fopen "a+" and fprintf "%s\n" leave the part of the name that fitted when the disk is
// full, and the next caller's name is appended to that fragment, so neither is refused.
TEST(torn_lines, a_trashcan_line_cut_short_does_not_merge_with_the_next) {
    SystemDirectory system;
    system.add_user("John Caller");
    system.add_user("Anna de Vries");
    system.add_user("Joh");
    // The list is the largest file, so the limit cuts only its append, three bytes in: the
    // part-written name is taken back, and the list stays whole lines.
    std::string names;
    for (int line = 0; line < 4000; ++line)
        names += "Old Caller " + std::to_string(line) + "\n";
    write_file(system.file("TRASHCAN.CTL"), names);
    const ProgramRun cut = system.session("John Caller", "menu FILES\ndrop\n", names.size() + 3);
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), names);
    EXPECT_EQ(system.session("Joh", "logoff\n").status, 0) << "no part of a name refuses anyone";

    // A last line left without its end by someone else still stands on its own.
    write_file(system.file("TRASHCAN.CTL"), names + "Joh");
    ASSERT_EQ(system.session("Anna de Vries", "menu FILES\ndrop\n").status, 0);
    const auto lines = file_lines(system.file("TRASHCAN.CTL"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Joh");
    EXPECT_EQ(lines.back(), "Anna de Vries");
    EXPECT_EQ(system.session("Anna de Vries", "logoff\n").status, 3) << "Anna is refused";
}

} // namespace
