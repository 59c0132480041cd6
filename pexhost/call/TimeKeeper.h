// The caller's time through a call, the same for telnet, SSH and local sessions: at the
// logon the expiry date is applied and the call counted; the time left is told then and at
// the menu prompt when it runs low, with warnings at 5 and 1 minutes; at 0 the host logs the
// caller off. The time used is written to the user base at every menu the caller enters and
// at the end of the call, whatever ended it.
#pragma once

#include "pexhost/call/CallTime.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/session/Session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pexhost {

class CallEvents;
class UserStore;

// The sysop's key that gives the caller more time for this call (Alt-T), and how much.
constexpr uint16_t more_time_key = 0x1400;
constexpr std::chrono::minutes more_time_step{5};

// What the caller's level allows: its profile's minutes (no limit for a level below every
// profile, who is not let on anyway).
TimeAllowance time_allowance(const LevelTable &levels, int level);

class TimeKeeper {
public:
    using Clock = CallTime::Clock;

    // users: where the calls are kept and the expiry date applied; null keeps nothing (a dry
    // run). clock: the time of the caller's allowance, the real one when empty. The session,
    // terminal, events and user base must outlive the keeper.
    TimeKeeper(Session &session, CallerTerminal &terminal, CallEvents &events, const HostConfig &config,
               UserStore *users, std::function<Clock::time_point()> clock);
    ~TimeKeeper();
    TimeKeeper(const TimeKeeper &) = delete;
    TimeKeeper &operator=(const TimeKeeper &) = delete;

    // At the logon, before anything else: an expiry date that passed lowers the level (the
    // caller is told, the log says so) and the session reads the record again.
    void apply_expiry();
    // Once the caller may log on, before the modules: the call counted, the time left told.
    // A caller with no time left is told and logged off.
    void log_on();
    // Before each wait for the caller: the warning due, the time-out, and the moment the
    // wait has to end for the next look.
    void before_wait();
    // The menu the caller entered: the time used is written, and the allowance follows the
    // level the user base holds now.
    void entered_menu();
    // What the menu prompt shows of the time left: "" unless it runs low.
    std::string prompt_note() const;
    // A sysop key neither a module nor the session took: true when it gave more time.
    bool sysop_key(uint16_t key);
    // The call ended (a logoff, a loss of carrier, the time-out): the time used is written,
    // unless the loss of carrier wrote it already, with the handlers' changes, as the time
    // the call lasted.
    void finish();

private:
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    int stored_level();
    void record(Clock::time_point at);
    // The call's time written as it ends, once.
    void end_call();
    void time_out(Clock::time_point at);

    Session &session_;
    CallerTerminal &terminal_;
    CallEvents &events_;
    const HostConfig &config_;
    UserStore *users_;
    std::function<Clock::time_point()> clock_;
    std::optional<CallTime> time_;
    std::chrono::seconds recorded_on_call_{0}; // the call's time the user base holds already
    bool ended_ = false;                       // the call's end is written
};

} // namespace pexhost
