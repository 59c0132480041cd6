// `pexhost serve` on broken system directories: each set-up that would fail its callers
// stops the start with the reason and a non-zero exit, before a call is taken.
#include "tests/support/NodeTestSupport.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace node_test {
namespace {

// Changes only the first place where the text stands, so a row that means a later one has to give
// enough of the lines around it. Throws when the text is not there: a template file worded
// differently then fails the test here, instead of starting serve on a directory that was never
// broken.
void replace_in(const SystemCopy &system, const std::string &file, const std::string &from, const std::string &to) {
    std::string text = read_text(system.file(file));
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error(from + " is not in " + file);
    text.replace(at, from.size(), to);
    // The unnamed stream is closed at the end of this statement, so the whole text is in the file
    // before serve is started on it.
    std::ofstream(system.file(file), std::ios::trunc) << text;
}

// Runs pexhost; one that has not ended after 15 seconds (a start that was not refused)
// is killed.
test_support::ProgramRun run(const std::vector<std::string> &arguments) {
    test_support::RunningProgram program = test_support::start_program(pexhost_program(), arguments);
    // With its input closed, a program that reads it meets the end of the input instead of waiting
    // for an answer until the time is up.
    close(program.input);
    // The closed number may soon belong to another file, so it must not stay in the struct that
    // finish_program is handed below.
    program.input = -1;
    // A child that has ended stays in /proc as a zombie until its parent collects it. Watching for
    // that state leaves the exit status for finish_program, and keeps the pid from being given to
    // another process before the kill below.
    const std::string state_file = "/proc/" + std::to_string(program.pid) + "/stat";
    const bool ended = wait_until(
        [&] {
            const std::string state = read_text(state_file);
            // The name in brackets may itself hold a bracket or a blank, so the state is looked
            // for after the last one: in "4711 (pexhost) Z 1" the three characters from there are
            // ") Z". Text without a bracket counts as ended too.
            const std::size_t close = state.rfind(')');
            return close == std::string::npos || state.compare(close, 3, ") Z") == 0;
        },
        15s);
    if (!ended)
        kill(program.pid, SIGKILL);
    return test_support::finish_program(program, "");
}

TEST(start_checks, serve_refuses_to_start_on_a_broken_set_up_and_says_why) {
    // Each row breaks a fresh directory in one way and names a piece of the error output that must
    // come of it. The piece is specific to the row, so a start refused for some other reason does
    // not pass.
    const struct {
        const char *name;
        std::function<void(const SystemCopy &)> break_it;
        const char *reason;
    } cases[] = {
        {"a module of pexhost.ini that is not there",
         [](const SystemCopy &system) { replace_in(system, "pexhost.ini", "Name = QUENLOW", "Name = MISSING"); },
         "pexhost.ini: module MISSING cannot be loaded"},
        {"a module that is not a module",
         [](const SystemCopy &system) {
             // The file is there but holds plain text, so it is the loading that has to fail, not
             // the search for the file as in the row above.
             std::ofstream(system.file("BROKEN.PEX")) << "not a shared object\n";
             replace_in(system, "pexhost.ini", "Name = QUENLOW", "Name = BROKEN");
         },
         "pexhost.ini: module BROKEN cannot be loaded"},
        {"a user base of 0 bytes",
         [](const SystemCopy &system) { std::ofstream(system.file("users.db"), std::ios::trunc); },
         "users.db: the user base is empty (0 bytes)"},
        {"a user base that is not one",
         [](const SystemCopy &system) {
             // A file put where the base was, without the base's write-ahead log beside it.
             std::filesystem::remove(system.file("users.db-wal"));
             std::filesystem::remove(system.file("users.db-shm"));
             // 4096 bytes, so that the check for an empty base lets the file by and its content
             // has to be what is refused.
             std::ofstream(system.file("users.db"), std::ios::trunc) << std::string(4096, 'x');
         },
         "users.db: not a user base"},
        {"a user base the group may read",
         [](const SystemCopy &system) {
             std::filesystem::permissions(system.file("users.db"), std::filesystem::perms(0640));
         },
         "is open to others than its owner (mode 0640); chmod 600"},
        {"a user base's write-ahead log others may read",
         [](const SystemCopy &system) {
             // Only the log is opened up; users.db keeps its mode. The call throws if the log is
             // missing, so the row relies on add_user having left it beside the base.
             std::filesystem::permissions(system.file("users.db-wal"), std::filesystem::perms(0644));
         },
         "users.db-wal: the user base holds the password hashes and is open to others than its owner (mode 0644)"},
        {"a folder where TRASHCAN.CTL should be",
         [](const SystemCopy &system) { std::filesystem::create_directory(system.file("TRASHCAN.CTL")); },
         "TRASHCAN.CTL: the list of refused names is not a file"},
        {"a module that ends at its start: QUENLOW without its QUENLOW.INI",
         [](const SystemCopy &system) { std::filesystem::remove(system.file("QUENLOW.INI")); },
         "pexhost.ini: module QUENLOW ended at its start (it showed: "},
        {"a module told to be off",
         [](const SystemCopy &system) { replace_in(system, "pexhost.ini", "Arguments =\n", "Arguments = off\n"); },
         "pexhost.ini: module QUENLOW ended at its start (it showed nothing)"},
        {"a log file in a folder that is not there",
         [](const SystemCopy &system) {
             replace_in(system, "pexhost.ini", "LogFile = PEXHOST.LOG", "LogFile = missing/PEXHOST.LOG");
         },
         "cannot open the log file"},
        {"a menu from which no key leads to a logoff",
         [](const SystemCopy &system) {
             // The name after the keys picks the menu that is changed: the one written just before
             // it. After both edits FILES leads only to MESSAGES and MESSAGES only to FILES, so
             // each menu still has a key but a caller goes round between them without reaching
             // GOODBYE.
             replace_in(system, "MENUS.INI", "Key = M MAIN\nKey = G GOODBYE\n[Menu]\nName = MESSAGES",
                        "Key = M MESSAGES\n[Menu]\nName = MESSAGES");
             replace_in(system, "MENUS.INI", "Key = M MAIN\nKey = G GOODBYE\n[Menu]\nName = GOODBYE",
                        "Key = F FILES\n[Menu]\nName = GOODBYE");
         },
         "MENUS.INI:10: menu FILES cannot lead to a logoff"},
        {"a first menu closed to a level that may log on",
         [](const SystemCopy &system) { replace_in(system, "MENUS.INI", "Name = MAIN\n", "Name = MAIN\nLevel = 5\n"); },
         "MENUS.INI:3: menu MAIN is closed for level 1, which may log on"},
        {"the only way to a logoff closed to a level that may log on",
         [](const SystemCopy &system) { replace_in(system, "MENUS.INI", "Key = Y logoff", "Key = Y logoff 20"); },
         "menu MAIN cannot lead to a logoff for level 1"},
        {"a key level that is not a number",
         [](const SystemCopy &system) { replace_in(system, "MENUS.INI", "Key = F FILES", "Key = F FILES ten"); },
         "MENUS.INI:7: bad level 'ten' of the key F"},
        {"two profiles of one level",
         [](const SystemCopy &system) { replace_in(system, "pexhost.ini", "Level = 100\n", "Level = 20\n"); },
         ": Level = 20: expected a level of its own (a profile of level 20 is already defined on line "},
    };
    for (const auto &broken : cases) {
        SCOPED_TRACE(broken.name);
        SystemCopy system;
        // The user is added before the break, since some rows empty, replace or change the mode of
        // the very files this leaves behind.
        system.add_user("Sam Caller", "harbour42");
        broken.break_it(system);
        // Taken after the break, so it is 0 for the emptied base and 4096 for the false one; the
        // comparison at the end shows that serve left the broken file at that size.
        const auto size_before = std::filesystem::file_size(system.file("users.db"));
        // Port 0 lets the system choose a free port, so a serve that starts by mistake cannot fail
        // on a port in use and look like a refusal.
        const test_support::ProgramRun serve = run({"serve", "--sysdir", system.path(), "--listen", "127.0.0.1:0"});
        // run kills a serve that is still up after 15 seconds, so a signal here means that the
        // start was not refused.
        EXPECT_EQ(serve.signal, 0) << "serve started: " << serve.out;
        EXPECT_EQ(serve.status, 1);
        EXPECT_NE(serve.err.find(broken.reason), std::string::npos) << serve.err;
        EXPECT_EQ(serve.out.find("listening"), std::string::npos) << serve.out;
        EXPECT_EQ(std::filesystem::file_size(system.file("users.db")), size_before); // never made anew
    }
}

// The listener raises its limit of open files to the hard limit, and refuses to start
// with more nodes than the hard limit leaves descriptors for. A start that passes that
// check stops at the next one here (an emptied user base), so no call is waited for.
TEST(start_checks, serve_takes_the_open_files_it_may_and_refuses_nodes_beyond_them) {
    // Both rows ask for 1000 nodes with a soft limit of 200. With a hard limit of 200 the need of
    // about 2128 cannot be met; with 4096 it can, but only if serve raises the soft limit first,
    // and the start then gets as far as the user base.
    const struct {
        const char *limit; // prlimit's soft:hard
        const char *reason;
    } cases[] = {
        {"--nofile=200:200", "1000 nodes need about 2128 open files for the listener and the limit is 200"},
        {"--nofile=200:4096", "users.db: the user base is empty (0 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        SystemCopy system;
        std::ofstream empty(system.file("users.db"), std::ios::trunc);
        empty.close();
        // prlimit sets the limits on itself and then becomes pexhost, which inherits them, so the
        // status and the error text are those of serve.
        const test_support::ProgramRun serve = test_support::run_program(
            "/usr/bin/prlimit", {c.limit, pexhost_program(), "serve", "--sysdir", system.path(), "--listen",
                                 "127.0.0.1:0", "--nodes", "1000"});
        EXPECT_EQ(serve.status, 1);
        EXPECT_NE(serve.err.find(c.reason), std::string::npos) << serve.err;
        EXPECT_EQ(serve.out.find("listening"), std::string::npos) << serve.out;
    }
}

TEST(start_checks, an_emptied_user_base_is_refused_by_the_user_commands_and_a_missing_one_is_made) {
    SystemCopy system;
    std::ofstream(system.file("users.db"), std::ios::trunc); // NOLINT(bugprone-unused-raii): made empty, and closed at once
    // The first element spells out its type because the loop cannot deduce one from bare braces.
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"user", "list"}, {"user", "add", "Sam Caller"}, {"user", "show", "Sam Caller"}}) {
        SCOPED_TRACE(command[1]);
        std::vector<std::string> arguments = command;
        arguments.insert(arguments.end(), {"--sysdir", system.path()});
        const test_support::ProgramRun refused = run(arguments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("the user base is empty (0 bytes)"), std::string::npos) << refused.err;
        // Still 0 bytes after each command, "user add" included: a refused command must not turn
        // the empty file into a new base, or the next one would find nothing to refuse.
        EXPECT_EQ(std::filesystem::file_size(system.file("users.db")), 0u);
    }
    // With the file gone, not just empty, the same "user add" must succeed.
    std::filesystem::remove(system.file("users.db"));
    const test_support::ProgramRun added = run({"user", "add", "Sam Caller", "--sysdir", system.path()});
    EXPECT_EQ(added.status, 0) << added.err;
    // A second process reads the user back, so the new base must have reached the disk and not
    // only the memory of the command that made it.
    const test_support::ProgramRun shown = run({"user", "show", "Sam Caller", "--sysdir", system.path()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Sam Caller"), std::string::npos) << shown.out;
}

} // namespace
} // namespace node_test
