// The sysop edits a caller's record while the caller is in a local session, with
// `pexhost user` or with sqlite3, and then the caller drops carrier: the module acts on the
// record as it is now, and the write-back keeps every edit it did not itself change. The
// session runs on a terminal (a pseudo-terminal), as a sysop types it, so that the edit
// happens between its events.
#include "tests/support/SysopEdits.h"
#include "tests/support/SystemDirectory.h"

#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace faults;
using namespace std::chrono_literals;

namespace {

const std::string pexhost_program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";

// `pexhost session` on a pseudo-terminal: what it shows is read back, lines are typed.
class TerminalSession {
public:
    TerminalSession(const SystemDirectory &system, const std::string &user) {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execl(pexhost_program.c_str(), pexhost_program.c_str(), "session", "--sysdir", system.root().c_str(),
                  "--user", user.c_str(), "--color", "never", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~TerminalSession() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0)
            close(terminal_);
    }
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    // Reads until text has been shown since the last expect, or ten seconds have passed.
    bool expect(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            if (const auto at = screen_.find(text, seen_); at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd ready{terminal_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = read(terminal_, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            screen_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    void type(const std::string &line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(write(terminal_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits for the session to end; its exit status, or -1.
    int wait() {
        while (expect("\x01never shown")) {
        }
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
};

// The record by number, as the sqlite3 edits below name the user by number.
std::optional<pexhost::UserFields> stored(const SystemDirectory &system, uint32_t number = 1) {
    std::unique_ptr<pexhost::UserStore> store;
    std::optional<pexhost::UserFields> user;
    if (!pexhost::UserStore::open(system.file("users.db").string(), store) || !store->read(number, user))
        return std::nullopt;
    return user;
}

// The caller before the edits, and the name a rename gives.
const std::string caller_city = "Rotterdam";
const std::string renamed_caller = "John Sailor";

TEST(edit_while_on_line, a_local_session_drops_and_every_edit_of_the_sysop_holds) {
    for (const test_support::SysopEdit &edit : test_support::sysop_edits(renamed_caller)) {
        SCOPED_TRACE(edit.what);
        const std::string name = edit.renamed ? renamed_caller : "John Caller";
        const std::string city = edit.moved ? test_support::edited_city : caller_city;
        SystemDirectory system;
        system.add_user("John Caller", 20, 5, caller_city);
        TerminalSession session(system, "John Caller");
        ASSERT_TRUE(session.expect("main menu")) << session.screen();
        session.type("menu FILES");
        ASSERT_TRUE(session.expect("File areas")) << session.screen();
        const test_support::ProgramRun made = make_sysop_edit(edit, pexhost_program, system.root().string(),
                                                              "John Caller");
        ASSERT_EQ(made.status, 0) << made.err;
        session.type("drop");
        EXPECT_EQ(session.wait(), 0) << session.screen();

        const std::optional<pexhost::UserFields> after = stored(system);
        ASSERT_TRUE(after) << read_file(system.file("PEXHOST.LOG"));
        EXPECT_EQ(after->name, name);
        EXPECT_EQ(after->city, city);
        EXPECT_EQ(after->level, edit.level);
        EXPECT_EQ(after->expiry_level, edit.expiry_level);
        // The module saw the record as it was at the drop: its name, its expiry level.
        const std::string log = read_file(system.file("PEXHOST.LOG"));
        EXPECT_NE(log.find(name + " Dropped Carrier in FILES!"), std::string::npos) << log;
        EXPECT_EQ(file_lines(system.file("TRASHCAN.CTL")), std::vector<std::string>{name});
        EXPECT_EQ(log.find("elsewhere"), std::string::npos) << log;
    }
}

TEST(edit_while_on_line, a_user_removed_while_on_line_is_not_created_again) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5, "Rotterdam");
    TerminalSession session(system, "John Caller");
    ASSERT_TRUE(session.expect("main menu")) << session.screen();
    session.type("menu FILES");
    ASSERT_TRUE(session.expect("File areas")) << session.screen();
    ASSERT_EQ(run_pexhost({"user", "remove", "--sysdir", system.root().string(), "John Caller"}).status, 0);
    session.type("drop");
    EXPECT_EQ(session.wait(), 0) << session.screen();

    std::unique_ptr<pexhost::UserStore> store;
    ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db").string(), store));
    std::vector<pexhost::UserFields> users;
    ASSERT_TRUE(store->list(users));
    EXPECT_TRUE(users.empty()) << users.front().name;
    const std::string log = read_file(system.file("PEXHOST.LOG"));
    EXPECT_NE(log.find("the record of John Caller was not written back: the user was removed"), std::string::npos) << log;
}

} // namespace
