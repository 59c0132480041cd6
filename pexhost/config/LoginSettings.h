// The [Logins] section of pexhost.ini: how the node defends its logins. Failed password
// checks are throttled per address and per name (a delay that doubles with each failure),
// an address with too many failures is banned for a while, Argon2id checks are limited
// across all nodes, and registrations are limited per address. Every key is optional and
// every default is safe for a node on the Internet. A call holds no node while it logs in:
// it has one of the login slots, and when they are all taken the oldest login that has had
// its slot time is ended to make room.
#pragma once

namespace pexhost {

struct LoginSettings {
    int failure_delay_milliseconds = 1000;  // after the first failure; doubled after each next one
    int longest_delay_milliseconds = 30000; // the delay grows no further
    int failure_window_seconds = 600;       // failures older than this are forgotten
    int ban_after = 10;                     // failures of one address in the window; 0: never
    int ban_seconds = 3600;                 // how long a banned address is turned away
    int password_checks = 0;                // Argon2id checks at once, all nodes; 0: from memory
    int registrations_per_hour = 3;         // new users per address and hour
    int known_address_days = 90;            // a name's logins from an address exempt it from the name's delay
    int login_slots = 0;                    // calls logging in at once; 0: twice the nodes, at least 32
    int login_slot_seconds = 20;            // a login's time before it may be ended for a new call
    int nodes_per_user = 1;                 // calls of one user on line at once; 0: no limit
    int ipv6_prefix = 64;                   // an IPv6 caller counts by its network of these bits
};

// The login slots for that many nodes: LoginSlots, or when it is 0 twice the nodes and at
// least 32.
inline int login_slots_for(const LoginSettings &settings, int nodes) {
    if (settings.login_slots > 0)
        return settings.login_slots;
    return nodes * 2 > 32 ? nodes * 2 : 32;
}

// One key of [Logins]: a whole number from minimum to maximum, kept in value.
struct LoginSettingKey {
    const char *name;
    int minimum, maximum;
    int LoginSettings::*value;
    const char *help;
};

inline constexpr LoginSettingKey login_setting_keys[] = {
    {"FailureDelay", 0, 60000, &LoginSettings::failure_delay_milliseconds,
     "milliseconds from 0 to 60000 before the next try after a failed login (doubled after each "
     "further failure), e.g. FailureDelay = 1000"},
    {"LongestDelay", 0, 600000, &LoginSettings::longest_delay_milliseconds,
     "milliseconds from 0 to 600000, the longest delay after failed logins, e.g. LongestDelay = 30000"},
    {"FailureWindow", 1, 86400, &LoginSettings::failure_window_seconds,
     "seconds from 1 to 86400 that a failed login counts, e.g. FailureWindow = 600"},
    {"BanAfter", 0, 1000, &LoginSettings::ban_after,
     "failed logins of one address from 0 to 1000 after which it is banned, 0 for never, e.g. "
     "BanAfter = 10"},
    {"BanTime", 1, 604800, &LoginSettings::ban_seconds,
     "seconds from 1 to 604800 that a banned address is turned away, e.g. BanTime = 3600"},
    {"PasswordChecks", 0, 256, &LoginSettings::password_checks,
     "password checks at once from 1 to 256 (each takes 64 MiB), 0 to size it from the machine's "
     "memory, e.g. PasswordChecks = 4"},
    {"RegistrationsPerHour", 0, 1000, &LoginSettings::registrations_per_hour,
     "new users per address and hour from 0 to 1000, 0 for no registration at the node, e.g. "
     "RegistrationsPerHour = 3"},
    {"KnownAddressDays", 0, 3650, &LoginSettings::known_address_days,
     "days from 0 to 3650 that a user's login from an address spares the user's next logins from "
     "there the delay of the name, 0 for never, e.g. KnownAddressDays = 90"},
    {"LoginSlots", 0, 1000, &LoginSettings::login_slots,
     "calls from 1 to 1000 that may be logging in at once, 0 for twice the nodes and at least 32, "
     "e.g. LoginSlots = 64"},
    {"LoginSlotTime", 1, 3600, &LoginSettings::login_slot_seconds,
     "seconds from 1 to 3600 that a login keeps its slot before it may be ended to make room for "
     "a new call when every slot is taken, e.g. LoginSlotTime = 20"},
    {"NodesPerUser", 0, 250, &LoginSettings::nodes_per_user,
     "calls from 1 to 250 that one user may have on line at once, 0 for no limit, e.g. "
     "NodesPerUser = 1"},
    {"IPv6Prefix", 1, 128, &LoginSettings::ipv6_prefix,
     "bits from 1 to 128 of an IPv6 address that the throttle, the bans and the registration limit count a caller by "
     "(one site holds a whole /64), 128 for single addresses, e.g. IPv6Prefix = 64"},
};

} // namespace pexhost
