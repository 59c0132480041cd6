// The session as modules see it: the tables it fills, the order in which it calls the
// handlers, the hang-ups and line drops, and what it writes back. Driven with plain-C
// recording modules, whose log lines are the transcript, and with the real QUENLOW.PEX.
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "tests/support/TemporaryDirectory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace pexhost {
namespace {

const std::string test_modules = std::string(QUENLOW_BINARY_DIR) + "/test-modules";

class FakeLine : public CallerLine {
public:
    void send(std::string_view bytes) override { screen += bytes; }
    std::optional<char> next_byte() override {
        if (on_read)
            on_read();
        if (reads_fail)
            throw std::runtime_error("the terminal went away");
        if (typed.empty())
            return std::nullopt;
        const char byte = typed.front();
        typed.pop_front();
        return byte;
    }
    void hang_up() override { ++hang_ups; }
    bool closing_normally() const override { return shutting_down; }
    std::string screen;
    bool shutting_down = false;
    std::deque<char> typed;
    int hang_ups = 0;
    bool reads_fail = false;
    std::function<void()> on_read; // runs as the module waits for a key
};

class RecordingEffects : public SessionEffects {
public:
    void log(std::string_view text) override {
        if (logs_fail)
            throw std::runtime_error("the log is full");
        lines.emplace_back(text);
        if (on_log)
            on_log(text);
    }
    void post(int16_t area, const NewMessage &message) override {
        if (posts_fail)
            throw std::bad_alloc();
        posts.push_back({area, message});
    }
    PostOutcome post_written(int16_t area, const NewMessage &message) override {
        post(area, message);
        PostOutcome outcome;
        outcome.result = PostOutcome::Result::posted;
        outcome.number = static_cast<uint32_t>(posts.size());
        return outcome;
    }
    bool store_user(const UserFields &before, const UserFields &after) override {
        stored_before.push_back(before);
        stored.push_back(after);
        return !stores_fail;
    }
    // The end of the carrier handlers: what they changed, which a system writes together with
    // its record of them.
    bool finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                 const std::function<void()> &end_of_call) override {
        finished.push_back(after == nullptr ? std::nullopt : std::optional<UserFields>(*after));
        finished_with_end_of_call.push_back(static_cast<bool>(end_of_call));
        (void)before;
        return SessionEffects::finish_carrier_handlers(before, after, end_of_call);
    }
    // The user base as a session reads it again: unchanged when base is empty.
    bool reload_user(UserFields &user) override {
        ++reloads;
        if (removed)
            return false;
        if (base)
            user = *base;
        return true;
    }
    // The lines the modules wrote, without the host's own.
    std::vector<std::string> module_lines() const {
        std::vector<std::string> found;
        for (const auto &line : lines)
            if (line.rfind("RECORD", 0) == 0 || line.rfind("record", 0) == 0)
                found.push_back(line);
        return found;
    }
    std::vector<std::string> lines;
    std::vector<std::pair<int16_t, NewMessage>> posts;
    std::vector<UserFields> stored, stored_before;
    std::vector<std::optional<UserFields>> finished; // each end of the carrier handlers
    std::vector<bool> finished_with_end_of_call;     // whether it was given the call's last write
    std::optional<UserFields> base;
    bool removed = false;
    int reloads = 0;
    bool logs_fail = false;
    bool posts_fail = false;
    bool stores_fail = false;                     // as on a full disk: the write-back fails
    std::function<void(std::string_view)> on_log; // runs after each line is kept
};

SessionSetup caller_setup() {
    SessionSetup setup;
    setup.system_directory = "/srv/bbs";
    setup.config.system_name = "Test BBS";
    setup.config.sysop_name = "Sam Sysop";
    setup.user.number = 7;
    setup.user.name = "John Caller";
    setup.user.language = "English";
    setup.user.level = 20;
    setup.user.expiry_level = 5;
    setup.menu = "MAIN";
    setup.speed = 33600;
    return setup;
}

ScreenRenderer plain_screen() {
    ScreenOptions options;
    options.color = false;
    return ScreenRenderer(options);
}

struct module_session : testing::Test {
    FakeLine line;
    RecordingEffects effects;
    std::unique_ptr<Session> session = std::make_unique<Session>(caller_setup(), line, effects, plain_screen());
    void load(const std::string &name, std::vector<std::string> arguments = {}) {
        ASSERT_TRUE(session->load_module(name, arguments, {test_modules}).ok());
    }
};

TEST_F(module_session, entry_gets_the_module_name_and_arguments) {
    load("recorda", {"first", "second"});
    // argv[0] is the name the module was loaded by.
    EXPECT_EQ(effects.module_lines(), std::vector<std::string>{"recorda entry 3 first"});
    EXPECT_EQ(session->module_count(), 1u);
    EXPECT_EQ(session->handlers().size(), 2u);
}

TEST_F(module_session, a_module_that_ends_with_0_is_unloaded_with_its_handlers) {
    load("RECORDA", {"done"});
    EXPECT_EQ(session->module_count(), 0u);
    EXPECT_TRUE(session->handlers().empty());
    session->sysop_key(0x2368);
    EXPECT_EQ(effects.module_lines().size(), 1u);
}

TEST_F(module_session, loading_the_same_module_twice_is_refused) {
    load("RECORDA");
    const Status again = session->load_module("RECORDA", {}, {test_modules});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.message().find("loaded already"), std::string::npos);
}

TEST_F(module_session, keys_go_to_the_handlers_in_installation_order_until_one_takes_it) {
    load("RECORDA", {"take-alt-h"});
    load("RECORDB");
    session->sysop_key(0x2368);
    session->sysop_key(0x2300);
    EXPECT_EQ(effects.module_lines(),
              (std::vector<std::string>{"RECORDA entry 2 take-alt-h", "RECORDB entry 1 ", "RECORDA key 2368",
                                        "RECORDB key 2368", "RECORDA key 2300"}));
    EXPECT_TRUE(session->running());
    EXPECT_EQ(line.hang_ups, 0);
}

TEST_F(module_session, alt_h_that_no_handler_takes_hangs_up_and_calls_the_carrier_handlers) {
    load("RECORDA");
    load("RECORDB");
    session->sysop_key(0x2300);
    EXPECT_EQ(effects.module_lines(),
              (std::vector<std::string>{"RECORDA entry 1 ", "RECORDB entry 1 ", "RECORDA key 2300", "RECORDB key 2300",
                                        "RECORDA carrier John Caller", "RECORDB carrier John Caller"}));
    EXPECT_EQ(session->end(), SessionEnd::HungUp);
    EXPECT_EQ(line.hang_ups, 1);
}

TEST_F(module_session, a_module_that_withdraws_its_carrier_handler_and_hangs_up_is_not_called) {
    load("RECORDA", {"take-alt-h", "hang-up", "remove-carrier"});
    load("RECORDB");
    session->sysop_key(0x2300);
    EXPECT_EQ(effects.module_lines(), (std::vector<std::string>{"RECORDA entry 4 take-alt-h", "RECORDB entry 1 ",
                                                                "RECORDA key 2300", "RECORDB carrier John Caller"}));
    EXPECT_EQ(session->end(), SessionEnd::HungUp);
}

// Installed twice, each handler is one registration: one call per event, and the one
// withdrawal before the hang-up keeps the carrier handler out of it.
TEST_F(module_session, handlers_installed_twice_are_called_once_and_withdrawn_at_once) {
    load("RECORDA", {"twice", "take-alt-h", "hang-up", "remove-carrier"});
    load("RECORDB", {"twice"});
    EXPECT_EQ(session->handlers().size(), 4u);
    session->sysop_key(0x2300);
    EXPECT_EQ(effects.module_lines(), (std::vector<std::string>{"RECORDA entry 5 twice", "RECORDB entry 2 twice",
                                                                "RECORDA key 2300", "RECORDB carrier John Caller"}));
    EXPECT_EQ(session->end(), SessionEnd::HungUp);
}

TEST_F(module_session, carrier_loss_calls_each_carrier_handler_once_then_ends) {
    load("RECORDA");
    load("RECORDB");
    session->carrier_lost("test");
    session->carrier_lost("test again");
    session->sysop_key(0x2300);
    EXPECT_EQ(effects.module_lines(),
              (std::vector<std::string>{"RECORDA entry 1 ", "RECORDB entry 1 ", "RECORDA carrier John Caller",
                                        "RECORDB carrier John Caller"}));
    EXPECT_EQ(session->end(), SessionEnd::CarrierLost);
}

// A drop makes the call's own last write (its time on line) with the carrier handlers' writes,
// once; with no carrier handler the call makes it itself at its end.
TEST_F(module_session, the_calls_last_write_goes_with_the_carrier_handlers_writes) {
    for (const bool with_handler : {true, false}) {
        SCOPED_TRACE(with_handler ? "a carrier handler" : "no carrier handler");
        session.reset();
        effects = RecordingEffects();
        session = std::make_unique<Session>(caller_setup(), line, effects, plain_screen());
        if (with_handler)
            load("RECORDA");
        int writes = 0;
        session->set_end_of_call_write([&] { ++writes; });
        session->carrier_lost("test");
        session->carrier_lost("test again");
        EXPECT_EQ(writes, with_handler ? 1 : 0);
        EXPECT_EQ(effects.finished_with_end_of_call, with_handler ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

TEST_F(module_session, wait_key_ignores_other_keys_and_turns_line_ends_into_cr) {
    struct Case {
        const char *typed;
        const char *keys;
        std::string expected;
    } cases[] = {
        {"xyz", "y", "y"},
        {"ab\n", "\r", "\r"},
        {"\r\n\r", "\r", "\r\r"}, // CR LF counts once, then another CR
        {"Yy", "y", "y"},         // the accepted keys are exact
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        line.typed.assign(c.typed, c.typed + std::strlen(c.typed));
        std::string got;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            got += session->wait_key(c.keys);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(module_session, a_line_that_drops_during_a_wait_gives_the_first_key_then_a_carrier_loss) {
    line.typed = {'x'};
    load("RECORDA", {"wait"});
    EXPECT_EQ(effects.module_lines(),
              (std::vector<std::string>{"RECORDA entry 2 wait", "RECORDA waited y", "RECORDA carrier John Caller"}));
    EXPECT_EQ(session->end(), SessionEnd::CarrierLost);
}

TEST_F(module_session, a_line_closed_for_shutdown_during_a_wait_ends_as_a_logoff) {
    line.shutting_down = true;
    load("RECORDA", {"wait"});
    EXPECT_EQ(effects.module_lines(), (std::vector<std::string>{"RECORDA entry 2 wait", "RECORDA waited y"}));
    EXPECT_EQ(session->end(), SessionEnd::Logoff);
}

// The settings a module reads are looked at on disk once per call into it: an edit made
// while it reads (here, as it logs between two reads) is seen at its next event, and one
// made while it waits for the caller is seen by the read after the wait.
TEST_F(module_session, settings_edited_between_events_or_during_a_wait_are_read_anew) {
    const test_support::TemporaryDirectory scratch("session_ini");
    const std::string ini = scratch.path() + "/RECORD.INI";
    const auto set_value = [&](const std::string &value) {
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << "Value = " << value << "\n";
    };
    set_value("1");
    effects.on_log = [&](std::string_view text) {
        if (text == "RECORDA ini 1")
            set_value("22");
    };
    load("RECORDA", {"ini=" + ini});
    session->sysop_key(0x2368);
    session->sysop_key(0x2368);
    EXPECT_EQ(effects.module_lines(),
              (std::vector<std::string>{"RECORDA entry 2 ini=" + ini, "RECORDA key 2368", "RECORDA ini 1",
                                        "RECORDA ini 1", "RECORDA key 2368", "RECORDA ini 22", "RECORDA ini 22"}));

    effects.on_log = nullptr;
    set_value("1");
    line.typed = {'y'};
    line.on_read = [&] { set_value("333"); };
    load("RECORDB", {"ini=" + ini, "wait"});
    const std::vector<std::string> lines = effects.module_lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"RECORDB entry 3 ini=" + ini, "RECORDB ini 1", "RECORDB waited y",
                                        "RECORDB ini 333"}));
}

TEST_F(module_session, the_data_block_holds_the_callers_data) {
    load("RECORDA");
    session->move_to_menu("FILES");
    void *handle = dlopen((test_modules + "/RECORDA.PEX").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto *header = static_cast<PexHeader *>(dlsym(handle, "pex_header"));
    dlclose(handle);
    ASSERT_NE(header, nullptr);
    const auto *user = static_cast<const uint8_t *>(header->data[PEX_SLOT_USER].ptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(user + PEX_USER_NAME), "John Caller");
    EXPECT_EQ(user[PEX_USER_LEVEL], 20);
    EXPECT_STREQ(static_cast<const char *>(header->data[PEX_SLOT_MENU_NAME].ptr), "FILES");
    EXPECT_STREQ(static_cast<const char *>(header->data[PEX_SLOT_TEXT_F].ptr), "John");
    EXPECT_STREQ(static_cast<const char *>(header->data[PEX_SLOT_SYS_PATH].ptr), "/srv/bbs/");
    const auto *system = static_cast<const char *>(header->data[PEX_SLOT_RECORD_S].ptr);
    EXPECT_STREQ(system + PEX_SYSTEM_SYSOP_NAME, "Sam Sysop");
    EXPECT_EQ(header->data[PEX_SLOT_VALUE_B].value, 33600);
    const auto *date = static_cast<const uint8_t *>(header->data[PEX_SLOT_DATE].ptr);
    const auto *time = static_cast<const uint8_t *>(header->data[PEX_SLOT_TIME].ptr);
    EXPECT_TRUE(date[0] >= 1 && date[0] <= 31 && date[1] >= 1 && date[1] <= 12 && date[2] < 100);
    EXPECT_TRUE(time[0] < 24 && time[1] < 60 && time[2] < 61);
    EXPECT_NE(header->services[PEX_SERVICE_READ_INI_VALUE], nullptr);
    EXPECT_EQ(header->services[0], nullptr);
}

TEST_F(module_session, a_message_is_the_lines_given_posted_with_its_header) {
    session->message_begin("Hello\n");
    session->message_append("%s %n stays text");
    session->post_message("Sam Sysop", "John Caller", "Subject", 12, 1);
    ASSERT_EQ(effects.posts.size(), 1u);
    const auto &[area, message] = effects.posts[0];
    EXPECT_EQ(area, 12);
    EXPECT_EQ(message.from, "Sam Sysop");
    EXPECT_EQ(message.to, "John Caller");
    EXPECT_TRUE(message.is_private);
    EXPECT_EQ(message.lines, (std::vector<std::string>{"Hello\n", "%s %n stays text"}));
}

// The drop's line says what the user base holds afterwards: a write-back that failed (a full
// disk) is not told as a lowered level, and a level the module left alone is said to be kept.
TEST_F(module_session, quenlow_on_a_carrier_loss_lowers_the_level_and_it_is_written_back) {
    const test_support::TemporaryDirectory scratch("quenlow-session");
    const std::string directory = scratch.path() + "/";
    std::ofstream(directory + "E.MSG") << "Dear ~F, level ~L\n";
    SessionSetup setup = caller_setup();
    setup.system_directory = directory;
    const struct {
        const char *name;
        const char *expire;
        bool stores_fail;
        uint16_t level_after;
        const char *message; // the first line posted
        const char *line;
    } cases[] = {
        {"the write-back is stored", "Yes", false, 5, "Dear John, level 5\n",
         "John Caller: carrier lost in FILES (test); level 20 -> 5"},
        {"the write-back fails", "Yes", true, 20, "Dear John, level 5\n",
         "John Caller: carrier lost in FILES (test); level 20 kept: the module's 5 was not stored"},
        {"the module keeps the level", "No", false, 20, "Dear John, level 20\n",
         "John Caller: carrier lost in FILES (test); level 20 kept"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        std::ofstream(directory + "QUENLOW.INI")
            << "MsgFile_1 = " << directory << "E.MSG\nLangDesc_1 = English\nMsgArea = 1\n"
            << "MsgFrom = Sam Sysop\nMsgSubject = Dropped\nExpire = " << test.expire << "\n";
        effects = RecordingEffects();
        effects.stores_fail = test.stores_fail;
        session.reset();
        session = std::make_unique<Session>(setup, line, effects, plain_screen());
        ASSERT_TRUE(session->load_module("QUENLOW", {}, {QUENLOW_BINARY_DIR}).ok());
        session->move_to_menu("FILES");
        session->carrier_lost("test");
        // Written once, when the handlers are done, with their record.
        const bool lowered = std::string(test.expire) == "Yes";
        ASSERT_EQ(effects.finished.size(), 1u);
        ASSERT_EQ(effects.finished[0].has_value(), lowered) << "the level was written back before the handlers ended";
        if (lowered) {
            EXPECT_EQ(effects.finished[0]->level, 5);
        }
        EXPECT_EQ(effects.stored.size(), lowered ? 1u : 0u);
        EXPECT_EQ(session->user().level, test.level_after);
        ASSERT_EQ(effects.posts.size(), 1u);
        EXPECT_EQ(effects.posts[0].second.lines.front(), test.message);
        ASSERT_FALSE(effects.lines.empty());
        EXPECT_EQ(effects.lines.back(), test.line);
    }
    std::filesystem::remove_all(directory);
}

// The record changes in the user base after the module has started (a rename, a new expiry
// level and city), or the user is removed: the module acts on the record as it is at the drop,
// and the write-back goes from that record to what the module made of it.
TEST_F(module_session, quenlow_acts_on_the_record_as_the_user_base_holds_it_at_the_drop) {
    const test_support::TemporaryDirectory scratch("quenlow-session");
    const std::string directory = scratch.path() + "/";
    std::ofstream(directory + "QUENLOW.INI")
        << "MsgFile_1 = " << directory << "E.MSG\nLangDesc_1 = English\nMsgArea = 1\n"
        << "MsgFrom = Sam Sysop\nMsgSubject = Dropped\nExpire = Yes\n";
    std::ofstream(directory + "E.MSG") << "Dear ~F of ~C, level ~L\n";
    SessionSetup setup = caller_setup();
    setup.system_directory = directory;
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed while on line" : "edited while on line");
        effects = RecordingEffects();
        session.reset();
        session = std::make_unique<Session>(setup, line, effects, plain_screen());
        ASSERT_TRUE(session->load_module("QUENLOW", {}, {QUENLOW_BINARY_DIR}).ok());
        EXPECT_EQ(effects.reloads, 1);
        session->move_to_menu("FILES");
        UserFields edited = setup.user;
        edited.name = "Jan Sailor";
        edited.city = "Haarlem";
        edited.expiry_level = 2;
        effects.base = edited;
        effects.removed = removed;
        session->carrier_lost("test");
        EXPECT_EQ(effects.reloads, 2);
        const UserFields &seen = removed ? setup.user : edited;
        ASSERT_EQ(effects.stored.size(), 1u);
        EXPECT_EQ(effects.stored_before[0], seen);
        UserFields lowered = seen;
        lowered.level = seen.expiry_level;
        EXPECT_EQ(effects.stored[0], lowered);
        ASSERT_EQ(effects.posts.size(), 1u);
        EXPECT_EQ(effects.posts[0].second.to, seen.name);
        EXPECT_EQ(effects.posts[0].second.lines.front(),
                  removed ? "Dear John of , level 5\n" : "Dear Jan of Haarlem, level 2\n");
    }
}

// The module calls the services through its table, as a module built without exceptions
// would: whatever the session throws must come back as a logged failure and the service's
// failure value, never as an exception through the module's frames (the services are
// noexcept, so one escaping would end the test program).
TEST_F(module_session, a_service_that_throws_logs_its_failure_and_returns_its_failure_value) {
    load("RECORDA");
    void *handle = dlopen((test_modules + "/RECORDA.PEX").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto *header = static_cast<PexHeader *>(dlsym(handle, "pex_header"));
    dlclose(handle);
    ASSERT_NE(header, nullptr);
    effects.lines.clear();

    line.reads_fail = true;
    EXPECT_EQ(PEX_SERVICE_ENTRY(*header, WAIT_KEY)("yn"), '\0');
    effects.posts_fail = true;
    PEX_SERVICE_ENTRY(*header, MSG_BEGIN)("Hello\n");
    PEX_SERVICE_ENTRY(*header, POST_MESSAGE)("Sam Sysop", "John Caller", "Subject", 1, 1);
    EXPECT_EQ(effects.lines, (std::vector<std::string>{
                                 "HostWaitKey failed: the terminal went away",
                                 "HostPostMessage failed: std::bad_alloc",
                             }));
    EXPECT_TRUE(effects.posts.empty());

    // When even the log fails there is nowhere to report it, but the call still returns.
    effects.logs_fail = true;
    PEX_SERVICE_ENTRY(*header, LOG)(0, "%s", "lost");
    PEX_SERVICE_ENTRY(*header, POST_MESSAGE)("Sam Sysop", "John Caller", "Subject", 1, 1);
    effects.logs_fail = false;
    EXPECT_EQ(effects.lines.size(), 2u);

    // The session goes on: the services work again once the fault is gone.
    line.reads_fail = false;
    line.typed = {'x', 'n'};
    EXPECT_EQ(PEX_SERVICE_ENTRY(*header, WAIT_KEY)("yn"), 'n');
    EXPECT_TRUE(session->running());
}

} // namespace
} // namespace pexhost

namespace pexhost {
namespace {

std::string format_for_test(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = format_bounded(format, arguments);
    va_end(arguments);
    return text;
}

// A dry run shows a post whole; a reply also names the message it answers, and a message
// that answers none shows as it always did.
TEST(dry_run_effects, a_reply_names_the_message_it_answers) {
    pexhost::HostConfig config;
    config.areas.push_back({1, "Sysop", "msgbase/sysop"});
    const struct {
        uint32_t reply_to;
        const char *shown; // the line after "private:", or the first text line
    } cases[] = {{0, "[dry run]   | Text\n"}, {7, "[dry run]   replies: to message 7\n[dry run]   | Text\n"}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.reply_to);
        std::ostringstream out;
        pexhost::DryRunEffects effects(config, 1, out);
        pexhost::NewMessage message{"Sam Sysop", "John Caller", "Re: Appeal", {"Text\n"}, false, 0};
        message.reply_to = test.reply_to;
        effects.post(1, message);
        EXPECT_NE(out.str().find(std::string("[dry run]   private: no\n") + test.shown), std::string::npos) << out.str();
    }
}

TEST(format_bounded, formats_printf_style_and_cuts_at_its_bound) {
    EXPECT_EQ(format_for_test("%s has %u calls, %ld bps", "John", 3u, -1L), "John has 3 calls, -1 bps");
    const std::string huge(100000, 'x');
    const std::string cut = format_for_test("<%s>", huge.c_str());
    EXPECT_EQ(cut.size(), 8191u);
    EXPECT_EQ(cut.substr(0, 3), "<xx");
    EXPECT_EQ(format_for_test(nullptr), "");
}

} // namespace
} // namespace pexhost
