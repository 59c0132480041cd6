// The limit on password checks running at once across every node. An Argon2id check takes
// 64 MiB for its moment, so a few hundred parallel logins could take the machine's memory;
// each check first takes one of a few slots, and the others wait their turn. A slot is a
// lock on one byte of a file in the system directory (logins.lock, its owner's only): the
// kernel releases it when its holder ends, however it ends, so a node killed during a
// check never keeps its slot. Each check that ends counts itself in the same file, so that
// a waiter can tell a busy machine, whose checks go on ending, from one that has stalled.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pexhost/common/Status.h"
#include "pexhost/config/LoginSettings.h"

namespace pexhost {

// The lock file's name in the system directory.
inline constexpr const char *password_check_lock_file = "logins.lock";

// The memory one check takes (libsodium's interactive limit).
inline constexpr long long password_check_bytes = 64LL * 1024 * 1024;

// PasswordChecks when it is given; otherwise one check for each 1 GiB of the machine's
// memory (a sixteenth of it), at least 1 and at most 8.
int password_check_limit(const LoginSettings &settings);

// Waits for a moment: false when the wait should end early (the caller hung up, the
// system is stopping). The node gives one that watches its caller; the default sleeps.
using PauseFunction = std::function<bool(std::chrono::milliseconds)>;

// One slot held; released when it goes.
class PasswordCheckSlot {
public:
    PasswordCheckSlot() = default;
    ~PasswordCheckSlot();
    PasswordCheckSlot(const PasswordCheckSlot &) = delete;
    PasswordCheckSlot &operator=(const PasswordCheckSlot &) = delete;

    bool held() const { return descriptor_ >= 0; }

    // Takes one of `slots` slots of the lock file at path, trying again every few
    // milliseconds until the deadline or until pause says to stop. With a stall time, a
    // wait that sees other checks end goes on past the deadline, until that long has passed
    // without one ending: the turn comes as long as the checks move. Success with the slot
    // held, or with it not held when the time ran out or the wait was ended; a failure
    // when the file cannot be used (the message says why).
    Status take(const std::string &path, int slots, std::chrono::steady_clock::time_point deadline,
                const PauseFunction &pause = {},
                std::chrono::steady_clock::duration stall = std::chrono::steady_clock::duration::zero());

private:
    int descriptor_ = -1;
};

} // namespace pexhost
