// The login dialogue. Every line is bounded by the line editor; names are checked with the
// user base's own rules, and a name typed with control bytes in it is refused, not cleaned,
// so the name logged and stored is the one typed.
#include "pexhost/node/Login.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/guard/AddressKey.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/ssh/SshSide.h"
#include "pexhost/users/PasswordRule.h"
#include "pexhost/users/SshKeys.h"
#include "pexhost/users/UserName.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace pexhost {

namespace {
constexpr std::size_t name_bound = 35;
constexpr std::size_t field_bound = 25;
constexpr std::size_t password_bound = longest_password;
// How long a login waits for a turn at the password check when nothing sets a deadline.
constexpr auto default_check_wait = std::chrono::seconds(60);
constexpr int name_attempts = 5;
constexpr int password_attempts = 3;

constexpr uint8_t plain = 0x07, bright = 0x0F, warning = 0x0C, prompt = 0x0E;

// A line that does not outlive its use: the password's bytes are wiped when it goes.
struct SecretLine {
    std::string text;
    ~SecretLine() {
        if (!text.empty())
            sodium_memzero(text.data(), text.size());
    }
};

// Waits, as the node says or by sleeping; false when the wait was ended early.
bool pause_for(const LoginContext &context, std::chrono::milliseconds time) {
    if (context.pause)
        return context.pause(time);
    std::this_thread::sleep_for(time);
    return true;
}

// The end of the waits for one password check: the login's deadline, or when none is set,
// a bound of its own from the moment the password was typed.
std::chrono::steady_clock::time_point check_deadline(const LoginContext &context) {
    if (context.deadline != std::chrono::steady_clock::time_point::max())
        return context.deadline;
    return std::chrono::steady_clock::now() + default_check_wait;
}

using TimePoint = std::chrono::steady_clock::time_point;

std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// " from ADDRESS" for the log's lines about a caller, or nothing when the address is not
// known (a login driven from buffers).
std::string from(const LoginContext &context) {
    return context.address.empty() ? std::string() : " from " + context.address;
}
// The same at the end of a line, after what it says: " (from ADDRESS)".
// What the protections count the caller by: the address, or its IPv6 network (IPv6Prefix).
std::string counted_as(const LoginContext &context) {
    return counted_address(context.address, context.config.logins.ipv6_prefix);
}

std::string calling_from(const LoginContext &context) {
    return context.address.empty() ? std::string() : " (from " + context.address + ")";
}

void say(CallerTerminal &terminal, uint8_t attribute, std::string_view text) {
    terminal.color(attribute);
    terminal.print(text);
}

// A user whose record has no password yet: said to the caller and logged, for the sysop to
// set one.
void refuse_without_password(CallerTerminal &terminal, const LoginContext &context, const std::string &name) {
    context.log(name + " refused: no password has been set (pexhost user passwd)" + calling_from(context));
    say(terminal, warning, "No password has been set for you; please ask the sysop.\n");
}

// Caller text shown back to the caller: the CP437 renderer passes bytes, so control bytes
// must already be gone (names with them are refused before they are shown).
std::string shown(std::string_view text) { return harmless_text(text, Encoding::Cp437); }

std::optional<TypedLine> ask(CallerTerminal &terminal, std::string_view question, std::size_t bound,
                             LineEditor::Echo echo = LineEditor::Echo::Shown) {
    say(terminal, prompt, question);
    terminal.color(bright);
    return read_line(terminal, bound, echo);
}

bool read_password(CallerTerminal &terminal, std::string_view question, SecretLine &password) {
    std::optional<TypedLine> line = ask(terminal, question, password_bound, LineEditor::Echo::Hidden);
    if (!line)
        return false;
    // Copied, not moved: a short line is kept inside the string itself, and a move would
    // leave its bytes behind in the typed line, which is wiped whole here instead.
    password.text = line->text;
    if (!line->text.empty())
        sodium_memzero(line->text.data(), line->text.size());
    return true;
}

// Yes or no, Enter meaning the default; nullopt when the caller went away.
std::optional<bool> ask_yes_no(CallerTerminal &terminal, std::string_view question, bool default_yes) {
    say(terminal, prompt, question);
    while (true) {
        const std::optional<char> key = terminal.next_byte();
        if (!key)
            return std::nullopt;
        const char c = ascii_upper(*key);
        if (c == 'Y' || c == 'N' || c == '\r') {
            terminal.used_input();
            const bool yes = c == '\r' ? default_yes : c == 'Y';
            terminal.print(yes ? "Yes\n" : "No\n");
            return yes;
        }
    }
}

std::optional<std::string> ask_field(CallerTerminal &terminal, std::string_view question) {
    while (true) {
        std::optional<TypedLine> line = ask(terminal, question, field_bound);
        if (!line)
            return std::nullopt;
        if (!line->had_control)
            return trim(line->text);
        say(terminal, warning, "Control characters are not allowed here.\n");
    }
}

std::optional<std::string> ask_language(CallerTerminal &terminal, const HostConfig &config) {
    if (config.languages.empty())
        return std::string();
    if (config.languages.size() == 1)
        return config.languages.front();
    say(terminal, plain, "Languages:\n");
    for (std::size_t i = 0; i < config.languages.size() && i < 9; ++i)
        say(terminal, plain, "  " + std::to_string(i + 1) + ") " + config.languages[i] + "\n");
    const std::size_t count = std::min<std::size_t>(config.languages.size(), 9);
    say(terminal, prompt, "Your language [1-" + std::to_string(count) + ", Enter for 1]: ");
    while (true) {
        std::optional<char> key = terminal.next_byte();
        if (!key)
            return std::nullopt;
        if (*key == '\r')
            key = '1';
        if (*key >= '1' && static_cast<std::size_t>(*key - '0') <= count) {
            terminal.used_input();
            const std::string &language = config.languages[static_cast<std::size_t>(*key - '1')];
            terminal.print(language + "\n");
            return language;
        }
    }
}

enum class Gate { Check, Refused, Gone };

// Takes a turn at the limit on password checks at once, waiting within the login's time,
// and past it while other checks go on ending: a busy machine is no fault of the caller's,
// whose password is typed. Refused (said to the caller and logged) when no turn came in
// that time or no check ended for a whole LoginTimeout, Gone when the wait was ended (the
// caller hung up, or the system stops): the node says which.
Gate take_check_slot(CallerTerminal &terminal, const LoginContext &context, TimePoint deadline, PasswordCheckSlot &slot) {
    if (context.check_lock_path.empty())
        return Gate::Check;
    bool ended = false;
    const auto pause = [&](std::chrono::milliseconds time) {
        ended = !pause_for(context, time);
        return !ended;
    };
    const Status taken = slot.take(context.check_lock_path, password_check_limit(context.config.logins), deadline,
                                   pause, std::chrono::seconds(context.config.login_timeout_seconds));
    if (taken && slot.held())
        return Gate::Check;
    if (taken && ended)
        return Gate::Gone;
    context.log("login from " + context.address + ": no turn for a password check" +
                (taken ? std::string(" in time") : ": " + taken.message()));
    say(terminal, warning, "Sorry, the system is too busy to check your password; please call again later.\n");
    return Gate::Refused;
}

// Waits until the throttle lets the password of `name` from the caller's address be
// checked, and counts the check (LoginRecord::claim). Refused when the address is banned
// or the wait would outlast the login's time (both said and logged), Gone when the wait
// was ended.
Gate pass_throttle(CallerTerminal &terminal, const LoginContext &context, TimePoint deadline, const std::string &name,
                   LoginAttempt &attempt) {
    if (context.record == nullptr)
        return Gate::Check;
    bool told = false;
    while (true) {
        ThrottleDecision decision;
        if (Status claimed = context.record->claim(counted_as(context), name_key(name), context.now(),
                                                   context.config.logins, decision, attempt);
            !claimed) {
            // The record cannot be read or written: no check runs uncounted.
            context.log("login of " + name + " from " + context.address + " refused: " + claimed.message());
            say(terminal, warning, "Sorry, no logins are possible now.\n");
            return Gate::Refused;
        }
        if (decision.verdict == Verdict::Check)
            return Gate::Check;
        if (decision.verdict == Verdict::Banned) {
            context.log("login from " + context.address + " refused: the address is banned");
            say(terminal, warning, "Too many failed logins from your address. Please call again later.\n");
            return Gate::Refused;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(decision.until - context.now());
        if (std::chrono::steady_clock::now() + wait > deadline) {
            context.log("login of " + name + " from " + context.address +
                        " refused: the delay after failed logins outlasts the login time");
            say(terminal, warning, "Too many failed logins. Please call again later.\n");
            return Gate::Refused;
        }
        if (wait.count() > 0 && context.suspect)
            context.suspect();
        if (!told && wait > std::chrono::milliseconds(500)) {
            say(terminal, plain, "One moment, please.\n");
            told = true;
        }
        if (wait.count() > 0 && !pause_for(context, wait))
            return Gate::Gone;
    }
}

LoginResult registration(CallerTerminal &terminal, const LoginContext &context, const std::string &name) {
    LoginResult result;
    UserFields user;
    user.name = name;
    // NewUserLevel and NewUserExpireLevel of pexhost.ini, checked there to fit 16 bits.
    user.level = static_cast<uint16_t>(context.config.new_user_level);
    user.expiry_level = static_cast<uint16_t>(context.config.new_user_expiry_level);
    say(terminal, plain, "\nWelcome, " + shown(name) + ". A few questions first.\n");
    std::optional<std::string> field;
    if (!(field = ask_field(terminal, "Alias (Enter for none): ")))
        return result;
    user.alias = *field;
    if (!(field = ask_field(terminal, "City: ")))
        return result;
    user.city = *field;
    if (!(field = ask_field(terminal, "Phone (Enter for none): ")))
        return result;
    user.phone = *field;
    if (!(field = ask_language(terminal, context.config)))
        return result;
    user.language = *field;

    SecretLine password;
    while (true) {
        SecretLine again;
        if (!read_password(terminal,
                           "Choose a password (" + std::to_string(shortest_password) + " to " +
                               std::to_string(longest_password) + " characters): ",
                           password))
            return result;
        if (Status allowed = check_new_password(password.text); !allowed) {
            say(terminal, warning, "That password cannot be used: " + allowed.message() + ".\n");
            continue;
        }
        if (!read_password(terminal, "The same password again: ", again))
            return result;
        if (again.text == password.text)
            break;
        say(terminal, warning, "The two passwords differ; once more.\n");
    }
    PasswordCheckSlot slot;
    if (const Gate gate = take_check_slot(terminal, context, check_deadline(context), slot); gate != Gate::Check) {
        if (gate == Gate::Refused)
            result.outcome = LoginOutcome::Failed;
        return result;
    }
    if (Status added = context.users.add(user); !added) {
        say(terminal, warning, "Sorry, you cannot be registered now; please call again later.\n");
        context.log("registration of " + name + " failed: " + added.message());
        result.outcome = LoginOutcome::Failed;
        return result;
    }
    if (Status set = context.users.set_password(user.name, password.text); !set) {
        // A user without a password cannot log in, so the record stays harmless.
        say(terminal, warning, "Sorry, your password could not be stored; please call again later.\n");
        context.log("registration of " + name + ": the password could not be stored: " + set.message());
        result.outcome = LoginOutcome::Failed;
        return result;
    }
    if (context.record != nullptr)
        if (Status counted = context.record->add_registration(counted_as(context), context.now()); !counted)
            context.log("registration of " + name + " not counted: " + counted.message());
    context.log(name + " registered as a new user from " + context.address);
    say(terminal, plain, "You are registered.\n");
    result.outcome = LoginOutcome::Accepted;
    result.user = user;
    return result;
}

// Whether the caller's address may register one more user now; when not, says so and logs.
bool may_register(CallerTerminal &terminal, const LoginContext &context, const std::string &name) {
    const int allowed = context.config.logins.registrations_per_hour;
    int count = 0;
    if (context.record != nullptr) {
        if (Status counted = context.record->registrations_in_last_hour(counted_as(context), context.now(), count);
            !counted) {
            context.log("registration of " + name + " from " + context.address + " refused: " + counted.message());
            say(terminal, warning, "Sorry, you cannot be registered now; please call again later.\n");
            return false;
        }
    }
    if (count < allowed)
        return true;
    context.log("registration of " + name + " from " + context.address + " refused: " + std::to_string(count) +
                " new users from that address in the last hour");
    say(terminal, warning,
        allowed == 0 ? "New users cannot register here.\n"
                     : "No more new users from your address for now; please call again later.\n");
    return false;
}

// Whether name may log in at all: not on the list of refused names, and the user base
// answers. False (with result's outcome set, said and logged) when the call ends; user is
// the stored record, or nullopt for a name not known.
bool screen_name(CallerTerminal &terminal, const LoginContext &context, const std::string &name, LoginResult &result,
                 std::optional<UserFields> &user) {
    // A refusal of this name whose time is up is lifted first, and logged.
    std::vector<std::string> lapsed;
    if (Status lifted = lift_lapsed_refusals(context.refused_names, context.users, context.config.refusals,
                                             std::time(nullptr), false, lapsed, name);
        !lifted)
        context.log("lapsed refusals not lifted: " + lifted.message());
    for (const std::string &lapse : lapsed)
        context.log(lapse);
    bool refused = false;
    if (Status checked = context.refused_names.find(name, refused); !checked) {
        // The list cannot be read: nobody is let in, as the list may name this caller.
        context.log(name + " refused: " + checked.message() + calling_from(context));
        say(terminal, warning, "Sorry, no logins are possible now.\n");
        result.outcome = LoginOutcome::Refused;
        return false;
    }
    if (refused) {
        context.log(name + " refused: the name is on the list of refused names" + calling_from(context));
        say(terminal, warning, "Sorry, " + shown(name) + " may not log in here.\n");
        result.outcome = LoginOutcome::Refused;
        return false;
    }
    if (Status found = context.users.find(name, user); !found) {
        context.log("login of " + name + " failed: " + found.message());
        say(terminal, warning, "Sorry, the user base cannot be read now.\n");
        result.outcome = LoginOutcome::Failed;
        return false;
    }
    // A record found by a key its name no longer has (edited by hand) is said to be so,
    // not taken for a user without a password.
    if (user) {
        if (Status consistent = context.users.check_name_key(*user); !consistent) {
            context.log(name + " refused: " + consistent.message() + calling_from(context));
            say(terminal, warning, "Sorry, your record in the user base needs the sysop's attention.\n");
            result.outcome = LoginOutcome::Refused;
            return false;
        }
    }
    return true;
}

enum class Try { Matched, Wrong, Ended };

// A failed login of the address, counted (a ban included) and logged in the one form the
// log's readers (fail2ban) know: "login failed from ADDRESS: WHY". True when the address is
// banned by it (said to the caller).
bool count_failure(CallerTerminal &terminal, const LoginContext &context, const std::string &why) {
    context.log("login failed from " + context.address + ": " + why);
    if (context.suspect)
        context.suspect();
    bool banned = false;
    if (context.record != nullptr) {
        if (Status counted_failure = context.record->failed(counted_as(context), context.now(), context.config.logins,
                                                            banned);
            !counted_failure)
            context.log("a failed login from " + context.address + " could not be counted: " + counted_failure.message());
    }
    if (banned) {
        context.log("address " + counted_as(context) + " banned for " + std::to_string(context.config.logins.ban_seconds) +
                    " s after " + std::to_string(context.config.logins.ban_after) + " failed logins");
        say(terminal, warning, "Too many failed logins from your address; goodbye.\n");
    }
    return banned;
}

// A name the user base does not know costs what a wrong password costs: the address's delay
// before the answer, and a failure of the address once it is not registered. Without that,
// the answer "not known here" lets names be tried at the speed of the line. Check when the
// answer may be given (attempt then counts it), Refused or Gone as pass_throttle says.
Gate throttle_unknown_name(CallerTerminal &terminal, const LoginContext &context, const std::string &name,
                           LoginAttempt &attempt) {
    return pass_throttle(terminal, context, check_deadline(context), name, attempt);
}

// One password for a known user with a password: the throttle, a turn at the limit on
// checks, the check, and the counting of a failure (a ban included). Matched and Ended set
// result; Wrong has said so, and the caller may try again.
Try try_password(CallerTerminal &terminal, const LoginContext &context, const UserFields &user,
                 std::string_view password, LoginResult &result) {
    const TimePoint deadline = check_deadline(context);
    LoginAttempt counted;
    const Gate gate = pass_throttle(terminal, context, deadline, user.name, counted);
    if (gate != Gate::Check) {
        if (gate == Gate::Refused)
            result.outcome = LoginOutcome::Failed;
        return Try::Ended;
    }
    bool matches = false;
    {
        PasswordCheckSlot slot;
        if (const Gate turn = take_check_slot(terminal, context, deadline, slot); turn != Gate::Check) {
            // No check ran: the count it was given is taken back.
            if (context.record != nullptr)
                (void)context.record->take_back(counted);
            if (turn == Gate::Refused)
                result.outcome = LoginOutcome::Failed;
            return Try::Ended;
        }
        if (Status checked = context.users.check_password(user.name, password, matches); !checked) {
            context.log("login of " + user.name + " failed: " + checked.message());
            result.outcome = LoginOutcome::Failed;
            return Try::Ended;
        }
    }
    if (matches) {
        if (context.record != nullptr)
            if (Status taken_back = context.record->matched(counted, counted_as(context), name_key(user.name),
                                                            context.now());
                !taken_back)
                context.log("the login of " + user.name + " stays counted as failed: " + taken_back.message());
        context.log(user.name + " logged on" + from(context));
        result.outcome = LoginOutcome::Accepted;
        result.user = user;
        return Try::Matched;
    }
    // One line per failure, the address before the caller's text: the form that
    // contrib/fail2ban/pexhost.conf reads.
    say(terminal, warning, "Wrong password.\n");
    if (count_failure(terminal, context, "wrong password for " + user.name)) {
        result.outcome = LoginOutcome::Failed;
        return Try::Ended;
    }
    return Try::Wrong;
}

} // namespace

LoginResult run_login(CallerTerminal &terminal, const LoginContext &context) {
    LoginResult result;
    if (context.record != nullptr) {
        // The listener turns banned addresses away; this holds when it could not tell.
        bool banned = false;
        if (Status checked = context.record->is_banned(counted_as(context), context.now(), banned); checked && banned) {
            context.log("call from " + context.address + " refused: the address is banned");
            say(terminal, warning, "Too many failed logins from your address. Please call again later.\n");
            result.outcome = LoginOutcome::Refused;
            return result;
        }
    }
    // Typed at the name prompt, `new` asks for the name to register under, as the SSH
    // login `new` opens this dialogue to register.
    bool registering = false;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::optional<TypedLine> line = ask(
            terminal, registering ? "The name you want to be known by: " : "Your name: ", name_bound);
        if (!line)
            return result;
        if (line->had_control) {
            say(terminal, warning, "Control characters are not allowed in a name.\n");
            continue;
        }
        // Blanks around and between the words do not count: "Sam  Sysop" is Sam Sysop.
        const std::string name = tidy_name(line->text);
        if (name_key(name).empty())
            continue;
        if (is_registration_name(name)) {
            if (!registering)
                say(terminal, plain, "Registering a new user.\n");
            registering = true;
            continue;
        }
        UserFields probe;
        probe.name = name;
        if (Status valid = validate_user_fields(probe); !valid) {
            say(terminal, warning, "That name cannot be used: " + valid.message() + ".\n");
            continue;
        }

        std::optional<UserFields> user;
        if (!screen_name(terminal, context, name, result, user))
            return result;
        if (!user) {
            LoginAttempt counted;
            if (const Gate gate = throttle_unknown_name(terminal, context, name, counted); gate != Gate::Check) {
                if (gate == Gate::Refused)
                    result.outcome = LoginOutcome::Failed;
                return result;
            }
            // Only a registration makes the name no failure.
            const auto unregistered = [&](const std::string &why) {
                if (count_failure(terminal, context, why + " " + name)) {
                    result.outcome = LoginOutcome::Failed;
                    return false;
                }
                return true;
            };
            if (Status usable = check_new_name(name); !usable) {
                say(terminal, warning, "That name cannot be used for a new user: " + usable.message() + ".\n");
                if (!unregistered("unknown name"))
                    return result;
                continue;
            }
            // A name another user left lately is theirs still: what is written to it must
            // not reach a newcomer. The caller is told no more than that it is taken.
            if (Status free = context.users.check_name_free(name); !free) {
                context.log("registration of " + name + " from " + context.address + " refused: " + free.message());
                say(terminal, warning, "That name is not free; please choose another.\n");
                if (!unregistered("unknown name"))
                    return result;
                continue;
            }
            const std::optional<bool> register_now =
                registering
                    ? std::optional<bool>(true)
                    : ask_yes_no(terminal, shown(name) + " is not known here. Register as a new user? [Y/n] ", true);
            if (!register_now) {
                (void)unregistered("unknown name");
                return result;
            }
            if (!*register_now) {
                if (!unregistered("unknown name"))
                    return result;
                continue;
            }
            if (context.record != nullptr)
                (void)context.record->take_back(counted);
            if (!may_register(terminal, context, name)) {
                result.outcome = LoginOutcome::Refused;
                return result;
            }
            return registration(terminal, context, name);
        }
        if (registering) {
            say(terminal, warning, "That name is taken; please choose another.\n");
            continue;
        }

        if (!context.users.has_password(user->name)) {
            refuse_without_password(terminal, context, user->name);
            result.outcome = LoginOutcome::Refused;
            return result;
        }
        for (int tries = 1; tries <= password_attempts; ++tries) {
            SecretLine password;
            if (!read_password(terminal, "Password: ", password))
                return result;
            if (try_password(terminal, context, *user, password.text, result) != Try::Wrong)
                return result;
        }
        context.log(user->name + ": three wrong passwords; the call is ended" + calling_from(context));
        say(terminal, warning, "Too many wrong passwords. Goodbye.\n");
        result.outcome = LoginOutcome::Failed;
        return result;
    }
    context.log("a caller" + from(context) + " gave no usable name in " + std::to_string(name_attempts) +
                " tries; the call is ended");
    result.outcome = LoginOutcome::Failed;
    return result;
}

namespace {

// What the name given with an SSH login finds: a known user, who may log in by this name.
// False, with result's outcome Refused (said and logged), when the call ends here.
bool known_user(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name, bool check_ban,
                LoginResult &result, std::optional<UserFields> &user) {
    result.outcome = LoginOutcome::Refused;
    if (context.record != nullptr && check_ban) {
        bool banned = false;
        if (Status checked = context.record->is_banned(counted_as(context), context.now(), banned); checked && banned) {
            context.log("call from " + context.address + " refused: the address is banned");
            say(terminal, warning, "Too many failed logins from your address. Please call again later.\n");
            return false;
        }
    }
    if (std::any_of(typed_name.begin(), typed_name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        say(terminal, warning, "Control characters are not allowed in a name.\n");
        return false;
    }
    const std::string name = tidy_name(typed_name);
    UserFields probe;
    probe.name = name;
    if (Status valid = validate_user_fields(probe); !valid || name_key(name).empty()) {
        say(terminal, warning,
            "That name cannot be used: " + (valid ? std::string("it is empty") : valid.message()) + ".\n");
        return false;
    }
    if (!screen_name(terminal, context, name, result, user))
        return false;
    if (!user) {
        result.outcome = LoginOutcome::Refused;
        LoginAttempt counted;
        if (throttle_unknown_name(terminal, context, name, counted) != Gate::Check)
            return false;
        say(terminal, warning, shown(name) + " is not known here; to register, log in as new.\n");
        (void)count_failure(terminal, context, "unknown name " + name);
        return false;
    }
    return true;
}

} // namespace

LoginResult check_key_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name,
                            const std::string &type, const std::string &base64, bool signed_try) {
    LoginResult result;
    std::optional<UserFields> user;
    if (!known_user(terminal, context, typed_name, true, result, user))
        return result;
    std::vector<SshPublicKey> keys;
    if (Status read = SshKeys(context.users).list(user->name, keys); !read) {
        context.log("login of " + user->name + " failed: " + read.message());
        say(terminal, warning, "Sorry, the user base cannot be read now.\n");
        result.outcome = LoginOutcome::Failed;
        return result;
    }
    const bool held = std::any_of(keys.begin(), keys.end(),
                                  [&](const SshPublicKey &key) { return key.type == type && key.base64 == base64; });
    // A key not on file is no failure: a client offers each key it has, then the password.
    result.outcome = held ? LoginOutcome::Accepted : LoginOutcome::WrongPassword;
    if (held && signed_try) {
        const SshSide *side = nullptr;
        const std::string fingerprint = ssh_side(side).ok() ? side->public_key_fingerprint(type, base64) : type;
        context.log(user->name + " logged on with the SSH key " + fingerprint + from(context));
        result.user = *user;
    }
    return result;
}

namespace {

// Whether the user has a key to log in with; a list that cannot be read counts as one, for
// the key's own check to say so.
bool has_ssh_key(const LoginContext &context, const std::string &name) {
    std::vector<SshPublicKey> keys;
    return !SshKeys(context.users).list(name, keys) || !keys.empty();
}

} // namespace

LoginResult check_name_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name) {
    LoginResult result;
    std::optional<UserFields> user;
    if (!known_user(terminal, context, typed_name, true, result, user))
        return result;
    if (!context.users.has_password(user->name) && !has_ssh_key(context, user->name)) {
        refuse_without_password(terminal, context, user->name);
        return result;
    }
    result.outcome = LoginOutcome::WrongPassword;
    return result;
}

LoginResult check_login(CallerTerminal &terminal, const LoginContext &context, std::string_view typed_name,
                        std::string_view password, int try_number) {
    LoginResult result;
    std::optional<UserFields> user;
    if (!known_user(terminal, context, typed_name, try_number == 1, result, user))
        return result;
    if (!context.users.has_password(user->name)) {
        refuse_without_password(terminal, context, user->name);
        return result;
    }
    switch (try_password(terminal, context, *user, password, result)) {
    case Try::Matched:
    case Try::Ended: return result;
    case Try::Wrong: break;
    }
    if (try_number < password_attempts) {
        result.outcome = LoginOutcome::WrongPassword;
        return result;
    }
    context.log(user->name + ": three wrong passwords; the call is ended" + calling_from(context));
    say(terminal, warning, "Too many wrong passwords. Goodbye.\n");
    result.outcome = LoginOutcome::Failed;
    return result;
}

} // namespace pexhost
