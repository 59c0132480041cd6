// The log lines of a post the carrier handlers make, held to go out with the drop's last
// line: on a real system directory (log file, message base, user base), driven by the
// plain-C recording modules, whose order of calls decides when the held lines must go.
#include "pexhost/config/SystemFile.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "tests/support/SystemDirectory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pexhost {
namespace {

const std::string test_modules = std::string(QUENLOW_BINARY_DIR) + "/test-modules";

const std::string post_line = "message 1 posted in area 1 (Local sysop mail) from Sam Sysop to John Caller";
const std::string end_line = "John Caller: carrier lost in FILES (drop event); level 20 kept";

// The texts of the log's lines, after their "date time node N " stamps.
std::vector<std::string> log_texts(const std::filesystem::path &path) {
    std::vector<std::string> texts;
    for (const std::string &line : faults::file_lines(path)) {
        const std::size_t node = line.find(" node ");
        const std::size_t text = node == 19 ? line.find(' ', node + 6) : std::string::npos;
        texts.push_back(text != std::string::npos ? line.substr(text + 1) : "unstamped: " + line);
    }
    return texts;
}

class WatchedLine : public CallerLine {
public:
    void send(std::string_view) override {
        if (on_send)
            on_send();
    }
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    std::function<void()> on_send;
};

// The system's effects, with a look at the log when the handlers have all run, before the
// user base is written and the drop's last line is logged.
class WatchedEffects : public SystemEffects {
public:
    using SystemEffects::SystemEffects;
    bool finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                 const std::function<void()> &end_of_call) override {
        if (at_finish)
            at_finish();
        return SystemEffects::finish_carrier_handlers(before, after, end_of_call);
    }
    std::function<void()> at_finish;
};

// A system directory with John Caller in its user base, and his session in FILES on it.
class DropSystem {
public:
    DropSystem() {
        system_.add_user("John Caller");
        if (Status loaded = load_host_config(root_ + "pexhost.ini", config_); !loaded)
            throw std::runtime_error(loaded.message());
        if (Status opened = UserStore::open(system_file(root_, config_.user_base), users_); !opened)
            throw std::runtime_error(opened.message());
        std::optional<UserFields> user;
        if (Status found = users_->find("John Caller", user); !found || !user)
            throw std::runtime_error("John Caller is not in the user base");
        SessionSetup setup;
        setup.system_directory = root_;
        setup.config = config_;
        setup.user = *user;
        setup.menu = "FILES";
        effects = std::make_unique<WatchedEffects>(root_, config_, *users_, 1, errors);
        ScreenOptions screen;
        screen.color = false;
        session = std::make_unique<Session>(setup, line, *effects, ScreenRenderer(screen));
    }
    void load(const std::string &name, const std::vector<std::string> &arguments) {
        const Status loaded = session->load_module(name, arguments, {test_modules});
        EXPECT_TRUE(loaded.ok()) << loaded.message();
    }
    std::vector<std::string> log() const { return log_texts(log_path()); }
    std::filesystem::path log_path() const { return system_.file("PEXHOST.LOG"); }
    std::filesystem::path user_base() const { return system_.file("users.db"); }

private:
    faults::SystemDirectory system_;
    const std::string root_ = system_.root().string() + "/";
    HostConfig config_;
    std::unique_ptr<UserStore> users_;

public:
    std::ostringstream errors; // what could not go to the log
    WatchedLine line;
    std::unique_ptr<WatchedEffects> effects;
    std::unique_ptr<Session> session;
};

TEST(held_log_lines, a_post_in_the_carrier_handlers_goes_out_with_the_drops_last_line_unless_more_comes_first) {
    const std::vector<std::string> before_post = {"RECORDA entry 2 post", "RECORDA carrier John Caller"};
    const struct {
        const char *name;
        std::vector<std::string> arguments;         // RECORDA's
        std::optional<std::string> further_handler; // RECORDB's argument, loaded after it
        std::vector<std::string> expected;          // the whole log
        std::vector<std::string> at_finish;         // in the log when the handlers have run
        std::vector<std::string> at_print;          // in the log when the module's print arrives
    } cases[] = {
        {"the post last: held to the end",
         {"post"},
         std::nullopt,
         {"RECORDA entry 2 post", "RECORDA carrier John Caller", post_line, end_line},
         before_post,
         {}},
        {"a print after the post: written before it",
         {"post", "post-then-print"},
         std::nullopt,
         {"RECORDA entry 3 post", "RECORDA carrier John Caller", post_line, end_line},
         {"RECORDA entry 3 post", "RECORDA carrier John Caller", post_line},
         {"RECORDA entry 3 post", "RECORDA carrier John Caller", post_line}},
        {"a line logged after the post: written after it",
         {"post", "post-then-log"},
         std::nullopt,
         {"RECORDA entry 3 post", "RECORDA carrier John Caller", post_line, "RECORDA logged after the post", end_line},
         {"RECORDA entry 3 post", "RECORDA carrier John Caller", post_line, "RECORDA logged after the post"},
         {}},
        {"a further handler that calls nothing: written before it is called",
         {"post"},
         "quiet-carrier",
         {"RECORDA entry 2 post", "RECORDB entry 2 quiet-carrier", "RECORDA carrier John Caller", post_line, end_line},
         {"RECORDA entry 2 post", "RECORDB entry 2 quiet-carrier", "RECORDA carrier John Caller", post_line},
         {}},
        {"no post: nothing held",
         {},
         std::nullopt,
         {"RECORDA entry 1 ", "RECORDA carrier John Caller", end_line},
         {"RECORDA entry 1 ", "RECORDA carrier John Caller"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DropSystem system;
        system.load("RECORDA", c.arguments);
        if (c.further_handler)
            system.load("RECORDB", {*c.further_handler});
        std::optional<std::vector<std::string>> at_finish, at_print;
        system.effects->at_finish = [&] { at_finish = system.log(); };
        system.line.on_send = [&] { at_print = system.log(); };
        system.session->carrier_lost("drop event");

        EXPECT_EQ(system.log(), c.expected);
        EXPECT_EQ(at_finish, std::optional(c.at_finish));
        EXPECT_EQ(at_print, c.at_print.empty() ? std::nullopt : std::optional(c.at_print));
        EXPECT_EQ(system.errors.str(), "");
    }
}

TEST(held_log_lines, the_held_line_and_the_drops_last_line_are_one_write_no_other_writer_comes_between) {
    DropSystem system;
    system.load("RECORDA", {"post"});
    // Another node logs while the line is held: its line lands before the two, never between.
    system.effects->at_finish = [&] {
        ASSERT_TRUE(LogFile(system.log_path().string()).append(2, "another node's line"));
    };
    system.session->carrier_lost("drop event");
    EXPECT_EQ(system.log(), (std::vector<std::string>{"RECORDA entry 2 post", "RECORDA carrier John Caller",
                                                      "another node's line", post_line, end_line}));
    // Each line keeps its own stamp, in the order the lines were logged.
    const std::vector<std::string> lines = faults::file_lines(system.log_path());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_LE(lines[3].substr(0, 19), lines[4].substr(0, 19));
}

TEST(held_log_lines, a_session_ended_before_the_drops_last_line_writes_the_held_line) {
    DropSystem system;
    system.load("RECORDA", {"post"});
    system.effects->at_finish = [] { throw std::runtime_error("the drop ended early"); };
    EXPECT_THROW(system.session->carrier_lost("drop event"), std::runtime_error);
    EXPECT_EQ(system.log(), (std::vector<std::string>{"RECORDA entry 2 post", "RECORDA carrier John Caller"}));
    system.session.reset();
    EXPECT_EQ(system.log(), (std::vector<std::string>{"RECORDA entry 2 post", "RECORDA carrier John Caller", post_line}));
}

TEST(held_log_lines, a_user_base_that_makes_the_drop_wait_has_the_held_line_written_before_the_wait) {
    DropSystem system;
    system.load("RECORDA", {"post"});
    // Another connection holds the user base's write lock while the drop records the post.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(system.user_base().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread drop([&] { system.session->carrier_lost("drop event"); });
    // The held line comes out while the drop waits; the drop's last line only once it is over.
    std::vector<std::string> while_waiting;
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
         std::chrono::steady_clock::now() < give_up;) {
        while_waiting = system.log();
        if (while_waiting.size() >= 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(while_waiting,
              (std::vector<std::string>{"RECORDA entry 2 post", "RECORDA carrier John Caller", post_line}));
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    drop.join();
    sqlite3_close(other);
    EXPECT_EQ(system.log(),
              (std::vector<std::string>{"RECORDA entry 2 post", "RECORDA carrier John Caller", post_line, end_line}));
    EXPECT_EQ(system.errors.str(), "");
}

} // namespace
} // namespace pexhost
