// The caller's time through the call. What the caller reads and what the log says are
// here, so that every front end tells the same; the arithmetic is CallTime's and the
// records are the user base's (CallRecords).
#include "pexhost/call/TimeKeeper.h"

#include "pexhost/call/CallDriver.h"
#include "pexhost/common/CalendarDate.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"

#include <utility>

namespace pexhost {

namespace {

// What the caller reads and the log says when the time is up, whichever notices first: the
// line inside its wait, or the call between events.
constexpr const char *goodbye = "\n\nYour time is up. Thank you for calling; goodbye.\n";
constexpr const char *time_up_reason = "time up";

} // namespace

TimeAllowance time_allowance(const LevelTable &levels, int level) {
    const LevelProfile *profile = levels.profile_for(level);
    // A level without a profile gets zeros, which CallTime takes as no limit.
    if (profile == nullptr)
        return {};
    return {profile->minutes_per_call, profile->minutes_per_day};
}

// users may be null: the time is then still counted and limited, but nothing is read from or
// written to the user base. The referenced objects must outlive the keeper.
TimeKeeper::TimeKeeper(Session &session, CallerTerminal &terminal, CallEvents &events, const HostConfig &config,
                       UserStore *users, std::function<Clock::time_point()> clock)
    : session_(session), terminal_(terminal), events_(events), config_(config), users_(users),
      clock_(std::move(clock)) {}

// The function set in log_on() captures this, so it must not stay in the session once the keeper
// is gone.
TimeKeeper::~TimeKeeper() { session_.set_end_of_call_write({}); }

// Read afresh from the user base, so a level changed during the call takes effect at the next
// menu; without a store or a readable record, the session's own copy serves.
int TimeKeeper::stored_level() {
    if (users_ != nullptr) {
        std::optional<UserFields> user;
        if (users_->read(session_.user().number, user) && user)
            return user->level;
    }
    return session_.user().level;
}

void TimeKeeper::apply_expiry() {
    if (users_ == nullptr)
        return;
    const std::string &name = session_.user().name;
    std::optional<Expiry> expiry;
    if (Status expired = CallRecords(*users_).expire_if_due(session_.user().number,
                                                            calendar_date_text(local_date(now())), expiry);
        !expired)
        session_.log("the expiry date of " + name + " was not looked at: " + expired.message());
    // Empty when no expiry was due: the caller is told nothing and the level stays.
    if (!expiry)
        return;
    session_.log(name + ": the expiry date " + expiry->date + " passed; level " + std::to_string(expiry->level_before) +
                 " -> " + std::to_string(expiry->level_after));
    terminal_.color(0x0E);
    terminal_.print("\nYour access ran out on " + expiry->date + ": your level is now " +
                    std::to_string(expiry->level_after) + ".\n");
    // Makes the session take up the lowered level; until then its copy of the user still has the
    // old one.
    session_.refresh_user();
}

void TimeKeeper::log_on() {
    // One moment serves the record's date, the call's start and the first look at the time left,
    // so midnight cannot fall between them.
    const Clock::time_point start = now();
    const std::string &name = session_.user().name;
    const int level = stored_level();
    std::chrono::seconds used_before{0};
    if (users_ != nullptr) {
        CallRecord record;
        // If the call cannot be counted, used_before stays 0 and the caller starts with the whole
        // day's allowance.
        if (Status counted = CallRecords(*users_).begin_call(session_.user().number, calendar_date_text(local_date(start)),
                                                             std::chrono::system_clock::to_time_t(start), record);
            counted)
            used_before = std::chrono::seconds(record.seconds_on_day);
        else
            session_.log("the call of " + name + " was not counted: " + counted.message());
    }
    time_.emplace(time_allowance(config_.levels, level), used_before, start);
    // However the session ends the call, the time still gets written; ended_ keeps finish() from
    // writing it again.
    if (users_ != nullptr)
        session_.set_end_of_call_write([this] { end_call(); });
    const std::optional<std::chrono::seconds> left = time_->left(start);
    if (!left)
        return;
    // With 60 minutes a day and 3600 seconds already used, left is 0 and the call ends here.
    // Tested before take_warning(), which gives nothing at 0.
    if (*left <= std::chrono::seconds(0)) {
        terminal_.color(0x0C);
        terminal_.print("\nYour time for today is used up. Please call again tomorrow.\n");
        session_.log(name + ": no time left today; logged off");
        session_.logoff();
        return;
    }
    // Told with so little left, the caller is warned: the marks passed are not warned of again.
    const bool warned = time_->take_warning(start).has_value();
    terminal_.color(warned ? 0x0E : 0x0F);
    terminal_.print(std::string(warned ? "\a" : "") + "\nYou have " + minutes_text(*left) + " left.\n");
}

void TimeKeeper::before_wait() {
    // time_ is empty until log_on() has run, and a session that has ended needs no more timers.
    if (!time_ || !session_.running())
        return;
    const Clock::time_point at = now();
    if (time_->up(at)) {
        time_out(at);
        return;
    }
    if (const std::optional<std::chrono::seconds> warning = time_->take_warning(at)) {
        terminal_.color(0x0E);
        terminal_.print("\a\nYou have " + minutes_text(*warning) + " left.\n");
    }
    const std::optional<Clock::time_point> look = time_->next_look(at);
    const std::optional<std::chrono::seconds> left = time_->left(at);
    // A level changed during the call may have lifted the limit, so a wake-up and an end set by an
    // earlier wait have to be cleared.
    if (!look || !left) {
        events_.wake_at(std::nullopt);
        events_.end_call_at(std::nullopt, {}, {});
        return;
    }
    // CallTime reckons in system time, the wait in steady time, so only differences cross over.
    // With 400 seconds left and no mark passed, the wake-up comes 100 seconds on, at the 5 minute
    // mark, and the end 400 seconds on.
    const auto steady_now = std::chrono::steady_clock::now();
    events_.wake_at(steady_now + (*look - at));
    events_.end_call_at(steady_now + *left, goodbye, time_up_reason);
}

void TimeKeeper::time_out(Clock::time_point at) {
    // Written before the session is ended; the end-of-call write then adds only what came after.
    record(at);
    // As an idle caller is: logged off unless the host is set to take it as a lost carrier.
    if (config_.idle_drops_carrier) {
        session_.carrier_lost(time_up_reason);
        return;
    }
    terminal_.print(goodbye);
    session_.log(session_.user().name + ": " + time_up_reason + " in " + session_.menu() + "; logged off");
    session_.logoff();
}

void TimeKeeper::entered_menu() {
    if (!time_)
        return;
    const Clock::time_point at = now();
    // Replaces the limits but not the time used: a caller 20 minutes into the call who is raised
    // from 30 to 60 minutes has 40 left.
    time_->allow(time_allowance(config_.levels, stored_level()));
    record(at);
}

std::string TimeKeeper::prompt_note() const {
    if (!time_)
        return {};
    const std::optional<std::chrono::seconds> left = time_->left(now());
    // Exactly 5 minutes still shows the note. Since minutes are rounded up, 61 seconds reads "[2
    // minutes left] ".
    if (!left || *left > std::chrono::minutes(5))
        return {};
    return "[" + minutes_text(*left) + " left] ";
}

bool TimeKeeper::sysop_key(uint16_t key) {
    // False leaves the key to others; true means it was dealt with here, even when there was
    // nothing to give.
    if (key != more_time_key || !time_ || !session_.running())
        return false;
    const Clock::time_point at = now();
    if (!time_->limited())
        return true; // nothing to give: the caller's time has no end
    time_->add(more_time_step);
    terminal_.color(0x0E);
    terminal_.print("\nThe sysop gives you " + minutes_text(more_time_step) + " more.\n");
    // left() is empty only without a limit, which was ruled out above, so it can be dereferenced.
    session_.log(session_.user().name + ": the sysop gave " + minutes_text(more_time_step) + " more (" +
                 minutes_text(*time_->left(at)) + " left)");
    return true;
}

void TimeKeeper::finish() {
    // Taken out first, so the session cannot call back into the keeper after this.
    session_.set_end_of_call_write({});
    end_call();
}

void TimeKeeper::end_call() {
    // Both finish() and the session's end-of-call function come here; the first to arrive writes,
    // the other finds ended_ set.
    if (!time_ || ended_)
        return;
    ended_ = true;
    record(now());
}

void TimeKeeper::record(Clock::time_point at) {
    if (users_ == nullptr)
        return;
    const std::string day = calendar_date_text(local_date(at));
    const std::chrono::seconds on_call = time_->used_on_call(at);
    // Only the part not yet written is added: with 120 seconds recorded and 300 on the call, 180
    // go to the record.
    const std::chrono::seconds added = on_call - recorded_on_call_;
    if (Status kept = CallRecords(*users_).add_time(session_.user().number, day, added.count(),
                                                    time_->used_on_day(at).count());
        !kept) {
        session_.log("the time on line of " + session_.user().name + " was not kept: " + kept.message());
        return; // counted again at the next write
    }
    // Moved on only after a successful write. If the write at 300 seconds fails with 120 recorded,
    // the one at 360 adds 240 and nothing is lost.
    recorded_on_call_ = on_call;
}

} // namespace pexhost
