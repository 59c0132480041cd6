// Another Unix user against the system's files: a stranger who can open the log or
// TRASHCAN.CTL and locks it freezes neither the listener nor the nodes beyond their bound,
// and what pexhost creates itself (umask 027) a stranger cannot open at all. The stranger
// is `nobody`, through setpriv, so these tests need root.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace node_test {
namespace {

const std::vector<std::string> as_nobody{"--reuid=nobody", "--regid=nogroup", "--clear-groups"};

// `flock -x -o FILE sleep 40` as nobody; the lock is held by the flock process until it is
// killed (its sleep does not keep the descriptor).
class StrangersLock {
public:
    explicit StrangersLock(const std::string &path) : path_(path) {
        std::vector<std::string> arguments = as_nobody;
        arguments.insert(arguments.end(), {"/usr/bin/flock", "-x", "-o", path, "/bin/sleep", "40"});
        program_ = test_support::start_program("/usr/bin/setpriv", arguments);
    }
    ~StrangersLock() {
        // The sleep first (the flock process's child), then the holder itself.
        std::istringstream children(
            read_text("/proc/" + std::to_string(program_.pid) + "/task/" + std::to_string(program_.pid) + "/children"));
        for (pid_t child; children >> child;)
            kill(child, SIGKILL);
        kill(program_.pid, SIGKILL);
        (void)test_support::finish_program(program_, "");
    }
    // Whether the stranger holds the lock by now.
    bool held() const {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return taken;
    }
    pid_t process() const { return program_.pid; }

private:
    std::string path_;
    test_support::RunningProgram program_;
};

class stranger_locks : public NodeFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a second Unix user (nobody, through setpriv) needs root";
        // The stranger must be able to reach the folder; the files decide the rest.
        ASSERT_EQ(chmod(system.path().c_str(), 0755), 0);
    }
};

TEST_F(stranger_locks, a_strangers_lock_on_the_log_and_the_trashcan_freezes_nothing_beyond_the_bound) {
    system.add_user("Sam Caller", "harbour42");
    // Files as an older pexhost left them, open to every user.
    for (const char *name : {"PEXHOST.LOG", "TRASHCAN.CTL"}) {
        std::ofstream(system.file(name), std::ios::app).flush();
        ASSERT_EQ(chmod(system.file(name).c_str(), 0644), 0);
    }
    Server server(system, {"--nodes", "1"});
    ASSERT_TRUE(server.started()) << server.output();
    StrangersLock on_log(system.file("PEXHOST.LOG")), on_trashcan(system.file("TRASHCAN.CTL"));
    ASSERT_TRUE(wait_until([&] { return on_log.held() && on_trashcan.held(); }));

    Caller sam(server.port());
    ASSERT_TRUE(sam.expect("Your name: ", 5s)) << "the node waits on the stranger's lock";
    // The listener takes the next call and turns it away at once: it never waits for the log.
    Caller second(server.port());
    EXPECT_TRUE(second.expect("All 1 nodes are busy", 1500ms));
    sam.send("Sam Caller\r\n");
    ASSERT_TRUE(sam.expect("Password: "));
    sam.send("harbour42\r\n");
    ASSERT_TRUE(sam.expect("Your choice: ", 20s));
    sam.send("f");
    ASSERT_TRUE(sam.expect("File areas"));
    sam.close_now();

    // The punishment is done whole, each lock's time-out logged with its holder.
    ASSERT_TRUE(wait_until([&] { return read_text(system.file("TRASHCAN.CTL")) == "Sam Caller\n"; }, 20s)) << log();
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller Dropped Carrier in FILES!") == 1; })) << log();
    EXPECT_GE(log_lines("the log file stayed locked for 2000 ms by process " + std::to_string(on_log.process()) +
                        " (flock, flock, user nobody)"),
              1)
        << log();
    EXPECT_EQ(log_lines("TRASHCAN.CTL stayed locked for 5 seconds (by process " +
                        std::to_string(on_trashcan.process()) + "); Sam Caller is added without the lock"),
              1)
        << log();
    EXPECT_EQ(server.stop(), 0); // SIGTERM honoured with the stranger's lock still held
    EXPECT_GE(log_lines("pexhost serve stopped"), 1) << log();
}

TEST_F(stranger_locks, what_pexhost_creates_is_closed_to_a_stranger) {
    int status = 0;
    run_pexhost({"user", "add", "Sam Caller", "--sysdir", system.path()}, "", status);
    ASSERT_EQ(status, 0);
    run_pexhost({"user", "passwd", "Sam Caller", "--sysdir", system.path()}, "harbour42\n", status);
    ASSERT_EQ(status, 0);
    {
        Server server(system);
        ASSERT_TRUE(server.started()) << server.output();
        Caller sam(server.port());
        ASSERT_TRUE(sam.log_in("Sam Caller", "harbour42"));
        sam.send("f");
        ASSERT_TRUE(sam.expect("File areas"));
        sam.close_now();
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(system.file("TRASHCAN.CTL")); }, 20s));
        ASSERT_TRUE(wait_until([&] { return log_lines("Dropped Carrier") == 1; }));
    }
    const struct {
        const char *file;
        unsigned mode;
    } created[] = {{"PEXHOST.LOG", 0640},       {"TRASHCAN.CTL", 0640},      {"users.db", 0600},
                   {"msgbase/sysop.jhr", 0640}, {"msgbase/sysop.jdt", 0640}, {"NODES", 0700}};
    for (const auto &file : created) {
        SCOPED_TRACE(file.file);
        struct stat info {};
        ASSERT_EQ(stat(system.file(file.file).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, file.mode);
        std::vector<std::string> arguments = as_nobody;
        arguments.insert(arguments.end(), {"/usr/bin/flock", "-x", "-n", system.file(file.file), "/bin/true"});
        const test_support::ProgramRun stranger = test_support::run_program("/usr/bin/setpriv", arguments);
        EXPECT_NE(stranger.status, 0);
        EXPECT_NE(stranger.err.find("Permission denied"), std::string::npos) << stranger.err;
    }
}

} // namespace
} // namespace node_test
