// Listing, lifting, adding and letting refusals lapse. A lift runs in a fixed order under the
// list's lock: the new list written and synced beside the old one, the lift (and the level it
// gives back) recorded in one transaction, the new list renamed into place, the lift marked
// finished. A kill between two steps leaves either nothing changed but a stray new file, or a
// recorded lift that complete_stopped_lifts carries into the list.
#include "pexhost/refusals/Refusals.h"

#include "pexhost/refusals/RefusalHistory.h"
#include "pexhost/refusals/RefusalList.h"
#include "pexhost/users/UserName.h"
#include "pexhost/users/UserRecord.h"
#include "pexhost/users/UserStore.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace pexhost {

namespace {
bool is_refusal(const RefusalEvent &event) {
    return event.kind == RefusalKind::punished || event.kind == RefusalKind::added;
}

// The events since the last lift of the name (all of them when it was never lifted).
std::vector<const RefusalEvent *> since_last_lift(const std::vector<RefusalEvent> &events) {
    // Holds pointers into events, so that vector must outlive the result and must not grow
    // meanwhile. For punished, lifted, added, punished the result is the last two. An unfinished
    // lift clears the earlier events as well.
    std::vector<const RefusalEvent *> since;
    for (const RefusalEvent &event : events) {
        if (event.kind == RefusalKind::lifted)
            since.clear();
        else
            since.push_back(&event);
    }
    return since;
}

// The events of each name key, oldest first.
std::map<std::string, std::vector<RefusalEvent>> events_by_key(std::vector<RefusalEvent> events) {
    // Events arrive in id order and are appended, so the order within a key is kept. std::move is
    // merely a cast here: the name is still whole when its key is computed, and the move itself
    // happens inside push_back.
    std::map<std::string, std::vector<RefusalEvent>> by_key;
    for (RefusalEvent &event : events)
        by_key[name_key(event.name)].push_back(std::move(event));
    return by_key;
}

// An empty std::function throws when called, so callers that pass no callback are covered by this
// test.
void step(const std::function<void(LiftStep)> &after_step, LiftStep done) {
    if (after_step)
        after_step(done);
}

// Which level the lift sets, by the rules of lift_refusal; fills the outcome's level fields.
void choose_level(const LiftRequest &request, const std::vector<RefusalEvent> &events, LiftOutcome &outcome,
                  std::optional<uint16_t> &restore) {
    // The rules in order of precedence: no user, a level asked for, keep_level, then the history.
    // An empty restore means the user's level is not written; level_note gives the reason, except
    // where a level was asked for.
    restore.reset();
    if (!outcome.user) {
        outcome.level_note = "not a user: no level to give back";
        return;
    }
    // Filled in for every user, restored or not: record_lift compares it with the base before it
    // writes.
    outcome.level_before = outcome.user->level;
    // A level asked for wins over keep_level and the history. If the user already has it, restore
    // stays empty and no update is made.
    if (request.level) {
        if (*request.level != outcome.user->level)
            restore = request.level;
        return;
    }
    if (request.keep_level) {
        outcome.level_note = "level kept at " + std::to_string(outcome.user->level) + " as asked";
        return;
    }
    // Takes the latest punishment that really changed the level. After 50 -> 10 and then a second
    // one at 10 -> 10, the first is chosen, so 50 can be given back and not 10.
    const RefusalEvent *punishment = nullptr;
    for (const RefusalEvent *event : since_last_lift(events))
        if (event->kind == RefusalKind::punished && event->level_before && event->level_after &&
            *event->level_before != *event->level_after)
            punishment = event;
    if (punishment == nullptr) {
        outcome.level_note = "no recorded punishment since the last lift changed the level";
        return;
    }
    // Kept in the outcome even when a check below leaves the level alone, so the caller can still
    // show it.
    outcome.punishment = *punishment;
    // History is found by name, and a name can pass to another user; the number tells whether this
    // is the one who was punished.
    if (punishment->user_number != outcome.user->number) {
        outcome.level_note = "the punishment was of user number " + std::to_string(punishment->user_number) +
                             ", not of this user: level left alone";
        return;
    }
    // If the punishment left 10 and the base now holds 30, something else has set the level since,
    // and giving back the old 50 would undo that.
    if (*punishment->level_after != outcome.user->level) {
        outcome.level_note = "level changed since the punishment (it left " + std::to_string(*punishment->level_after) +
                             ", the user base holds " + std::to_string(outcome.user->level) + "): left alone";
        outcome.level_changed_since = true;
        return;
    }
    restore = punishment->level_before;
}
} // namespace

// No result means the refusal does not lapse: expiry is off, or no event since the last lift put a
// line on the list.
std::optional<int64_t> lapse_time(const std::vector<RefusalEvent> &events, const RefusalExpiry &expiry) {
    if (!expiry.lift_after)
        return std::nullopt;
    // The clock runs from the latest event that wrote a line; a punishment that added none does
    // not restart it.
    const RefusalEvent *last = nullptr;
    for (const RefusalEvent *event : since_last_lift(events))
        if (is_refusal(*event) && event->list_lines > 0)
            last = event;
    if (last == nullptr)
        return std::nullopt;
    int64_t duration = *expiry.lift_after;
    // Doubles once for each earlier refusal that wrote a line, those before a lift included. With
    // 7 days, a longest of 30 and two earlier refusals the result is 28 days; a third would make
    // 56, which is cut to 30. The max keeps the cap from falling below the starting duration.
    if (expiry.increase) {
        // Bounded well below the largest number, so that doubling never overflows.
        const int64_t longest = std::max(expiry.longest.value_or(INT64_MAX / 4), duration);
        for (const RefusalEvent &event : events) {
            // Compares addresses, which works because since_last_lift points into this same
            // vector.
            if (&event == last)
                break;
            if (is_refusal(event) && event.list_lines > 0)
                duration = std::min(duration * 2, longest);
        }
    }
    return last->time + duration;
}

Status list_refusals(const RefusedNames &list, UserStore &users, const RefusalExpiry &expiry,
                     std::vector<ListedLine> &lines) {
    // Takes no lock: the list and the history are two separate readings, good for showing but not
    // as the base of a rewrite. lift_refusal reads again under the lock.
    lines.clear();
    std::string bytes;
    if (Status read = list.read(bytes); !read)
        return read;
    std::vector<RefusalEvent> events;
    if (Status history = RefusalHistory(users).of({}, events); !history)
        return history;
    const auto by_key = events_by_key(std::move(events));
    std::map<std::string, std::size_t> seen; // lines of each key so far
    std::size_t number = 0;
    for (const ListLine &line : split_list(bytes)) {
        ListedLine listed;
        // Counts the lines that refuse nobody too, so the number is the line's place in the file.
        listed.number = ++number;
        listed.text = line.text;
        listed.refuses = !line.key.empty();
        listed.ends_line = line.ends_line;
        if (listed.refuses) {
            // Pairs the nth line of a name with the nth event that wrote one. With two such
            // events, the first line gets the older, the second the newer, and a third line stays
            // without a record, as does a line put there by other means.
            const std::size_t index = seen[line.key]++;
            if (const auto found = by_key.find(line.key); found != by_key.end()) {
                std::vector<const RefusalEvent *> writers;
                for (const RefusalEvent *event : since_last_lift(found->second))
                    if (is_refusal(*event) && event->list_lines > 0)
                        writers.push_back(event);
                if (index < writers.size()) {
                    listed.recorded = *writers[index];
                    // Worked out from the whole history of the name, so its recorded lines share
                    // one lapse time, that of the latest refusal.
                    listed.lapses = lapse_time(found->second, expiry);
                }
            }
        }
        lines.push_back(std::move(listed));
    }
    return Status::success();
}

Status lift_refusal(const RefusedNames &list, UserStore &users, const LiftRequest &request, LiftOutcome &outcome,
                    const std::function<void(LiftStep)> &after_step) {
    // A failure can leave the outcome partly filled, so it describes a lift only when the status
    // is success.
    outcome = {};
    const std::string key = name_key(request.name);
    outcome.name = tidy_name(request.name);
    if (key.empty())
        return Status::failure("no name given to lift");
    // Held until the function returns. The list must be read after this point, or the rewrite
    // could drop lines from a copy that is already out of date.
    ListLock lock;
    if (Status locked = list.lock(lock); !locked)
        return locked;
    step(after_step, LiftStep::locked);

    std::string bytes;
    if (Status read = list.read(bytes); !read)
        return read;
    // Takes out all the lines of the key at once, duplicates included.
    const std::string lifted = list_without(bytes, key, outcome.lines);
    if (outcome.lines == 0)
        return Status::failure(outcome.name + " is not on the list of refused names (" + list.name() + ")");
    // Prefers the list's spelling to the one typed in the request; the user's own record, if there
    // is one, overrides both below.
    for (const ListLine &line : split_list(bytes))
        if (line.key == key) {
            outcome.name = tidy_name(line.text);
            break;
        }
    std::optional<UserFields> user;
    if (Status found = users.find(request.name, user); !found)
        return found;
    if (user) {
        outcome.user = user;
        outcome.name = user->name;
    }
    std::vector<RefusalEvent> events;
    if (Status history = RefusalHistory(users).of(request.name, events); !history)
        return history;
    std::optional<uint16_t> restore;
    choose_level(request, events, outcome, restore);
    // Set only when the level is to change, so describe_lift can tell a restored level from one
    // left alone.
    if (restore)
        outcome.level_after = restore;
    // Up to here the list and the user base have only been read, so a dry run gives the same
    // outcome a real lift would start from.
    if (request.dry_run)
        return Status::success();

    // Comes before the user base is touched: a read-only list or a full disk then stops the lift
    // with no level changed and nothing recorded.
    if (Status written = list.write_replacement(lifted); !written)
        return written;
    step(after_step, LiftStep::replacement_written);
    RefusalEvent lift;
    lift.kind = RefusalKind::lifted;
    lift.time = request.now;
    lift.user_number = user ? user->number : 0;
    lift.name = outcome.name;
    // The level as read above; record_lift refuses if the base holds another one by the time it
    // restores.
    lift.level_before = outcome.level_before;
    lift.list_lines = static_cast<int>(outcome.lines);
    lift.reason = request.reason;
    // The old list is still in place, so removing the new file undoes the lift entirely. On
    // success lift.id is set, which finish_lift needs below.
    if (Status recorded = RefusalHistory(users).record_lift(lift, restore); !recorded) {
        list.remove_replacement();
        return recorded;
    }
    step(after_step, LiftStep::lift_recorded);
    // From here the lift has happened as far as the user base knows: a failure only delays
    // the list, which the next lift or list completes.
    if (Status placed = list.put_replacement_in_place(); !placed)
        return placed;
    step(after_step, LiftStep::list_replaced);
    // If this fails the list is already right and just the mark is missing; complete_stopped_lifts
    // then finds no line to take out and sets it.
    if (Status finished = RefusalHistory(users).finish_lift(lift.id); !finished)
        return finished;
    step(after_step, LiftStep::lift_finished);
    return Status::success();
}

// Gives, for example, "refusal of Jan lifted (lapsed): 1 line taken out of", the file name, then
// ", level 10 -> 50". Without a level to report, the note from choose_level follows after a
// semicolon.
std::string describe_lift(const LiftOutcome &outcome, const std::string &reason) {
    std::string text = "refusal of " + outcome.name + " lifted";
    if (!reason.empty())
        text += " (" + reason + ")";
    text += ": " + std::to_string(outcome.lines) + (outcome.lines == 1 ? " line" : " lines") + " taken out of " +
            RefusedNames::file_name;
    if (outcome.level_before && outcome.level_after && *outcome.level_before == *outcome.level_after)
        text += ", level " + std::to_string(*outcome.level_before) + " kept";
    else if (outcome.level_before && outcome.level_after)
        text += ", level " + std::to_string(*outcome.level_before) + " -> " + std::to_string(*outcome.level_after);
    else if (!outcome.level_note.empty())
        text += "; " + outcome.level_note;
    return text;
}

// A full example: "2024-03-05 14:07 punished on node 2 in MAIN, 1 line added, level 50 -> 10". The
// time is shown in the local zone of the machine.
std::string describe_event(const RefusalEvent &event) {
    const std::time_t time = static_cast<std::time_t>(event.time);
    std::tm local{};
    localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    std::string text = stamp;
    const auto lines = [](int count, const char *what) {
        return std::to_string(count) + (count == 1 ? " line " : " lines ") + what;
    };
    switch (event.kind) {
    case RefusalKind::added:
        text += " refused by the sysop";
        if (!event.reason.empty())
            text += ": " + event.reason;
        // Returns early, as the level and message parts below do not apply to a refusal added by
        // hand.
        return text;
    case RefusalKind::lifted:
        text += " lifted";
        if (!event.reason.empty())
            text += " (" + event.reason + ")";
        text += ": " + lines(event.list_lines, "taken out");
        break;
    case RefusalKind::punished:
        text += " punished";
        if (event.node)
            text += " on node " + std::to_string(*event.node);
        if (!event.menu.empty())
            text += " in " + event.menu;
        text += ", " + lines(event.list_lines, "added");
        break;
    }
    // Shared by punishments and lifts. A level before without one after also reads as kept; with
    // neither, nothing is said of levels.
    if (event.level_before && event.level_after && *event.level_before != *event.level_after)
        text += ", level " + std::to_string(*event.level_before) + " -> " + std::to_string(*event.level_after);
    else if (event.level_before)
        text += ", level " + std::to_string(*event.level_before) + " kept";
    if (event.message_number)
        text += ", message " + std::to_string(*event.message_number) + " in area " +
                std::to_string(event.message_area.value_or(0));
    // Can show on a lift, which record_lift stores unfinished until the list has been replaced.
    if (!event.finished)
        text += " (not yet finished)";
    return text;
}

Status add_refusal(const RefusedNames &list, UserStore &users, const std::string &name, const std::string &reason,
                   int64_t now, RefusalEvent &recorded) {
    // Cleared first: on success, an event with id 0 and no list lines tells the caller that the
    // name was on the list already.
    recorded = {};
    const std::string tidy = tidy_name(name);
    if (refused_key(tidy).empty())
        return Status::failure("no name given to refuse");
    // A line feed inside a name would split it into two lines of the list. The cast matters
    // because CP437 letters from 0x80 up are negative where char is signed: 0x82 would compare as
    // -126 and be taken for a control byte.
    for (const char c : tidy)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return Status::failure("a name to refuse cannot hold control bytes");
    // A longer line refuses nobody, as no user record holds a longer name.
    if (tidy.size() > PEX_USER_NAME_SIZE - 1)
        return Status::failure("a name to refuse is longer than " + std::to_string(PEX_USER_NAME_SIZE - 1) +
                               " characters, which no user name can be");
    // Taken before the look-up, so that no rewrite under the same lock can come between finding
    // the name absent and appending it.
    ListLock lock;
    if (Status locked = list.lock(lock); !locked)
        return locked;
    std::optional<UserFields> user;
    if (Status found = users.find(tidy, user); !found)
        return found;
    // A user's own spelling is preferred, so the list and the history name them as the user base
    // does.
    recorded.name = user ? user->name : tidy;
    bool refused = false;
    if (Status checked = list.find(recorded.name, refused); !checked)
        return checked;
    if (refused)
        return Status::success(); // nothing to add: a second line would refuse no one more
    // The line goes in before the event. If recording fails, the name is refused all the same but
    // has no history, and a line without a record is passed over by lift_lapsed_refusals.
    if (Status appended = list.append(recorded.name); !appended)
        return appended;
    recorded.kind = RefusalKind::added;
    recorded.time = now;
    recorded.user_number = user ? user->number : 0;
    recorded.list_lines = 1;
    recorded.reason = reason;
    if (user) {
        // Both levels are the same, since adding by hand takes no level away; a later lift has
        // nothing to give back for this event.
        recorded.level_before = user->level;
        recorded.level_after = user->level;
        recorded.expiry_level = user->expiry_level;
    }
    return RefusalHistory(users).record(recorded);
}

Status lift_lapsed_refusals(const RefusedNames &list, UserStore &users, const RefusalExpiry &expiry, int64_t now,
                            bool dry_run, std::vector<std::string> &lifted, const std::string &name) {
    if (!expiry.lift_after)
        return Status::success();
    if (!name.empty()) {
        // At a login: only this name's history is read, and the list only when its time is up.
        std::vector<RefusalEvent> events;
        if (Status history = RefusalHistory(users).of(name, events); !history)
            return history;
        // A lapse time equal to now counts as due, here and in the loop below.
        const std::optional<int64_t> lapses = lapse_time(events, expiry);
        if (!lapses || *lapses > now)
            return Status::success();
        // The line may have been taken out by other means although the history says its time is
        // up. There is then nothing to lift, and the successful status is returned as it is.
        bool refused = false;
        if (Status found = list.find(name, refused); !found || !refused)
            return found;
    }
    std::vector<ListedLine> lines;
    if (Status listed = list_refusals(list, users, expiry, lines); !listed)
        return listed;
    std::vector<std::string> due; // one name of each key whose time has come
    for (const ListedLine &line : lines) {
        if (!line.recorded || !line.lapses || *line.lapses > now)
            continue;
        // At a login the other names that are due are left for a call without a name.
        if (!name.empty() && name_key(name) != refused_key(line.text))
            continue;
        // One lift takes out all the lines of a key, so a second for the same key would fail with
        // the name not on the list.
        if (std::none_of(due.begin(), due.end(),
                         [&](const std::string &other) { return name_key(other) == refused_key(line.text); }))
            due.push_back(line.recorded->name);
    }
    for (const std::string &lapsed : due) {
        // With restore_level off the level is kept; otherwise choose_level decides by the history,
        // as no level is asked for here.
        LiftRequest request;
        request.name = lapsed;
        request.keep_level = !expiry.restore_level;
        request.dry_run = dry_run;
        request.reason = "lapsed";
        request.now = now;
        LiftOutcome outcome;
        // Each lift takes the lock itself and reads the list anew, so this function must not hold
        // the lock. The first failure ends the run, and lifted then names those already done.
        if (Status done = lift_refusal(list, users, request, outcome); !done)
            return done;
        lifted.push_back((dry_run ? "would be lifted: " : "") + describe_lift(outcome, request.reason));
    }
    return Status::success();
}

// Carries recorded lifts into the list. Levels are not touched, because record_lift changed them
// in the same transaction that stored the event.
Status complete_stopped_lifts(const RefusedNames &list, UserStore &users, std::vector<std::string> &repairs) {
    ListLock lock;
    if (Status locked = list.lock(lock); !locked)
        return locked;
    // No rewrite runs while the lock is held: a replacement lying there is a stopped one's.
    list.remove_replacement();
    std::vector<RefusalEvent> events;
    if (Status history = RefusalHistory(users).of({}, events); !history)
        return history;
    for (const RefusalEvent &lift : events) {
        if (lift.kind != RefusalKind::lifted || lift.finished)
            continue;
        // A refusal recorded after the lift put the name on the list again: it stays.
        const std::string key = name_key(lift.name);
        // Ids grow in the order of recording. With lift 5 unfinished and the name added again as
        // event 8, the line now belongs to event 8: it stays, and lift 5 is just marked finished.
        const bool refused_again = std::any_of(events.begin(), events.end(), [&](const RefusalEvent &later) {
            return later.id > lift.id && is_refusal(later) && name_key(later.name) == key;
        });
        std::size_t removed = 0;
        if (!refused_again) {
            // Read afresh for each lift, as the round before may have replaced the list.
            std::string bytes;
            if (Status read = list.read(bytes); !read)
                return read;
            const std::string completed = list_without(bytes, key, removed);
            // No line found means the rename had already happened and only the mark was lost, so
            // the list is not rewritten.
            if (removed > 0) {
                if (Status written = list.write_replacement(completed); !written)
                    return written;
                if (Status placed = list.put_replacement_in_place(); !placed)
                    return placed;
            }
        }
        // Marked after the list is in place: a stop before this point leaves the lift unfinished,
        // and the next run goes through it again with the same result.
        if (Status finished = RefusalHistory(users).finish_lift(lift.id); !finished)
            return finished;
        repairs.push_back("the lift of " + lift.name + " was stopped half-way; completed: " + std::to_string(removed) +
                          (removed == 1 ? " line" : " lines") + " taken out of " + list.name());
    }
    return Status::success();
}

} // namespace pexhost
