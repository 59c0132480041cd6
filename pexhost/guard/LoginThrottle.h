// The rules of the login throttle, as pure functions of the failures seen and the time:
// no clock, no file. A failed password check makes the next check from the same address
// wait a delay that doubles with each failure in the window, and a name that other
// addresses failed on waits a delay that doubles with each such address; an address that
// fails too often in the window is banned for a while. LoginRecord keeps the
// failures that these rules read.
#pragma once

#include <chrono>

#include "pexhost/config/LoginSettings.h"

namespace pexhost {

// A moment as milliseconds of the system clock since its epoch: the nodes are separate
// processes and the record outlives them, so their moments must compare.
using Moment = std::chrono::milliseconds;

Moment moment_now();

// What the record knows of one address and one name in the window: the address's failures
// and the moment of its latest, the other addresses that failed on the name and the moment
// of the latest of those (zero when none), and the end of the address's ban. Counting the
// name by addresses, not by failures, keeps a guesser at one address from slowing the
// name's owner at another: that guesser is slowed by its own address's delay, and the
// name's delay grows only as guessing spreads over addresses.
struct FailureHistory {
    int address_failures = 0;
    Moment address_latest{0};
    int name_failures = 0; // other addresses that failed on the name
    Moment name_latest{0};
    Moment banned_until{0};
};

enum class Verdict {
    Check,  // the password may be checked now
    Wait,   // not before `until`
    Banned, // the address is banned until `until`
};

struct ThrottleDecision {
    Verdict verdict = Verdict::Check;
    Moment until{0};
};

// The wait after `failures` failures (or addresses that failed): none for 0, FailureDelay after the first, doubled
// after each further one, never more than LongestDelay.
std::chrono::milliseconds delay_after(const LoginSettings &settings, int failures);

// Whether a ban that ends at banned_until holds at now.
bool ban_holds(Moment banned_until, Moment now);

// Whether the address, with this many failures in the window (the latest included), is
// banned now: BanAfter reached, and BanAfter not 0.
bool reaches_ban(const LoginSettings &settings, int address_failures);

// The decision before a password check: banned; or wait until the later of the address's
// and the name's latest failure plus their delays (never longer than LongestDelay from now,
// should the clock have been set back); or check now.
ThrottleDecision decide(const LoginSettings &settings, const FailureHistory &history, Moment now);

} // namespace pexhost
