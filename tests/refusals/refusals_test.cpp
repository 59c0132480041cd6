// Refusals over real files: a lift takes out exactly the lines the login check matches and
// keeps every other byte, gives back the level only by its rules, fails without changing
// anything on a read-only list, and leaves the list and the history consistent when it is
// killed after any of its steps; a refusal by hand; and when refusals lapse.
#include "pexhost/refusals/Refusals.h"

#include "pexhost/refusals/RefusalList.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/users/UserStore.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace pexhost {
namespace {

using test_support::TemporaryDirectory;

// A user base and a list in a temporary directory.
struct Refusals {
    // Declared first because list and users take their paths from it. Members go in reverse order,
    // so the user store closes before the directory does.
    TemporaryDirectory directory{"quenlow-refusals"};
    RefusedNames list{directory.file("TRASHCAN.CTL")};
    // A pointer, so that open can fill it and the kill test can close the store before it forks
    // and open it again afterwards.
    std::unique_ptr<UserStore> users;

    // A constructor cannot use the ASSERT macros, which return from the function, so a failure to
    // open is thrown and ends the test.
    Refusals() {
        if (Status opened = UserStore::open(directory.file("users.db"), users); !opened)
            throw std::runtime_error(opened.message());
    }
    // The number is not set here: it is read back from the record after the store has added it.
    uint32_t add_user(const std::string &name, uint16_t level) {
        UserFields user;
        user.name = name;
        user.language = "English";
        user.level = level;
        user.expiry_level = 5;
        if (Status added = users->add(user); !added)
            throw std::runtime_error(added.message());
        return user.number;
    }
    // A name without a user gives 0 instead of reading an empty optional. The expectation on find
    // covers a failed read, not an absent user.
    uint16_t level(const std::string &name) {
        std::optional<UserFields> user;
        EXPECT_TRUE(users->find(name, user));
        return user ? user->level : 0;
    }
    // A punishment as a session records it: the name's line appended, the level lowered.
    void punish(const std::string &name, uint16_t before, uint16_t after, int64_t time = 1000) {
        // The whole file is written again with the name at its end, so the text before must be
        // empty or end in a line feed. After "Anna" without one, the name would run on into
        // "AnnaJohn Caller" and refuse nobody of that name.
        write(read() + name + "\n");
        std::optional<UserFields> user;
        ASSERT_TRUE(users->find(name, user));
        RefusalEvent event;
        event.time = time;
        event.node = 1;
        // A name that belongs to no user is recorded with number 0, the same value the test of
        // refusals by hand expects for "Nobody Known".
        event.user_number = user ? user->number : 0;
        event.name = name;
        event.menu = "FILES";
        event.level_before = before;
        event.level_after = after;
        // Has to agree with the one line written above: the count decides whether an event is a
        // refusal at all and how many lines of the list it explains.
        event.list_lines = 1;
        ASSERT_TRUE(RefusalHistory(*users).record(event));
        if (user) {
            // The stored level ends up equal to the event's level_after. A lift compares the two
            // to see whether somebody changed the level since, so a story that wants such a change
            // makes it after this call.
            ASSERT_TRUE(users->set_field(name, "level", std::to_string(after)));
        }
    }
    // A missing file reads as an empty list, so tests can compare the text without asking whether
    // the list was ever created.
    std::string read() const {
        return directory.read("TRASHCAN.CTL") == "<absent>" ? "" : directory.read("TRASHCAN.CTL");
    }
    void write(const std::string &bytes) const { directory.write("TRASHCAN.CTL", bytes); }
    // Without a name the events of everybody come back, oldest first; the tests rely on back()
    // being the latest.
    std::vector<RefusalEvent> history(const std::string &name = {}) {
        std::vector<RefusalEvent> events;
        EXPECT_TRUE(RefusalHistory(*users).of(name, events));
        return events;
    }
};

// The time is fixed and later than the 1000 that punish uses by default, so the history stays in
// order and no test depends on the clock.
LiftRequest lift_of(const std::string &name) {
    LiftRequest request;
    request.name = name;
    request.now = 2000;
    return request;
}

// No user is added here, so each case also shows that a name without a user record can be lifted.
TEST(refusal_lift, takes_out_the_lines_the_login_check_matches_and_keeps_every_other_byte) {
    const struct {
        const char *name;
        // The strings hold raw bytes. The case with a NUL gives its lengths, since a plain literal
        // would end at the NUL: 6 bytes for the first line and 12 for the name's line make 18.
        std::string list, lifted;
        std::string name_given;
        std::size_t removed;
    } cases[] = {
        {"the only line", "John Caller\n", "", "John Caller", 1},
        {"other case", "Anna\nJOHN CALLER\nSam\n", "Anna\nSam\n", "john caller", 1},
        {"blanks around and between", "Anna\n  John   Caller \t\nSam\n", "Anna\nSam\n", " John Caller ", 1},
        {"name typed with blanks", "John Caller\n", "", "john   CALLER", 1},
        {"duplicates", "John Caller\nAnna\nJohn Caller\njohn caller\n", "Anna\n", "John Caller", 3},
        {"hand-written lines kept", "; banned by hand\nJohn Caller\nAnna\xFFZed\n", "; banned by hand\nAnna\xFFZed\n",
         "John Caller", 1},
        {"last line without a line end lifted", "Anna\nJohn Caller", "Anna\n", "John Caller", 1},
        {"last line without a line end kept", "John Caller\nAnna", "Anna", "John Caller", 1},
        {"CR LF lines", "Anna\r\nJohn Caller\r\nSam\r\n", "Anna\r\nSam\r\n", "John Caller", 1},
        {"blank lines kept", "\n\nJohn Caller\n \n", "\n\n \n", "John Caller", 1},
        {"NUL bytes elsewhere", std::string("An\0na\nJohn Caller\n", 18), std::string("An\0na\n", 6), "John Caller", 1},
        {"a longer name stays", "John Caller Jr\nJohn Caller\n", "John Caller Jr\n", "John Caller", 1},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        Refusals refusals;
        refusals.write(test.list);
        LiftOutcome outcome;
        const Status lifted = lift_refusal(refusals.list, *refusals.users, lift_of(test.name_given), outcome);
        ASSERT_TRUE(lifted) << lifted.message();
        EXPECT_EQ(refusals.read(), test.lifted);
        EXPECT_EQ(outcome.lines, test.removed);
        // Starts as true, so a find that reports success without setting its result fails the
        // test.
        bool refused = true;
        ASSERT_TRUE(refusals.list.find(test.name_given, refused));
        EXPECT_FALSE(refused) << "the login check still refuses the name";
        // The lifted list is first written to a file with this suffix; none may stay behind once
        // it has taken the list's place.
        EXPECT_FALSE(std::filesystem::exists(refusals.list.path() + ".new"));
        // Asked with the name as typed, so "john   CALLER" has to find its event in spite of case
        // and blanks.
        const auto history = refusals.history(test.name_given);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].kind, RefusalKind::lifted);
        EXPECT_EQ(history[0].list_lines, static_cast<int>(test.removed));
        // A lift is recorded before the list is replaced and marked finished after it. An
        // unfinished one would be taken up again by complete_stopped_lifts.
        EXPECT_TRUE(history[0].finished);
    }
}

TEST(refusal_lift, a_name_not_on_the_list_is_an_error_that_changes_nothing) {
    for (const std::string list : {"", "Anna\nJohn Caller Jr\n", "\n\n"}) {
        SCOPED_TRACE(list);
        Refusals refusals;
        // For the empty text no file is written at all, so that case runs against a missing list,
        // and read() still gives "" for the comparison below.
        if (!list.empty())
            refusals.write(list);
        LiftOutcome outcome;
        const Status lifted = lift_refusal(refusals.list, *refusals.users, lift_of("John Caller"), outcome);
        ASSERT_FALSE(lifted);
        EXPECT_NE(lifted.message().find("John Caller is not on the list"), std::string::npos) << lifted.message();
        EXPECT_EQ(refusals.read(), list);
        // The failed lift must not leave an event either, since a later lift or lapse would read
        // it as a real one.
        EXPECT_TRUE(refusals.history().empty());
    }
}

TEST(refusal_lift, a_dry_run_says_what_would_change_and_changes_nothing) {
    Refusals refusals;
    refusals.add_user("John Caller", 20);
    refusals.punish("John Caller", 20, 5);
    LiftRequest request = lift_of("John Caller");
    request.dry_run = true;
    LiftOutcome outcome;
    ASSERT_TRUE(lift_refusal(refusals.list, *refusals.users, request, outcome));
    EXPECT_EQ(outcome.lines, 1u);
    // The outcome carries the level that a real lift would set, 20, while the store below still
    // says 5.
    EXPECT_EQ(outcome.level_after, std::optional<uint16_t>(20));
    EXPECT_EQ(refusals.read(), "John Caller\n");
    EXPECT_EQ(refusals.level("John Caller"), 5);
    // The one event is the punishment itself.
    EXPECT_EQ(refusals.history().size(), 1u);
}

TEST(refusal_lift, a_read_only_list_fails_with_the_reason_and_changes_nothing) {
    Refusals refusals;
    refusals.add_user("John Caller", 20);
    refusals.punish("John Caller", 20, 5);
    // Taking away write permission on the file leaves the directory writable, so a replacement
    // beside the list could still be created. The lift has to fail on the list's own mode.
    ASSERT_EQ(chmod(refusals.list.path().c_str(), 0444), 0);
    LiftOutcome outcome;
    const Status lifted = lift_refusal(refusals.list, *refusals.users, lift_of("John Caller"), outcome);
    ASSERT_FALSE(lifted);
    // Root is not stopped by the file mode, so no system call reports an error there and the
    // refusal to write has to come from a look at the mode. Other users get the system's own text.
    EXPECT_NE(lifted.message().find(geteuid() == 0 ? "read-only" : "Permission denied"), std::string::npos)
        << lifted.message();
    EXPECT_EQ(refusals.read(), "John Caller\n");
    EXPECT_EQ(refusals.level("John Caller"), 5);
    EXPECT_EQ(refusals.history().size(), 1u);
}

TEST(refusal_lift, gives_back_the_level_of_the_last_punishment_unless_it_changed_since) {
    const struct {
        // Each story runs on a user who starts at level 5. An empty options function leaves the
        // request as lift_of made it.
        const char *name;
        std::function<void(Refusals &)> story;
        std::function<void(LiftRequest &)> options;
        uint16_t level_after;
        const char *note; // part of level_note, or "" when the level changes
    } cases[] = {
        {"restored", [](Refusals &r) { r.punish("John Caller", 20, 5); }, {}, 20, ""},
        {"a second drop that found the level lowered already",
         [](Refusals &r) {
             // The second event goes from 5 to 5. Taking its level_before alone would give back 5,
             // so the lift has to look past it to the drop that really lowered the level, from 20.
             r.punish("John Caller", 20, 5);
             r.punish("John Caller", 5, 5);
         },
         {},
         20,
         ""},
        {"the last of two punishments",
         [](Refusals &r) {
             // Only the last drop is undone: the level goes from 5 back to 20, not to the 30
             // before the first one.
             r.punish("John Caller", 30, 20);
             r.punish("John Caller", 20, 5);
         },
         {},
         20,
         ""},
        {"changed by the sysop since",
         [](Refusals &r) {
             // The punishment left 5 and the store now says 7. The two differ, so the later
             // decision stands and 20 is not given back.
             r.punish("John Caller", 20, 5);
             ASSERT_TRUE(r.users->set_field("John Caller", "level", "7"));
         },
         {},
         7,
         "level changed since the punishment"},
        {"changed since, and a level given",
         [](Refusals &r) {
             // A level in the request wins over the rule of the case before: the result is 25,
             // neither the 7 in the store nor the 20 recorded.
             r.punish("John Caller", 20, 5);
             ASSERT_TRUE(r.users->set_field("John Caller", "level", "7"));
         },
         [](LiftRequest &q) { q.level = 25; }, 25, ""},
        {"kept", [](Refusals &r) { r.punish("John Caller", 20, 5); }, [](LiftRequest &q) { q.keep_level = true; }, 5,
         "level kept at 5 as asked"},
        {"a line by hand only", [](Refusals &r) { r.write("John Caller\n"); }, {}, 5, "no recorded punishment"},
        {"a punishment lifted before is not given back twice",
         [](Refusals &r) {
             // The first lift gives 20 back. Setting the level to 5 again makes it equal to what
             // the old punishment left, so only the lift in the history shows that this punishment
             // has been dealt with.
             r.punish("John Caller", 20, 5);
             LiftOutcome o;
             ASSERT_TRUE(lift_refusal(r.list, *r.users, lift_of("John Caller"), o));
             ASSERT_TRUE(r.users->set_field("John Caller", "level", "5"));
             r.write("John Caller\n");
         },
         {},
         5,
         "no recorded punishment"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        Refusals refusals;
        // Level 5 is also what the case with a line by hand expects at the end, since nothing
        // recorded says what to give back.
        refusals.add_user("John Caller", 5);
        test.story(refusals);
        LiftRequest request = lift_of("John Caller");
        if (test.options)
            test.options(request);
        LiftOutcome outcome;
        const Status lifted = lift_refusal(refusals.list, *refusals.users, request, outcome);
        ASSERT_TRUE(lifted) << lifted.message();
        EXPECT_EQ(refusals.level("John Caller"), test.level_after);
        // An empty note marks the cases where the level moves, and there the outcome must name the
        // new level. In the others the outcome must say why it stayed.
        if (*test.note == '\0')
            EXPECT_EQ(outcome.level_after, std::optional<uint16_t>(test.level_after)) << outcome.level_note;
        else
            EXPECT_NE(outcome.level_note.find(test.note), std::string::npos) << outcome.level_note;
        const auto history = refusals.history();
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history.back().kind, RefusalKind::lifted);
        // The event holds the level in force after the lift even when it did not move, such as 7
        // in the case of the sysop's change.
        EXPECT_EQ(history.back().level_after, std::optional<uint16_t>(test.level_after));
    }
}

// The lift's line says a level given back as from -> to, and one that did not move as kept.
TEST(refusal_lift, its_line_says_a_level_that_did_not_move_is_kept) {
    // Only the text is tested, from an outcome filled in by hand. With 5 and 20 it says "5 -> 20";
    // with 20 and 20 an arrow would suggest a change, so it says "kept".
    const struct {
        std::optional<uint16_t> before, after;
        const char *said;
    } cases[] = {
        {5, 20, "refusal of John Caller lifted (by the sysop): 1 line taken out of TRASHCAN.CTL, level 5 -> 20"},
        {20, 20, "refusal of John Caller lifted (by the sysop): 1 line taken out of TRASHCAN.CTL, level 20 kept"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.said);
        LiftOutcome outcome;
        outcome.name = "John Caller";
        outcome.lines = 1;
        outcome.level_before = test.before;
        outcome.level_after = test.after;
        EXPECT_EQ(describe_lift(outcome, "by the sysop"), test.said);
    }
}

TEST(refusal_add, refuses_a_name_whether_or_not_it_is_a_user_and_records_the_reason) {
    Refusals refusals;
    refusals.add_user("John Caller", 20);
    // The append has to end this line first, or the list would hold "AnnaJohn Caller" and refuse
    // neither.
    refusals.write("Anna"); // a last line without its end
    RefusalEvent recorded;
    // The user's own spelling is what reaches the list: "  john  caller " is written as "John
    // Caller".
    ASSERT_TRUE(add_refusal(refusals.list, *refusals.users, "  john  caller ", "flooding", 3000, recorded));
    ASSERT_TRUE(add_refusal(refusals.list, *refusals.users, "Nobody Known", "", 3001, recorded));
    EXPECT_EQ(refusals.read(), "Anna\nJohn Caller\nNobody Known\n");
    const auto history = refusals.history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, RefusalKind::added);
    EXPECT_EQ(history[0].reason, "flooding");
    EXPECT_NE(history[0].user_number, 0u);
    // The number 0 tells a refused name without a user from one that has a user record.
    EXPECT_EQ(history[1].user_number, 0u);
    std::vector<ListedLine> lines;
    ASSERT_TRUE(list_refusals(refusals.list, *refusals.users, {}, lines));
    ASSERT_EQ(lines.size(), 3u);
    // The line was written straight into the file, so there is no event to show with it.
    EXPECT_FALSE(lines[0].recorded);
    ASSERT_TRUE(lines[1].recorded);
    EXPECT_EQ(lines[1].recorded->reason, "flooding");

    // The bounds of the length: 35 characters are accepted below, 36 are not.
    const std::string longest(35, 'n'), too_long(36, 'n');
    // A name with a line feed would become two lines of the list, and one of blanks only would be
    // a line that refuses nobody.
    for (const std::string &bad : {std::string(""), std::string("   "), std::string("John\nCaller"),
                                   std::string("Esc\x1b[2J"), too_long, std::string(300, 'x')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(add_refusal(refusals.list, *refusals.users, bad, "", 3002, recorded));
    }
    // One comparison after the loop covers all the bad names, since none of them may have written
    // anything.
    EXPECT_EQ(refusals.read(), "Anna\nJohn Caller\nNobody Known\n");
    EXPECT_TRUE(add_refusal(refusals.list, *refusals.users, longest, "", 3003, recorded));
    EXPECT_EQ(refusals.read(), "Anna\nJohn Caller\nNobody Known\n" + longest + "\n");

    // A name refused already, by any line, gets no second line and no second record.
    for (const std::string &again : {std::string("JOHN CALLER"), std::string("anna"), std::string("Nobody  Known")}) {
        SCOPED_TRACE(again);
        ASSERT_TRUE(add_refusal(refusals.list, *refusals.users, again, "again", 3004, recorded));
        // The call succeeds, and a count of 0 tells the caller that nothing was written. "anna"
        // gets there through a line that was put in by hand.
        EXPECT_EQ(recorded.list_lines, 0);
        EXPECT_EQ(refusals.read(), "Anna\nJohn Caller\nNobody Known\n" + longest + "\n");
        // The three are the two refusals at the top and the longest name; neither the bad names
        // nor the repeated ones added any.
        EXPECT_EQ(refusals.history().size(), 3u);
    }
    // From the last round: typed with two blanks, the name comes back with one, as the list has
    // it.
    EXPECT_EQ(recorded.name, "Nobody Known");
}

TEST(refusal_list, shows_each_line_with_the_event_that_wrote_it) {
    Refusals refusals;
    refusals.add_user("John Caller", 20);
    // The second line is empty. It is still listed, so that positions match the file, but is
    // marked as refusing nobody.
    refusals.write("By Hand\n\n");
    refusals.punish("John Caller", 20, 5, 1000);
    // Matches the same event as the line above it. The event accounts for one line, so the first
    // match takes it and this one is shown without.
    refusals.write(refusals.read() + "john caller\n"); // the same name again, by hand
    std::vector<ListedLine> lines;
    ASSERT_TRUE(list_refusals(refusals.list, *refusals.users, {}, lines));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].refuses);
    EXPECT_FALSE(lines[0].recorded);
    EXPECT_FALSE(lines[1].refuses);
    ASSERT_TRUE(lines[2].recorded);
    EXPECT_EQ(lines[2].recorded->menu, "FILES");
    EXPECT_EQ(lines[2].recorded->level_before, std::optional<uint16_t>(20));
    EXPECT_FALSE(lines[3].recorded) << "one recorded punishment explains one line";
}

TEST(refusal_expiry, lapses_after_the_duration_doubled_for_each_refusal_before_up_to_the_longest) {
    // The kind stays at its default, which lapse_time must count as a refusal.
    const auto refusal = [](int64_t time) {
        RefusalEvent event;
        event.time = time;
        event.name = "John Caller";
        event.list_lines = 1;
        return event;
    };
    RefusalEvent lift;
    lift.kind = RefusalKind::lifted;
    // Made from a refusal and then set to no lines, as when a drop lowers the level but writes
    // nothing to the list.
    RefusalEvent no_line = refusal(500);
    no_line.list_lines = 0;
    const RefusalExpiry off{};
    // In these values the first is the duration, the third turns doubling on and the last is the
    // longest duration, if there is one.
    const RefusalExpiry fixed{100, true, false, std::nullopt};
    const RefusalExpiry doubling{100, true, true, std::nullopt};
    // With three refusals before, 100 doubles three times to 800. The bound cuts that to 350, so a
    // refusal at 3000 lapses at 3350.
    const RefusalExpiry bounded{100, true, true, 350};
    const struct {
        const char *name;
        std::vector<RefusalEvent> events;
        RefusalExpiry expiry;
        std::optional<int64_t> lapses;
    } cases[] = {
        {"off", {refusal(1000)}, off, std::nullopt},
        {"once", {refusal(1000)}, fixed, 1100},
        {"fixed, again", {refusal(1000), lift, refusal(2000)}, fixed, 2100},
        {"doubling, first", {refusal(1000)}, doubling, 1100},
        {"doubling, second", {refusal(1000), lift, refusal(2000)}, doubling, 2200},
        {"doubling, third", {refusal(1000), lift, refusal(2000), lift, refusal(3000)}, doubling, 3400},
        {"bounded", {refusal(0), lift, refusal(0), lift, refusal(0), lift, refusal(3000)}, bounded, 3350},
        {"a drop that wrote no line is no refusal", {no_line, refusal(1000)}, doubling, 1100},
        {"lifted and not refused since", {refusal(1000), lift}, fixed, std::nullopt},
        {"the last refusal since the lift counts", {refusal(1000), refusal(1500)}, fixed, 1600},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        // Without a bound the third refusal gets 100 * 2 * 2 = 400, so 3000 gives 3400. A drop
        // without a line does not count as one before, so the next refusal still gets 100 and not
        // 200.
        EXPECT_EQ(lapse_time(test.events, test.expiry), test.lapses);
    }
}

TEST(refusal_expiry, a_lapsed_refusal_is_lifted_with_its_level_and_a_running_one_stays) {
    Refusals refusals;
    refusals.add_user("John Caller", 20);
    refusals.add_user("Anna Caller", 30);
    refusals.punish("John Caller", 20, 5, 1000);
    refusals.punish("Anna Caller", 30, 5, 1900);
    // With a duration of 500 and the time at 2000, John's refusal lapsed at 1500, while Anna's
    // runs until 2400.
    const RefusalExpiry expiry{500, true, false, std::nullopt};
    std::vector<std::string> lifted;
    // The dry run must name the same lift as the real one, while the list stays as it was.
    ASSERT_TRUE(lift_lapsed_refusals(refusals.list, *refusals.users, expiry, 2000, true, lifted));
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(refusals.read(), "John Caller\nAnna Caller\n") << "a dry run lifted";
    // Emptied so that the count after the next call is of that call's lifts alone.
    lifted.clear();
    ASSERT_TRUE(lift_lapsed_refusals(refusals.list, *refusals.users, expiry, 2000, false, lifted));
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_NE(lifted[0].find("refusal of John Caller lifted (lapsed)"), std::string::npos) << lifted[0];
    EXPECT_EQ(refusals.read(), "Anna Caller\n");
    EXPECT_EQ(refusals.level("John Caller"), 20);
    EXPECT_EQ(refusals.level("Anna Caller"), 5);
}

// A lift killed (SIGKILL, in a child process of its own) right after each of its steps: the
// list is the old one or the lifted one, whole; the level and the history agree with it once
// the stopped lift is completed.
TEST(refusal_lift, killed_after_any_step_leaves_the_list_and_the_level_consistent) {
    // In the order the lift takes them. The comparison with >= further down relies on the
    // enumerators having the same order.
    const LiftStep steps[] = {LiftStep::locked, LiftStep::replacement_written, LiftStep::lift_recorded,
                              LiftStep::list_replaced, LiftStep::lift_finished};
    for (const LiftStep kill_at : steps) {
        SCOPED_TRACE(static_cast<int>(kill_at));
        Refusals refusals;
        refusals.add_user("John Caller", 20);
        refusals.write("Anna\r\n");
        refusals.punish("John Caller", 20, 5);
        // Added after the punishment because punish needs a list that ends in a line feed. The
        // list now mixes a CR LF line, an LF line and one without an end, and the lift must keep
        // the others as they are.
        refusals.write(refusals.read() + "Zed");
        const std::string before = refusals.read(), lifted = "Anna\r\nZed";
        // Copied while the store is still open, for the child and for opening it again below.
        const std::string base = refusals.users->path();
        refusals.users.reset(); // no SQLite connection may cross the fork
        // The exit codes 3 and 4 tell a store that did not open from a lift that failed. A child
        // that was killed as planned returns neither.
        test_support::ChildProcess child([&](const auto &) {
            std::unique_ptr<UserStore> users;
            if (!UserStore::open(base, users))
                return 3;
            LiftOutcome outcome;
            // SIGKILL cannot be caught, so no destructor runs and nothing is tidied up. What
            // remains is what the lift had already handed to the system, and the lock's holder is
            // gone.
            const Status done = lift_refusal(refusals.list, *users, lift_of("John Caller"), outcome, [&](LiftStep step) {
                if (step == kill_at)
                    raise(SIGKILL);
            });
            return done ? 0 : 4;
        });
        const test_support::ChildProcess::End end = child.wait();
        ASSERT_EQ(end.signal, SIGKILL) << end.exit_status;
        // Read before any repair: even then the list must be one of the two whole texts and never
        // a part of one.
        const std::string after_kill = refusals.read();
        EXPECT_TRUE(after_kill == before || after_kill == lifted) << after_kill;

        ASSERT_TRUE(UserStore::open(base, refusals.users));
        std::vector<std::string> repairs;
        ASSERT_TRUE(complete_stopped_lifts(refusals.list, *refusals.users, repairs));
        const auto history = refusals.history();
        // The recorded lift is the point of no return. Without it the stopped lift counts as never
        // begun; with it the repair has to carry the lift through, list and level both.
        const bool recorded = history.back().kind == RefusalKind::lifted;
        EXPECT_EQ(recorded, kill_at >= LiftStep::lift_recorded);
        EXPECT_EQ(refusals.read(), recorded ? lifted : before);
        EXPECT_EQ(refusals.level("John Caller"), recorded ? 20 : 5);
        if (recorded) {
            EXPECT_TRUE(history.back().finished);
        }
        // Only a lift stopped between its record and its end counts as a repair. After
        // replacement_written there is just a leftover file, which goes without being reported,
        // and after lift_finished nothing is left to do.
        EXPECT_EQ(repairs.size(), kill_at == LiftStep::lift_recorded || kill_at == LiftStep::list_replaced ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(refusals.list.path() + ".new"));
    }
}

} // namespace
} // namespace pexhost
