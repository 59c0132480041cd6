// Whole local calls in the test's own process: the script from a string, the screen and the
// errors into strings, the real QUENLOW.PEX on a scratch copy of the demo system. What the
// module did is read back from the system directory's own files.
#include "pexhost/jam/BaseReader.h"
#include "pexhost/local/LocalSession.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"
#include "tests/support/SystemDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace pexhost {
namespace {

namespace fs = std::filesystem;

const std::string caller = "John Caller";

// A fresh demo system with the caller in its user base, and calls on it.
struct LocalSystem {
    LocalSystem() { system.add_user(caller, 20, 5); }

    // Runs the call with the script as its input; out and err hold what it wrote.
    int call(const std::string &script, bool dry_run = false) {
        LocalSessionOptions options;
        options.system_directory = system.root().string() + "/";
        options.user = caller;
        options.dry_run = dry_run;
        options.color = "never";
        options.module_directories = {QUENLOW_BINARY_DIR};
        std::istringstream input(script);
        out.str({});
        err.str({});
        return run_local_session(options, input, out, err);
    }

    bool refused() const { return faults::read_file(system.file("TRASHCAN.CTL")).find(caller) != std::string::npos; }
    bool logged_drop() const {
        return faults::read_file(system.file("PEXHOST.LOG")).find(caller + " Dropped Carrier in FILES!") !=
               std::string::npos;
    }

    faults::SystemDirectory system;
    std::ostringstream out;
    std::ostringstream err;
};

TEST(local_call, the_script_decides_what_the_module_does) {
    struct Case {
        const char *name;
        const char *script;
        bool dry_run;
        bool punished;         // the drop's log line, the name refused, the level lowered
        const char *on_screen; // a piece of what the caller's screen (or the dry run) showed
    } cases[] = {
        {"drop in FILES", "menu FILES\ndrop\n", false, true, "There are no file areas open yet."},
        {"drop where it is allowed", "menu GOODBYE\ndrop\n", false, false, "Leave Harbour Light?"},
        {"logoff in FILES", "menu FILES\nlogoff\n", false, false, "There are no file areas open yet."},
        {"the end of the script in FILES", "menu FILES\n", false, false, "[M] Main menu"},
        {"drop in FILES, dry run", "menu FILES\ndrop\n", true, false, "[dry run] TRASHCAN.CTL would get:"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        LocalSystem fresh;
        const fs::path before = fs::current_path();
        EXPECT_EQ(fresh.call(test.script, test.dry_run), 0) << fresh.err.str();
        EXPECT_EQ(fs::current_path(), before); // the call gave its working directory back
        EXPECT_NE(fresh.out.str().find(test.on_screen), std::string::npos) << fresh.out.str();
        EXPECT_EQ(fresh.logged_drop(), test.punished);
        EXPECT_EQ(fresh.refused(), test.punished);
        EXPECT_EQ(fresh.system.level(caller), test.punished ? 5 : 20);
    }
}

TEST(local_call, a_punished_caller_is_refused_on_the_next_call) {
    LocalSystem local;
    ASSERT_EQ(local.call("menu FILES\ndrop\n"), 0) << local.err.str();
    EXPECT_EQ(local.call("logoff\n"), 3);
    EXPECT_NE(local.err.str().find("is on the list of refused names"), std::string::npos) << local.err.str();
}

TEST(local_call, the_call_is_counted_and_an_expiry_date_applied_but_not_in_a_dry_run) {
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "dry run" : "a call");
        LocalSystem local;
        const auto record = [&] {
            std::unique_ptr<UserStore> store;
            CallRecord calls;
            EXPECT_TRUE(UserStore::open(local.system.file("users.db").string(), store).ok());
            EXPECT_TRUE(CallRecords(*store).read(1, calls).ok());
            return calls;
        };
        {
            std::unique_ptr<UserStore> store;
            ASSERT_TRUE(UserStore::open(local.system.file("users.db").string(), store).ok());
            ASSERT_TRUE(store->set_field(caller, "expires", "2000-01-01").ok());
        }
        ASSERT_EQ(local.call("menu FILES\nlogoff\n", dry_run), 0) << local.err.str();
        const bool told = local.out.str().find("Your access ran out on 2000-01-01: your level is now 5.") !=
                          std::string::npos;
        EXPECT_EQ(told, !dry_run) << local.out.str();
        EXPECT_EQ(local.system.level(caller), dry_run ? 20 : 5);
        EXPECT_EQ(record().expires, dry_run ? "2000-01-01" : "");
        EXPECT_EQ(record().calls, dry_run ? 0 : 1);
        EXPECT_EQ(record().last_call_day.empty(), dry_run);
    }
}

// A local caller writes the way a telnet one does; a dry run prints the message and keeps
// nothing, not even the draft of a drop.
TEST(local_call, a_caller_writes_from_the_script_and_a_dry_run_keeps_nothing) {
    const std::string script = "menu MESSAGES\npost 1\ntype \\r\ntype Appeal\\r\ntype y\n"
                               "type Hello Sam\\r/S\\r\ntype x\n";
    LocalSystem local;
    ASSERT_EQ(local.call(script), 0) << local.err.str();
    EXPECT_NE(local.out.str().find("Your message is posted in Local sysop mail as number 1."), std::string::npos)
        << local.out.str();
    BaseReader base(local.system.file("msgbase/sysop").string());
    StoredMessage message;
    ASSERT_TRUE(base.read(1, message).ok());
    EXPECT_EQ(message.from, caller);
    EXPECT_EQ(message.to, "Sam Sysop");
    EXPECT_EQ(message.text, "Hello Sam\r");

    LocalSystem dry;
    ASSERT_EQ(dry.call(script + "post 1\ntype \\r\ntype Again\\r\ntype y\ntype Cut off\ndrop\n", true), 0)
        << dry.err.str();
    EXPECT_NE(dry.out.str().find("[dry run]   | Hello Sam"), std::string::npos) << dry.out.str();
    EXPECT_FALSE(fs::exists(dry.system.file("msgbase/sysop.jhr")));
    EXPECT_FALSE(fs::exists(dry.system.file("DRAFTS")));
}

TEST(local_call, a_bad_script_changes_nothing) {
    LocalSystem local;
    EXPECT_EQ(local.call("menu FILES\nfly away\ndrop\n"), 2);
    EXPECT_NE(local.err.str().find("standard input: line 2:"), std::string::npos) << local.err.str();
    EXPECT_FALSE(local.refused());
    EXPECT_EQ(local.system.level(caller), 20);
}

} // namespace
} // namespace pexhost
