// A drop's one write of the user base, on a real base file: the read of the drop's reload is
// held through the carrier handlers and becomes the write of what they did, unless another
// connection wrote meanwhile or holds the write lock, when the writes go as a transaction of
// their own that waits for the lock and keeps what the other wrote. Driven with QUENLOW.PEX,
// which lowers the caller's level on a drop.
#include "pexhost/refusals/RefusalHistory.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"
#include "tests/session/WatchedEffects.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace pexhost {
namespace {

using test_support::ChildProcess;

class SilentLine : public CallerLine {
public:
    void send(std::string_view bytes) override { (void)bytes; }
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    bool closing_normally() const override { return false; }
};

const char *const call_day = "2026-12-26";

int run(sqlite3 *database, const char *sql) { return sqlite3_exec(database, sql, nullptr, nullptr, nullptr); }

// A system directory with QUENLOW's settings; start() adds one caller, John Caller at level 20
// (5 when his level expires), and begins his session with QUENLOW.PEX loaded, in menu FILES.
// The user base is opened only then, so that a test may fork a second process first.
struct DropSystem {
    test_support::TemporaryDirectory scratch{"drop-write"};
    std::string directory = scratch.path() + "/";
    std::string user_base = scratch.file("users.db");
    HostConfig config;
    std::unique_ptr<UserStore> store;
    UserFields caller;
    std::ostringstream errors;
    std::optional<WatchedEffects> effects;
    SilentLine line;
    std::optional<Session> session;

    explicit DropSystem(const std::string &expire = "Yes") {
        scratch.write("E.MSG", "Dear ~F, level ~L\n");
        scratch.write("QUENLOW.INI", "MsgFile_1 = " + directory + "E.MSG\nLangDesc_1 = English\nMsgArea = 1\n" +
                                         "MsgFrom = Sam Sysop\nMsgSubject = Dropped\nExpire = " + expire + "\n");
        config.system_name = "Test BBS";
        config.sysop_name = "Sam Sysop";
        caller.name = "John Caller";
        caller.language = "English";
        caller.city = "Rotterdam";
        caller.level = 20;
        caller.expiry_level = 5;
    }
    // The session, with the call's last write (its time on line) when with_call_write;
    // false when the caller or the module could not be set up.
    bool start(bool load_module = true, bool with_call_write = true) {
        if (!UserStore::open(user_base, store).ok() || !store->add(caller).ok())
            return false;
        effects.emplace(directory, config, *store, 1, errors);
        SessionSetup setup;
        setup.system_directory = directory;
        setup.config = config;
        setup.user = caller;
        ScreenOptions screen;
        screen.color = false;
        session.emplace(setup, line, *effects, ScreenRenderer(screen));
        if (load_module && !session->load_module("QUENLOW", {}, {QUENLOW_BINARY_DIR}).ok())
            return false;
        session->move_to_menu("FILES");
        if (with_call_write)
            // A caller removed meanwhile has no time to keep: the failure is the call's to log.
            session->set_end_of_call_write(
                [this] { (void)CallRecords(*store).add_time(caller.number, call_day, 60, 60); });
        return true;
    }
    std::optional<UserFields> stored() const {
        std::optional<UserFields> user;
        EXPECT_TRUE(store->read(caller.number, user).ok());
        return user;
    }
    int64_t seconds_on_line() const {
        CallRecord record;
        EXPECT_TRUE(CallRecords(*store).read(caller.number, record).ok());
        return record.last_call_day == call_day ? record.seconds_on_day : 0;
    }
    std::size_t punishments() const {
        std::vector<RefusalEvent> events;
        EXPECT_TRUE(RefusalHistory(*store).of(caller.name, events).ok());
        return events.size();
    }
    std::string log() const { return scratch.read("PEXHOST.LOG"); }
    sqlite3 *connection() const { return store->connection().handle(); }
    bool in_transaction() const { return sqlite3_get_autocommit(connection()) == 0; }
    // Whether the session's connection may begin a write now, as a later session's would.
    bool may_write() const { return run(connection(), "BEGIN IMMEDIATE; ROLLBACK") == SQLITE_OK; }
};

TEST(drop_write, the_reload_is_held_through_the_handlers_and_becomes_their_write) {
    DropSystem system;
    ASSERT_TRUE(system.start());
    bool held = false;
    system.effects->at_finish = [&] { held = system.in_transaction(); };
    system.session->carrier_lost("test");
    EXPECT_TRUE(held) << "the reload's read was not held until the handlers' writes";
    EXPECT_FALSE(system.in_transaction());
    EXPECT_EQ(system.stored()->level, 5);
    EXPECT_EQ(system.seconds_on_line(), 60);
    EXPECT_EQ(system.punishments(), 1u);
    EXPECT_NE(system.log().find("John Caller: carrier lost in FILES (test); level 20 -> 5"), std::string::npos)
        << system.log();
    EXPECT_EQ(system.errors.str(), "");
}

// However a drop goes, the read it held is over when it returns: a transaction left open
// would make every later BEGIN of the session's connection fail.
TEST(drop_write, every_way_through_a_drop_ends_the_held_read) {
    const struct {
        const char *name;
        const char *expire;
        bool load_module, with_call_write;
        std::function<void(DropSystem &)> drop;
        uint16_t level;
    } cases[] = {
        {"a carrier handler that lowers the level", "Yes", true, true,
         [](DropSystem &system) { system.session->carrier_lost("test"); }, 5},
        {"no carrier handler installed", "Yes", false, true,
         [](DropSystem &system) { system.session->carrier_lost("test"); }, 20},
        {"a module that changes nothing, with the call's last write", "No", true, true,
         [](DropSystem &system) { system.session->carrier_lost("test"); }, 20},
        {"a module that changes nothing, without the call's last write", "No", true, false,
         [](DropSystem &system) { system.session->carrier_lost("test"); }, 20},
        {"the sysop's Alt-H, which the module takes and hangs up on", "Yes", true, true,
         [](DropSystem &system) { system.session->sysop_key(PEX_KEY_ALT_H); }, 20},
        {"the sysop's Alt-H with no module to take it", "Yes", false, true,
         [](DropSystem &system) { system.session->sysop_key(PEX_KEY_ALT_H); }, 20},
        {"the caller removed before the drop", "Yes", true, true,
         [](DropSystem &system) {
             std::unique_ptr<UserStore> sysop;
             ASSERT_TRUE(UserStore::open(system.user_base, sysop).ok());
             ASSERT_TRUE(sysop->remove("John Caller").ok());
             system.session->carrier_lost("test");
         },
         0},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        DropSystem system(test.expire);
        ASSERT_TRUE(system.start(test.load_module, test.with_call_write));
        test.drop(system);
        EXPECT_FALSE(system.session->running());
        EXPECT_FALSE(system.in_transaction());
        EXPECT_TRUE(system.may_write()) << sqlite3_errmsg(system.connection());
        const std::optional<UserFields> after = system.stored();
        EXPECT_EQ(after ? after->level : 0, test.level);
        if (!after) {
            EXPECT_NE(system.log().find("the record of John Caller was not written back: the user was removed"),
                      std::string::npos)
                << system.log();
        }
    }
}

// Another connection writes between the reload and the handlers' writes: the held read cannot
// become the write, and the writes go as a drop's did without it, keeping both changes (or
// writing the module's level over the other's, and saying so).
TEST(drop_write, a_write_elsewhere_during_the_handlers_is_kept_as_without_the_held_read) {
    const struct {
        const char *name;
        std::function<void(DropSystem &)> write;
        const char *city;
        const char *logged; // nullptr: no field was changed on both sides
    } cases[] = {
        {"the sysop's edit on a second connection",
         [](DropSystem &system) {
             std::unique_ptr<UserStore> sysop;
             ASSERT_TRUE(UserStore::open(system.user_base, sysop).ok());
             ASSERT_TRUE(sysop->set_field("John Caller", "city", "Haarlem").ok());
         },
         "Haarlem", nullptr},
        {"a direct sqlite3 write of the level",
         [](DropSystem &system) {
             sqlite3 *other = nullptr;
             ASSERT_EQ(sqlite3_open(system.user_base.c_str(), &other), SQLITE_OK);
             EXPECT_EQ(run(other, "UPDATE users SET level = 30 WHERE name = 'John Caller'"), SQLITE_OK);
             sqlite3_close(other);
         },
         "Rotterdam",
         "the record of John Caller: level was changed to 30 elsewhere while a module changed it from 20 to 5; "
         "the module's 5 is written"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        DropSystem system;
        ASSERT_TRUE(system.start());
        system.effects->at_finish = [&] { test.write(system); };
        system.session->carrier_lost("test");
        EXPECT_FALSE(system.in_transaction());
        const std::optional<UserFields> after = system.stored();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->level, 5);
        EXPECT_EQ(after->city, test.city);
        EXPECT_EQ(system.seconds_on_line(), 60);
        EXPECT_EQ(system.punishments(), 1u);
        if (test.logged != nullptr)
            EXPECT_NE(system.log().find(test.logged), std::string::npos) << system.log();
        else
            EXPECT_EQ(system.log().find("elsewhere"), std::string::npos) << system.log();
        EXPECT_EQ(system.errors.str(), "");
    }
}

// The session's busy handler stood in for by one that lets the holder go the first time it is
// called and waits for the holder's end, so that the test waits on that event, not on a time.
struct Release {
    ChildProcess *holder = nullptr;
    int calls = 0;
    ChildProcess::End end;
};

int release_holder(void *context, int attempt) {
    (void)attempt;
    Release &release = *static_cast<Release *>(context);
    if (++release.calls > 1)
        return 0; // the lock is still held after the holder's end: give up, and the test fails
    release.holder->kill(SIGUSR1);
    release.end = release.holder->wait();
    return 1;
}

// Another process holds the write lock (having changed the caller's city) when the handlers'
// writes come: they wait for it in the busy handler as a transaction of their own does, and
// the holder's change stays beside the module's.
TEST(drop_write, a_write_lock_held_elsewhere_at_the_writes_is_waited_for) {
    DropSystem system;
    // Forked before the test opens the user base, so that the child shares none of its state.
    ChildProcess holder([&](const ChildProcess::Reporter &report) {
        sigset_t release;
        sigemptyset(&release);
        sigaddset(&release, SIGUSR1);
        int signal = 0;
        if (sigprocmask(SIG_BLOCK, &release, nullptr) != 0 || !report.report('s') || sigwait(&release, &signal) != 0)
            return 1;
        sqlite3 *database = nullptr;
        if (sqlite3_open(system.user_base.c_str(), &database) != SQLITE_OK ||
            run(database, "BEGIN IMMEDIATE") != SQLITE_OK ||
            run(database, "UPDATE users SET city = 'Haarlem' WHERE name = 'John Caller'") != SQLITE_OK ||
            !report.report('h') || sigwait(&release, &signal) != 0 || run(database, "COMMIT") != SQLITE_OK)
            return 2;
        sqlite3_close(database);
        return 0;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.next_report(), 's');
    ASSERT_TRUE(system.start());
    Release release;
    release.holder = &holder;
    system.effects->at_finish = [&] {
        holder.kill(SIGUSR1);
        ASSERT_EQ(holder.next_report(), 'h') << "the holder could not take the write lock";
        sqlite3_busy_handler(system.connection(), release_holder, &release);
    };
    system.session->carrier_lost("test");
    EXPECT_EQ(release.calls, 1) << "the writes did not wait for the lock";
    EXPECT_TRUE(release.end.exited(0));
    EXPECT_FALSE(system.in_transaction());
    const std::optional<UserFields> after = system.stored();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->level, 5);
    EXPECT_EQ(after->city, "Haarlem");
    EXPECT_EQ(system.seconds_on_line(), 60);
    EXPECT_EQ(system.punishments(), 1u);
    EXPECT_EQ(system.errors.str(), "");
}

} // namespace
} // namespace pexhost
