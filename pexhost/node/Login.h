// The caller's login at the telnet node: the name, the list of refused names, the password
// of a known user (three tries, throttled per address and per name, each check waiting for
// a free slot of the limit on checks at once), and the registration of a new one (limited
// per address and hour). A user the sysop has
// not given a password cannot log in: claiming such an account by choosing its password
// at the first call would let anyone who knows the name take it. An SSH login, whose name
// and password (or key) come with the connection, goes through the same checks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pexhost/config/HostConfig.h"
#include "pexhost/guard/LoginRecord.h"
#include "pexhost/guard/PasswordCheckLimit.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/users/UserRecord.h"
#include "pexhost/users/UserStore.h"

namespace pexhost {

struct LoginContext {
    UserStore &users;
    const HostConfig &config;
    RefusedNames refused_names;                // TRASHCAN.CTL of the system directory
    std::function<void(std::string_view)> log; // one line of the system log
    // The login protections. Without a record nothing is throttled or counted, and without
    // a lock path the checks are not limited (the dialogue's tests from buffers).
    LoginRecord *record = nullptr; // shared with every node and the listener
    std::string address{};         // the caller's address, without the port
    std::string check_lock_path{}; // PasswordCheckLimit.h's lock file
    // Every wait of the login (a throttle's delay, a turn for the check) ends by then.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    PauseFunction pause{};                    // how the login waits; empty: it sleeps
    std::function<Moment()> now = moment_now; // the record's clock
    // Called when the login fails a check (a wrong password, a name that is not a user's) or
    // waits out the delay after failed logins: the listener ends such a login first when it
    // needs a login slot. Empty: nobody is told.
    std::function<void()> suspect{};
};

enum class LoginOutcome {
    Accepted,      // user holds the caller, as stored
    Refused,       // a refused name, or a user without a password; the call ends
    Failed,        // three wrong passwords, or too many bad names; the call ends
    Disconnected,  // the caller went away
    WrongPassword, // check_login, check_key_login: a wrong password or a key not held; the caller may try again
};

struct LoginResult {
    LoginOutcome outcome = LoginOutcome::Disconnected;
    UserFields user;
};

// Runs the whole dialogue. Passwords are never echoed, logged or kept past their check.
LoginResult run_login(CallerTerminal &terminal, const LoginContext &context);

// One login whose name and password came together, as an SSH client sends them; try_number
// counts this call's tries from 1. The checks are the dialogue's (a banned address, the
// list of refused names, a user without a password, the throttle, the limit on checks at
// once, the count of failures and the ban), and so are the words said on terminal; a name
// not known is refused, as registering needs the dialogue. The third wrong password is
// Failed.
LoginResult check_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name,
                        std::string_view password, int try_number);

// An SSH public key offered for the name (type "ssh-ed25519" ..., and its base64): the same
// refusals as check_login, then Accepted when the user holds the key (with the user, and
// logged, once signed_try says the client proved it has the private key) or WrongPassword
// when not, which the caller may follow with another key or the password.
LoginResult check_key_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name,
                            const std::string &type, const std::string &base64, bool signed_try);

// The name alone, as an SSH client's first try ("none") brings it: the same refusals as
// check_login (a banned address, a refused name, a name not known, a user without a
// password), said on terminal and logged, so the call can end before any password is asked
// for; WrongPassword when the name may go on to a password or a key.
LoginResult check_name_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name);

} // namespace pexhost
