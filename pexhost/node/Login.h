// The caller's login at the telnet node: the name, the list of refused names, the password
// of a known user (three tries), and the registration of a new one. A user the sysop has
// not given a password cannot log in: claiming such an account by choosing its password
// at the first call would let anyone who knows the name take it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pexhost/config/HostConfig.h"
#include "pexhost/node/CallerTerminal.h"
#include "pexhost/users/UserRecord.h"
#include "pexhost/users/UserStore.h"

namespace pexhost {

struct LoginContext {
    UserStore &users;
    const HostConfig &config;
    std::string trashcan_path;                    // TRASHCAN.CTL of the system directory
    std::function<void(std::string_view)> log;    // one line of the system log
};

enum class LoginOutcome {
    Accepted,     // user holds the caller, as stored
    Refused,      // a refused name, or a user without a password; the call ends
    Failed,       // three wrong passwords, or too many bad names; the call ends
    Disconnected, // the caller went away
};

struct LoginResult {
    LoginOutcome outcome = LoginOutcome::Disconnected;
    UserFields user;
};

// The level and expiry level a newly registered caller gets.
constexpr uint16_t new_user_level = 10;
constexpr uint16_t new_user_expiry_level = 0;

// Runs the whole dialogue. Passwords are never echoed, logged or kept past their check.
LoginResult run_login(CallerTerminal &terminal, const LoginContext &context);

} // namespace pexhost
