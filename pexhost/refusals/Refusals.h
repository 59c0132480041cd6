// What the sysop does with refusals: the list of refused names shown with the history the
// user base keeps of it, a refusal lifted (the caller's level given back), a refusal added
// by hand, and refusals that lapse. Every change of the list is made under its lock
// (RefusedNames.h) and by a rewrite that leaves the old list or the new one, never a part.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/config/RefusalExpiry.h"
#include "pexhost/refusals/RefusalHistory.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/users/UserRecord.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pexhost {

class UserStore;

// When the refusal of a name now on the list lapses, from that name's events (oldest first):
// the last refusal recorded since its last lift, lift_after later, doubled for each refusal
// of the name before it when increase is on (up to longest). None when expiry is off or no
// refusal is recorded since the last lift (a line written by hand lasts).
std::optional<int64_t> lapse_time(const std::vector<RefusalEvent> &events, const RefusalExpiry &expiry);

// One line of the list, as `pexhost refusals` shows it.
struct ListedLine {
    std::size_t number = 0; // from 1
    std::string text;       // without its line end
    bool refuses = false;   // false: a line that refuses nobody (blank)
    bool ends_line = true;
    std::optional<RefusalEvent> recorded; // the event that wrote it, where pexhost did
    std::optional<int64_t> lapses;        // when expiry lifts it
};

// The list in order, each line with the event that wrote it: the k-th line of a name since
// its last lift is the k-th refusal recorded with a line since then; lines beyond those were
// written by someone else (by hand, another host).
Status list_refusals(const RefusedNames &list, UserStore &users, const RefusalExpiry &expiry,
                     std::vector<ListedLine> &lines);

// The steps of a lift, for the crash tests' seam: after each, a kill leaves the list old or
// lifted, and the history and level as they were or as the lift makes them (a lift recorded
// but not yet put into the list is completed by complete_stopped_lifts).
enum class LiftStep { locked, replacement_written, lift_recorded, list_replaced, lift_finished };

struct LiftRequest {
    std::string name;
    bool keep_level = false;             // leave the level alone
    std::optional<uint16_t> level;       // set this level, whatever the history says
    bool dry_run = false;                // change nothing; the outcome says what would change
    std::string reason = "by the sysop"; // kept in the history
    int64_t now = 0;
};

struct LiftOutcome {
    std::string name;      // as the user base or the list has it
    std::size_t lines = 0; // taken out of the list
    std::optional<UserFields> user;
    std::optional<uint16_t> level_before, level_after; // after: set only when it changes
    std::string level_note;                            // why the level stays, when it does
    bool level_changed_since = false;                  // the level stays because it changed since the punishment
    std::optional<RefusalEvent> punishment;            // the one whose level is given back
};

// Takes every line that refuses the name (by the login check's matching) out of the list,
// and gives back the level the last recorded punishment of the name took, unless the level
// was changed since (then level_note says so, and only request.level changes it). A name
// not on the list is a failure that says so. after_step is called after each step.
Status lift_refusal(const RefusedNames &list, UserStore &users, const LiftRequest &request, LiftOutcome &outcome,
                    const std::function<void(LiftStep)> &after_step = {});

// The log line of a lift: "refusal of John Caller lifted (by the sysop): 2 lines taken out
// of TRASHCAN.CTL, level 5 -> 20".
std::string describe_lift(const LiftOutcome &outcome, const std::string &reason);

// One event for the sysop, with its local time: "2026-12-24 00:54 punished on node 1 in
// FILES, level 20 -> 5, 1 line added, message 1 in area 1", "... refused by the sysop:
// flooding", "... lifted (by the sysop): 2 lines taken out, level 5 -> 20". CP437 as stored.
std::string describe_event(const RefusalEvent &event);

// A refusal by hand: the name appended to the list (after a line end when the last line has
// none) and recorded with the reason. A name need not be a user's; one that refuses nobody
// or has control bytes is refused. A name the list refuses already is left as it is:
// nothing is appended or recorded, and recorded holds only the name (list_lines 0).
Status add_refusal(const RefusedNames &list, UserStore &users, const std::string &name, const std::string &reason,
                   int64_t now, RefusalEvent &recorded);

// Lifts every refusal on the list whose time has come (lapse_time), or only the one of name
// when a name is given; each lift's log line goes to lifted. A dry run only says what would
// be lifted.
Status lift_lapsed_refusals(const RefusedNames &list, UserStore &users, const RefusalExpiry &expiry, int64_t now,
                            bool dry_run, std::vector<std::string> &lifted, const std::string &name = {});

// Completes the lifts a kill stopped between their record and the rewrite of the list, and
// removes a replacement a stopped rewrite left; each repair's log line goes to repairs.
Status complete_stopped_lifts(const RefusedNames &list, UserStore &users, std::vector<std::string> &repairs);

} // namespace pexhost
