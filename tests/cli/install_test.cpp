// `cmake --install` into a temporary prefix, and the installed files at work: the installed
// pexhost runs a session on a copy of the example system directory with the installed
// module, man shows the installed pages, bash loads the installed completion, and
// systemd-analyze accepts the installed unit.
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::run_program;

namespace {

// A file that is missing or can't be opened comes back as an empty string, not an error, so the
// tests notice it when the text they look for isn't there. Binary mode keeps the bytes as they are
// on disk for the exact comparisons.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// googletest builds a new fixture for each test, so each one runs its own install into its own
// temporary directory and may write there without disturbing the others. `directory` has to stay
// declared before `prefix`, whose initializer calls it.
struct installed_files : testing::Test {
    test_support::TemporaryDirectory directory{"pexhost-install"};
    // One level below the temporary directory, which leaves room beside the installed tree for a
    // test's own files, such as the system directory `bbs`.
    fs::path prefix = fs::path(directory.path()) / "prefix";

    void SetUp() override {
        // `--install` copies what the build tree already holds and builds nothing, so the programs
        // and the module must have been built before these tests run.
        const ProgramRun install = run_program(QUENLOW_CMAKE_COMMAND,
                                               {"--install", QUENLOW_BINARY_DIR, "--prefix", prefix.string()});
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // with a half-installed prefix.
        ASSERT_EQ(install.status, 0) << install.out << install.err;
    }
};

TEST_F(installed_files, puts_every_file_in_its_place) {
    for (const char *file :
         {"bin/pexhost", "bin/quenlow-check", "lib/pexhost/QUENLOW.PEX", "share/man/man1/pexhost.1",
          "share/man/man1/quenlow-check.1", "share/man/man5/pexhost.ini.5", "share/man/man5/pexhost-users.5",
          "share/bash-completion/completions/pexhost", "share/bash-completion/completions/quenlow-check",
          "share/pexhost/example/pexhost.ini", "share/pexhost/example/QUENLOW.INI", "share/pexhost/example/MENUS.INI",
          "share/pexhost/demo/sysdir/pexhost.ini", "share/pexhost/demo/users.ini", "lib/systemd/system/pexhost.service"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(prefix / file));
    }
    // The module only where pexhost looks for it once installed: a session that runs it
    // below has found it there.
    std::size_t modules = 0;
    // Walks the whole prefix and adds 1 for each entry of that name, so a second copy in any
    // directory makes the count 2 and fails the test.
    for (const auto &entry : fs::recursive_directory_iterator(prefix))
        modules += entry.path().filename() == "QUENLOW.PEX";
    EXPECT_EQ(modules, 1u);
}

// The README's set-up step has the sysop edit every file of the example that carries the
// example BBS's name, so that no caller is greeted with it.
TEST_F(installed_files, the_set_up_step_edits_every_example_file_that_names_the_bbs) {
    const fs::path example = prefix / "share/pexhost/example";
    const std::string settings = read_file(example / "pexhost.ini");
    const std::size_t name_at = settings.find("\nName = ");
    // Must stop the test here: npos + 8 would wrap round to 7 and the name would be read from the
    // middle of some other line.
    ASSERT_NE(name_at, std::string::npos);
    // "\nName = " is 8 characters: the newline, the four of Name, and " = ". The newline in the
    // search ties the match to the start of a line.
    const std::size_t value_at = name_at + 8;
    const std::string bbs = settings.substr(value_at, settings.find('\n', value_at) - value_at);
    // An empty name would be found in every file, and the loop below would then demand an edit of
    // each one.
    ASSERT_FALSE(bbs.empty());
    const std::string readme = read_file(fs::path(QUENLOW_SOURCE_DIR) / "README.md");
    const std::size_t step = readme.find("sudo -u pexhost cp -r /usr/local/share/pexhost/example/. /var/lib/pexhost/");
    ASSERT_NE(step, std::string::npos);
    // From the copy command up to the fence that closes its code block, so an edit mentioned
    // elsewhere in the README, or before the copy, doesn't count.
    const std::string set_up = readme.substr(step, readme.find("```", step) - step);
    int naming = 0;
    for (const auto &entry : fs::directory_iterator(example)) {
        if (read_file(entry.path()).find(bbs) == std::string::npos)
            continue;
        ++naming;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_NE(set_up.find("sudoedit -u pexhost /var/lib/pexhost/" + entry.path().filename().string()), std::string::npos)
            << set_up;
    }
    // Without a lower bound the loop would pass when it matched no file at all.
    EXPECT_GE(naming, 2) << "pexhost.ini and MENUS.INI name " << bbs;
}

TEST_F(installed_files, pexhost_runs_the_example_system_with_the_installed_module) {
    // The session works on a copy, since it writes into its system directory; the installed
    // example stays as it was.
    const fs::path sysdir = fs::path(directory.path()) / "bbs";
    fs::copy(prefix / "share/pexhost/example", sysdir, fs::copy_options::recursive);
    const std::string pexhost = (prefix / "bin/pexhost").string();
    const ProgramRun version = run_program(pexhost, {"--version"});
    EXPECT_EQ(version.out, "pexhost " QUENLOW_VERSION "\n");
    const ProgramRun added = run_program(
        pexhost, {"user", "add", "John Caller", "--sysdir", sysdir.string(), "--level", "20", "--expire-level", "5"});
    ASSERT_EQ(added.status, 0) << added.err;
    const ProgramRun session = run_program(
        pexhost, {"--sysdir", sysdir.string(), "session", "--user", "John Caller", "--color", "never"},
        "menu FILES\ndrop\n");
    ASSERT_EQ(session.status, 0) << session.err;
    // Compares the whole file, so the name must stand there once and alone. A file that was never
    // written reads as empty and fails too.
    EXPECT_EQ(read_file(sysdir / "TRASHCAN.CTL"), "John Caller\n") << "the module punished the drop";
    const ProgramRun checked = run_program((prefix / "bin/quenlow-check").string(), {"--sysdir", sysdir.string()});
    EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST_F(installed_files, man_and_bash_find_the_pages_and_the_completion) {
    // By name through MANPATH, as a sysop types it, and as files with man -l.
    for (const auto &[page, file] : {std::pair{"pexhost", "man1/pexhost.1"},
                                     {"quenlow-check", "man1/quenlow-check.1"},
                                     {"pexhost.ini", "man5/pexhost.ini.5"},
                                     {"pexhost-users", "man5/pexhost-users.5"}}) {
        SCOPED_TRACE(page);
        const std::string path = (prefix / "share/man" / file).string();
        // For pexhost the two rounds run `man --warnings pexhost` and `man --warnings -l
        // <prefix>/share/man/man1/pexhost.1`.
        for (const std::vector<std::string> &how : {std::vector<std::string>{page}, {"-l", path}}) {
            std::vector<std::string> args{"MANPATH=" + (prefix / "share/man").string(), "LC_ALL=C",
                                          "MANROFFSEQ=", "man", "--warnings"};
            args.insert(args.end(), how.begin(), how.end());
            const ProgramRun shown = run_program("/usr/bin/env", args);
            EXPECT_EQ(shown.status, 0) << shown.err;
            // Formatting warnings go to standard error and needn't change the exit status, so both
            // are checked.
            EXPECT_EQ(shown.err, "");
            EXPECT_NE(shown.out.find("NAME"), std::string::npos);
        }
    }
    // `complete -p` prints the registered completions and fails for a command that has none, so
    // sourcing this one file must register both programs.
    const ProgramRun loaded = run_program("/bin/bash",
                                          {"--norc", "--noprofile", "-c",
                                           "source '" + (prefix / "share/bash-completion/completions/pexhost").string() +
                                               "' && complete -p pexhost quenlow-check"});
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "complete -F _pexhost pexhost\ncomplete -F _quenlow_check quenlow-check\n");
}

TEST_F(installed_files, the_unit_runs_serve_hardened_and_passes_systemd_analyze) {
    const fs::path unit = prefix / "lib/systemd/system/pexhost.service";
    const std::string text = read_file(unit);
    for (const std::string &line :
         {"ExecStart=" + (prefix / "bin/pexhost").string() + " serve --listen 0.0.0.0:23", std::string("User=pexhost"),
          std::string("WorkingDirectory=/var/lib/pexhost"), std::string("ExecReload=/bin/kill -HUP $MAINPID"),
          std::string("Restart=on-failure"), std::string("ProtectSystem=strict"),
          std::string("ReadWritePaths=/var/lib/pexhost"), std::string("NoNewPrivileges=yes"),
          std::string("PrivateTmp=yes"), std::string("ProtectHome=yes"),
          std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE"),
          std::string("CapabilityBoundingSet=CAP_NET_BIND_SERVICE")}) {
        // The newlines on both sides demand the whole line: `#ProtectHome=yes` or a longer value
        // wouldn't match. The ExecStart line also shows that the unit carries the prefix given at
        // install time.
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
    }
    // Comes after the text checks, so those still count on a machine without systemd; the skip
    // leaves the test at this point.
    if (!fs::exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps installs systemd)";
    // The man pages the unit names are the installed ones.
    const ProgramRun verified = run_program(
        "/usr/bin/env", {"MANPATH=" + (prefix / "share/man").string(), "systemd-analyze", "verify", unit.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
}

} // namespace
