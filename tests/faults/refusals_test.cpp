// Refusals with real processes: a drop's punishment recorded by the session that gave it,
// thousands of drops on several nodes while refusals are added and lifted in a loop (no
// appended name lost, no lifted one back), and a lift on a full disk that changes nothing.
#include "tests/support/ChildProcess.h"
#include "tests/support/SystemDirectory.h"

#include "pexhost/refusals/Refusals.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace faults;

namespace {

// Opens its own store on users.db after the sessions have ended and reads the events they left
// there. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
// If the store does not open, the result is empty, so a caller that expects events fails too.
std::vector<pexhost::RefusalEvent> history(const SystemDirectory &system, const std::string &name = {}) {
    std::unique_ptr<pexhost::UserStore> users;
    std::vector<pexhost::RefusalEvent> events;
    EXPECT_TRUE(pexhost::UserStore::open(system.file("users.db").string(), users));
    if (users) {
        EXPECT_TRUE(pexhost::RefusalHistory(*users).of(name, events));
    }
    return events;
}

TEST(refusal_history, a_drop_records_its_punishment_and_a_drop_in_an_allowed_menu_none) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5);
    system.add_user("Anna de Vries", 30, 5);
    // FILES is the menu where a drop is punished, GOODBYE the one where it is allowed. Both
    // sessions must themselves end with status 0.
    const ProgramRun john = system.session("John Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(john.status, 0) << john.err;
    const ProgramRun anna = system.session("Anna de Vries", "menu GOODBYE\ndrop\n");
    ASSERT_EQ(anna.status, 0) << anna.err;

    const auto events = history(system);
    // One event for two drops shows that Anna's left none. ASSERT stops the test here because the
    // next line indexes the vector.
    ASSERT_EQ(events.size(), 1u);
    const pexhost::RefusalEvent &event = events[0];
    EXPECT_EQ(event.kind, pexhost::RefusalKind::punished);
    EXPECT_EQ(event.name, "John Caller");
    EXPECT_NE(event.user_number, 0u);
    // Comparing with a filled optional makes a missing value fail the check, where dereferencing
    // an empty one would be undefined.
    EXPECT_EQ(event.node, std::optional<int>(1));
    EXPECT_EQ(event.menu, "FILES");
    EXPECT_EQ(event.level_before, std::optional<uint16_t>(20));
    EXPECT_EQ(event.level_after, std::optional<uint16_t>(5));
    EXPECT_EQ(event.expiry_level, std::optional<uint16_t>(5));
    EXPECT_EQ(event.list_lines, 1);
    EXPECT_EQ(event.message_area, std::optional<int>(1));
    EXPECT_EQ(event.message_number, std::optional<uint32_t>(1));

    const ProgramRun listed = run_pexhost({"refusals", "--sysdir", system.root().string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The line is matched in two pieces, this one and the next, so the text between them is left
    // unchecked.
    EXPECT_NE(listed.out.find("1: John Caller - 20"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" punished on node 1 in FILES, 1 line added, level 20 -> 5, message 1 in area 1\n"),
              std::string::npos)
        << listed.out;
    const ProgramRun shown = run_pexhost({"user", "show", "John Caller", "--sysdir", system.root().string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("refusals:\n  20"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" punished on node 1 in FILES, 1 line added, level 20 -> 5"), std::string::npos)
        << shown.out;
}

// Drops on four nodes at once, each a session of its own caller, while two sysops add and
// lift refusals of other names in a loop. Every dropped name is on the list once, with its
// punishment recorded; every lifted name is gone the moment its lift returns, and stays gone.
TEST(refusal_lift, no_name_appended_during_lifts_is_lost_and_no_lifted_name_comes_back) {
    constexpr int nodes = 4, drops_per_node = 500, sysops = 2;
    SystemDirectory system;
    {
        // The store lives only in this block, so it is closed before the first session process
        // opens the same file.
        std::unique_ptr<pexhost::UserStore> users;
        ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db").string(), users));
        for (int node = 1; node <= nodes; ++node)
            for (int drop = 1; drop <= drops_per_node; ++drop) {
                pexhost::UserFields user;
                // Node and drop number make each name unique, from Caller 1-1 to Caller 4-500.
                // Each of the 2000 users drops exactly once, which is why one line per name is
                // expected later.
                user.name = "Caller " + std::to_string(node) + "-" + std::to_string(drop);
                user.language = "English";
                user.level = 20;
                user.expiry_level = 5;
                ASSERT_TRUE(users->add(user));
            }
    }
    const std::string root = system.root().string();
    // Set to the full count before any thread starts. Were it counted up by the node threads, a
    // sysop thread that started first would see 0 and leave its loop at once.
    std::atomic<int> nodes_running{nodes};
    // One vector per thread, so no lock is needed: slots 0 to 3 belong to the nodes, 4 and 5 to
    // the sysops. They are read only after the join.
    std::vector<std::string> failures[nodes + sysops];
    std::vector<std::thread> threads;
    // The thread takes node by value because the loop goes on changing it. What it takes by
    // reference outlives the threads, which are joined in this function.
    for (int node = 1; node <= nodes; ++node)
        threads.emplace_back([&, node] {
            for (int drop = 1; drop <= drops_per_node; ++drop) {
                const std::string name = "Caller " + std::to_string(node) + "-" + std::to_string(drop);
                const ProgramRun run = run_pexhost({"session", "--sysdir", root, "--user", name, "--node",
                                                    std::to_string(node), "--menu", "FILES", "--color", "never"},
                                                   "drop\n");
                // Output on stderr counts as a failure even when the status is 0.
                if (run.status != 0 || !run.err.empty())
                    failures[node - 1].push_back(name + ": " + std::to_string(run.status) + " " + run.err);
            }
            // Reached after failed drops as well, since those are only noted. The sysop loops end
            // when this gets to 0, so a node thread that skipped it would keep them running
            // forever.
            --nodes_running;
        });
    std::atomic<int> lifts{0};
    for (int sysop = 0; sysop < sysops; ++sysop)
        threads.emplace_back([&, sysop] {
            auto &failed = failures[nodes + sysop];
            // Each round uses a new name, also after a failed one, because continue still runs
            // ++round. A name found on the list can therefore not stem from an earlier round.
            for (int round = 0; nodes_running > 0; ++round) {
                const std::string name = "Victim " + std::to_string(sysop) + "-" + std::to_string(round);
                const ProgramRun added = run_pexhost({"refusals", "add", name, "--sysdir", root});
                const ProgramRun lifted = run_pexhost({"refusals", "lift", name, "--sysdir", root});
                if (added.status != 0 || lifted.status != 0) {
                    failed.push_back(name + ": " + added.err + lifted.err);
                    continue;
                }
                // Counts just the rounds in which both the add and the lift succeeded, for the
                // overlap check after the join.
                ++lifts;
                const std::string list = read_file(system.file("TRASHCAN.CTL"));
                // The line end is part of the search so that Victim 0-1 is not found inside Victim
                // 0-10.
                if (list.find(name + "\n") != std::string::npos)
                    failed.push_back(name + " is on the list after its lift returned");
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (const auto &failed : failures)
        for (const auto &failure : failed)
            ADD_FAILURE() << failure;
    // Guards against an empty pass: if the sysops had hardly run beside the drops, the checks
    // below would show nothing about the two colliding.
    EXPECT_GT(lifts.load(), 20) << "the lifts did not overlap the drops";

    std::map<std::string, int> lines;
    for (const auto &line : file_lines(system.file("TRASHCAN.CTL")))
        ++lines[line];
    int dropped = 0;
    for (int node = 1; node <= nodes; ++node)
        for (int drop = 1; drop <= drops_per_node; ++drop) {
            const std::string name = "Caller " + std::to_string(node) + "-" + std::to_string(drop);
            // Indexing the map adds a missing name with count 0, so a lost name shows as 0 and one
            // written twice as 2. Both fail the check for 1.
            dropped += lines[name] == 1;
            EXPECT_EQ(lines[name], 1) << name;
        }
    EXPECT_EQ(dropped, nodes * drops_per_node);
    // rfind with position 0 tests the start of the line only. Entries added by the lookups above
    // do no harm here, as they all begin with Caller.
    for (const auto &[line, count] : lines)
        EXPECT_EQ(line.rfind("Victim ", 0), std::string::npos) << line << " came back";
    int recorded = 0;
    // The comparison yields 0 or 1, so this counts punishments that added exactly one line. The
    // adds and lifts of the sysops are in the same history and are passed over by the kind.
    for (const auto &event : history(system))
        recorded += event.kind == pexhost::RefusalKind::punished && event.list_lines == 1;
    EXPECT_EQ(recorded, nodes * drops_per_node);
}

// A list of 10 MB: lifted on a disk that fills before the new list is whole, nothing changes
// and the reason is said; with room, only the name's line goes.
TEST(refusal_lift, a_full_disk_fails_the_lift_with_the_reason_and_changes_nothing) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5);
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
    // John's line, written by his drop, stays first in the list. The substr check at the end of
    // the test depends on that.
    std::string list = read_file(system.file("TRASHCAN.CTL"));
    for (int line = 0; list.size() < 10 * 1024 * 1024; ++line)
        list += "Hand Written " + std::to_string(line) + "\r\n";
    // The length 9 is given because a plain literal would end at the NUL: four bytes, the NUL,
    // four bytes.
    list += std::string("Zero\0Byte", 9); // and no line end
    write_file(system.file("TRASHCAN.CTL"), list);

    // The last argument caps the size of a file the process may write. At 5 MB it lies about
    // half-way through the new list, so the write fails after it has begun.
    const ProgramRun full = run_pexhost({"refusals", "lift", "John Caller", "--sysdir", system.root().string()}, {},
                                        5 * 1024 * 1024);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    // A failed lift must leave all of its traces unchanged: the list byte for byte, the lowered
    // level, the single punishment in the history, and no half-written new list beside the old
    // one.
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), list);
    EXPECT_EQ(system.level("John Caller"), 5);
    EXPECT_EQ(history(system).size(), 1u);
    EXPECT_FALSE(fs::exists(system.file("TRASHCAN.CTL.new")));

    const ProgramRun lifted = run_pexhost({"refusals", "lift", "John Caller", "--sysdir", system.root().string()});
    ASSERT_EQ(lifted.status, 0) << lifted.err;
    EXPECT_NE(lifted.out.find("refusal of John Caller lifted (by the sysop): 1 line taken out of TRASHCAN.CTL, "
                              "level 5 -> 20"),
              std::string::npos)
        << lifted.out;
    // Cuts the 12 bytes of John's line off the front. The rest must match exactly, with its CR LF
    // ends, the NUL and the last line still without an end.
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), list.substr(std::string("John Caller\n").size()));
    EXPECT_EQ(system.level("John Caller"), 20);
    // The refusals command logs as node 0, unlike a session, which logs under its own node number.
    EXPECT_NE(read_file(system.file("PEXHOST.LOG")).find("node 0 refusal of John Caller lifted"), std::string::npos);
}

} // namespace

namespace {

// Moves every recorded event of the system's history the given number of days back.
void age_history(const SystemDirectory &system, int days) {
    sqlite3 *database = nullptr;
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(sqlite3_open(system.file("users.db").c_str(), &database), SQLITE_OK);
    // A day is 86400 seconds, so 31 days take 2678400 off each time. All events move by the same
    // amount, which keeps their order and the gaps between them.
    const std::string sql = "UPDATE refusals SET time = time - " + std::to_string(days * 86400);
    // EXPECT rather than ASSERT, so that the connection is closed below even when the update
    // fails.
    EXPECT_EQ(sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
    sqlite3_close(database);
}

// Refusals set to lapse after 30 days, doubled for each refusal of a name before: prune lifts
// the one whose time is up (its dry run only says so), and the next login of a name whose
// refusal lapsed lifts it and lets the caller in with the level back.
TEST(refusal_expiry, lapsed_refusals_are_lifted_by_prune_and_at_the_next_login) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5);
    system.add_user("Anna de Vries", 30, 5);
    // Written before the first refusal, so the add, the drops, the logins and the prune below all
    // run with these settings.
    write_file(system.file("pexhost.ini"),
               read_file(system.file("pexhost.ini")) + "\n[Refusals]\nLift = 30d\nIncrease = Double\n");
    const std::string root = system.root().string();
    // Anna was refused once before; her second refusal lasts 60 days.
    ASSERT_EQ(run_pexhost({"refusals", "add", "Anna de Vries", "--sysdir", root}).status, 0);
    // Lifting takes the name off the list but leaves the earlier refusal in the history, which is
    // what doubles the next one from 30 to 60 days.
    ASSERT_EQ(run_pexhost({"refusals", "lift", "Anna de Vries", "--sysdir", root}).status, 0);
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
    ASSERT_EQ(system.session("Anna de Vries", "menu FILES\ndrop\n").status, 0);
    EXPECT_EQ(system.session("John Caller", "logoff\n").status, 3) << "refused before his time is up";
    // 31 days lie between the two terms: past John's 30, short of Anna's 60.
    age_history(system, 31);

    const std::string list = read_file(system.file("TRASHCAN.CTL"));
    const ProgramRun dry = run_pexhost({"refusals", "prune", "--dry-run", "--sysdir", root});
    ASSERT_EQ(dry.status, 0) << dry.err;
    // Compared whole, so a line about Anna would fail it as well.
    EXPECT_EQ(dry.out, "would be lifted: refusal of John Caller lifted (lapsed): 1 line taken out of "
                       "TRASHCAN.CTL, level 5 -> 20\n");
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), list);
    const ProgramRun pruned = run_pexhost({"refusals", "prune", "--sysdir", root});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(file_lines(system.file("TRASHCAN.CTL")), std::vector<std::string>{"Anna de Vries"});
    EXPECT_EQ(system.level("John Caller"), 20);
    EXPECT_EQ(system.session("John Caller", "logoff\n").status, 0);

    // Status 3 is a refused login. Her refusal is 31 days old at this point.
    EXPECT_EQ(system.session("Anna de Vries", "logoff\n").status, 3) << "her refusal lasts 60 days";
    // Adds to the first shift: 31 and 30 make 61 days, past her 60. No prune runs after this, so
    // the login itself has to lift the refusal.
    age_history(system, 30);
    const ProgramRun anna = system.session("Anna de Vries", "logoff\n");
    EXPECT_EQ(anna.status, 0) << anna.err;
    EXPECT_EQ(system.level("Anna de Vries"), 30);
    const std::string log = read_file(system.file("PEXHOST.LOG"));
    // The node number tells who did the lifting: 0 for the prune command, 1 for the session Anna
    // logged in to.
    EXPECT_NE(log.find("node 0 refusal of John Caller lifted (lapsed)"), std::string::npos) << log;
    EXPECT_NE(log.find("node 1 refusal of Anna de Vries lifted (lapsed): 1 line taken out of TRASHCAN.CTL, "
                       "level 5 -> 30"),
              std::string::npos)
        << log;
}

} // namespace

namespace {

// A list with control bytes, a NUL, CR LF lines, a blank line and no last line end: listed
// with every byte a terminal could act on made visible, as JSON that parses, and lifted as the
// login check matches names; a name not on the list is an error that says so.
TEST(refusal_list, a_hostile_list_is_shown_harmlessly_and_lifted_as_the_login_check_matches) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5);
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
    // The length 46 carries the literal past its NUL: 14 bytes for the Esc line, 1 for the blank
    // one, 9 for Nul, 18 for JOHN and 4 for Last.
    const std::string hostile = std::string("Esc\x1b[2J Name\r\n\nNul\0Byte\n  JOHN   caller \r\nLast", 46);
    // Put after the line John's drop wrote, giving six lines: John Caller, Esc, blank, Nul, JOHN,
    // Last. The listing numbers them from 1, the JSON array from 0.
    write_file(system.file("TRASHCAN.CTL"), read_file(system.file("TRASHCAN.CTL")) + hostile);
    const std::string root = system.root().string();

    const ProgramRun listed = run_pexhost({"refusals", "--sysdir", root});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\0'), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("3: (a blank line: refuses nobody)"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("6: Last - not written by pexhost (by hand, or by another program) (no line end)"),
              std::string::npos)
        << listed.out;

    const ProgramRun json = run_pexhost({"refusals", "--json", "--sysdir", root});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json lines = nlohmann::json::parse(json.out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["recorded"]["menu"], "FILES");
    EXPECT_EQ(lines[0]["recorded"]["level_after"], 5);
    EXPECT_EQ(lines[1]["text"], "Esc\u2190[2J Name") << "ESC is shown as its code page 437 glyph";
    EXPECT_TRUE(lines[1]["recorded"].is_null());
    EXPECT_EQ(lines[2]["refuses"], false);
    // Matches John's name, yet the punishment belongs to the line the drop wrote and is not shown
    // for this one too.
    EXPECT_TRUE(lines[4]["recorded"].is_null()) << "the hand-written second line of John";

    const ProgramRun missing = run_pexhost({"refusals", "lift", "Nobody Here", "--sysdir", root});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pexhost refusals: Nobody Here is not on the list of refused names (TRASHCAN.CTL)\n");
    // Case, outer spaces and runs of spaces do not matter for the match, so this one request takes
    // out both John Caller and the JOHN line with its odd spacing.
    const ProgramRun lifted = run_pexhost({"refusals", "lift", " john caller ", "--sysdir", root});
    ASSERT_EQ(lifted.status, 0) << lifted.err;
    // The 46 bytes less the 18 of the JOHN line leave 28. The other lines keep their control bytes
    // and line ends as they were.
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), std::string("Esc\x1b[2J Name\r\n\nNul\0Byte\nLast", 28));
    EXPECT_EQ(system.level("John Caller"), 20);
    EXPECT_EQ(system.session("John Caller", "logoff\n").status, 0);
}

} // namespace

namespace {

// A lift killed after its record and before the list was rewritten: the next pexhost
// refusals completes it and logs that it did, and the caller is let in at the level given back.
TEST(refusal_lift, one_killed_half_way_is_completed_at_the_next_start_with_a_log_line) {
    SystemDirectory system;
    system.add_user("John Caller", 20, 5);
    ASSERT_EQ(system.session("John Caller", "menu FILES\ndrop\n").status, 0);
    // The body runs in a child process, so the SIGKILL ends that process and not the test. The
    // store is opened inside it, since an SQLite connection must not be carried across a fork.
    test_support::ChildProcess child([&](const auto &) {
        std::unique_ptr<pexhost::UserStore> users;
        if (!pexhost::UserStore::open(system.file("users.db").string(), users))
            return 3;
        pexhost::LiftRequest request;
        request.name = "John Caller";
        pexhost::LiftOutcome outcome;
        const pexhost::Status lifted = pexhost::lift_refusal(pexhost::RefusedNames(system.file("TRASHCAN.CTL").string()),
                                                             *users, request, outcome, [](pexhost::LiftStep step) {
                                                                 // SIGKILL cannot be caught, so no destructor or
                                                                 // cleanup runs and the files stay just as they were
                                                                 // at this step.
                                                                 if (step == pexhost::LiftStep::lift_recorded)
                                                                     raise(SIGKILL);
                                                             });
        return lifted ? 0 : 4;
    });
    const test_support::ChildProcess::End end = child.wait();
    // A signal proves the lift got as far as the kill. Otherwise the exit status printed tells why
    // not: 3 the store did not open, 4 the lift failed, 0 it finished without reaching that step.
    ASSERT_NE(end.signal, 0) << end.exit_status;
    // The state to recover from: the old list still in place with the new one written beside it.
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), "John Caller\n");
    EXPECT_TRUE(fs::exists(system.file("TRASHCAN.CTL.new")));

    const ProgramRun listed = run_pexhost({"refusals", "--sysdir", system.root().string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The list is printed after the lift was completed, so John is already gone from this first
    // output.
    EXPECT_EQ(listed.out, "TRASHCAN.CTL refuses nobody\n");
    EXPECT_EQ(read_file(system.file("TRASHCAN.CTL")), "");
    EXPECT_FALSE(fs::exists(system.file("TRASHCAN.CTL.new")));
    EXPECT_NE(read_file(system.file("PEXHOST.LOG"))
                  .find("node 0 the lift of John Caller was stopped half-way; completed: 1 line taken out of "
                        "TRASHCAN.CTL"),
              std::string::npos);
    EXPECT_EQ(system.level("John Caller"), 20);
    EXPECT_EQ(system.session("John Caller", "logoff\n").status, 0);
}

} // namespace
