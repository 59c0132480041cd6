// The sysop edits a telnet caller's record while the caller is on line, with `pexhost user`
// or with sqlite3, and then the caller's connection drops: the real pexhost serve and the
// real module act on the record as it is now, and every edit the module did not itself
// change holds. The same with one user on two nodes.
#include "tests/support/NodeTestSupport.h"
#include "tests/support/SysopEdits.h"

#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include <optional>
#include <string>
#include <vector>

namespace node_test {
namespace {

const std::string caller_name = "Sam Caller";
const std::string caller_password = "harbour42";

// The record by number, as the sqlite3 edits below name the user by number.
std::optional<pexhost::UserFields> stored(const SystemCopy &system, uint32_t number = 1) {
    std::unique_ptr<pexhost::UserStore> store;
    std::optional<pexhost::UserFields> user;
    if (!pexhost::UserStore::open(system.file("users.db"), store) || !store->read(number, user))
        return std::nullopt;
    return user;
}

// The record before the edits: no city; a rename names the caller this.
const std::string renamed_caller = "Sam Sailor";

// Logs in and walks to the file areas, where a drop is punished.
void go_to_files(Caller &caller) {
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("File areas"));
    ASSERT_TRUE(caller.expect("Your choice: "));
}

TEST(edit_while_on_line, a_telnet_caller_drops_and_every_edit_of_the_sysop_holds) {
    for (const test_support::SysopEdit &edit : test_support::sysop_edits(renamed_caller)) {
        SCOPED_TRACE(edit.what);
        const std::string name = edit.renamed ? renamed_caller : caller_name;
        const std::string city = edit.moved ? test_support::edited_city : "";
        SystemCopy system;
        system.add_user(caller_name, caller_password, 50, 5);
        Server server(system);
        ASSERT_TRUE(server.started()) << server.output();
        const auto dropped = [&] {
            return count_lines_containing(system.file("PEXHOST.LOG"), name + " Dropped Carrier in FILES!") == 1;
        };
        {
            Caller caller(server.port());
            go_to_files(caller);
            const test_support::ProgramRun made = make_sysop_edit(edit, pexhost_program(), system.path(), caller_name);
            ASSERT_EQ(made.status, 0) << made.out << made.err;
            caller.close_now();
        }
        // The module saw the record as it was at the drop: its name, its expiry level.
        ASSERT_TRUE(wait_until(dropped)) << read_text(system.file("PEXHOST.LOG"));
        // The node is free once its carrier handlers have all run: the module's refusal and
        // write-back are done then, whether or not they changed the level the edit left.
        ASSERT_TRUE(wait_until([&] {
            int status = 0;
            return run_pexhost({"nodes", "--sysdir", system.path()}, "", status).find("   1  free") != std::string::npos;
        }));
        const std::optional<pexhost::UserFields> after = stored(system);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->name, name);
        EXPECT_EQ(after->city, city);
        EXPECT_EQ(after->level, edit.level);
        EXPECT_EQ(after->expiry_level, edit.expiry_level);
        EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), name + "\n");
        EXPECT_EQ(count_lines_containing(system.file("PEXHOST.LOG"), "elsewhere"), 0);
    }
}

TEST(edit_while_on_line, one_user_on_two_nodes_keeps_the_edit_made_between_the_drops) {
    SystemCopy system;
    system.add_user(caller_name, caller_password, 50, 5);
    // A sysop who lets a user have two calls at once.
    std::ofstream(system.file("pexhost.ini"), std::ios::app) << "\n[Logins]\nNodesPerUser = 2\n";
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller first(server.port()), second(server.port());
    go_to_files(first);
    go_to_files(second);
    const auto drops = [&] {
        return count_lines_containing(system.file("PEXHOST.LOG"), "Sam Caller Dropped Carrier in FILES!");
    };

    first.close_now();
    ASSERT_TRUE(wait_until([&] { return drops() == 1 && stored(system).value_or(pexhost::UserFields{}).level == 5; }))
        << read_text(system.file("PEXHOST.LOG"));
    int status = -1;
    run_pexhost({"user", "set", "--sysdir", system.path(), caller_name, "city=Haarlem", "expire-level=2"}, "", status);
    ASSERT_EQ(status, 0);
    // The second node's module lowers the level from what the base holds now (5) to the new
    // expiry level, and leaves the city it did not touch.
    second.close_now();
    ASSERT_TRUE(wait_until([&] { return drops() == 2 && stored(system).value_or(pexhost::UserFields{}).level == 2; }))
        << read_text(system.file("PEXHOST.LOG")) << stored(system).value_or(pexhost::UserFields{}).level;
    EXPECT_EQ(stored(system).value_or(pexhost::UserFields{}).city, "Haarlem");
    EXPECT_EQ(stored(system).value_or(pexhost::UserFields{}).expiry_level, 2);
}

} // namespace
} // namespace node_test
