// The `pexhost user` subcommands: their table, the calls into the user base, and the
// messages that say what happened or what was wrong. Passwords are read into one bounded
// buffer that is wiped before the command returns.
#include "pexhost/cli/UserCommand.h"

#include "pexhost/common/CalendarDate.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/ssh/PublicKeyLine.h"
#include "pexhost/text/CodePage437.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/PasswordRule.h"
#include "pexhost/users/SshKeys.h"
#include "pexhost/users/UserStore.h"

#include "pexhost/common/FileDescriptor.h"
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <iomanip>
#include <memory>
#include <optional>

namespace pexhost {
namespace {

constexpr const char *user_description = R"(The sysop's commands on the user base (UserBase of pexhost.ini). Names are matched
without regard to case or to blanks: "sam  SYSOP" is Sam Sysop. Levels are whole numbers
from 0 to 65535. A NAME that begins with '-' goes after --: add -- "-Zed".
)";

constexpr std::size_t password_limit = 4096;

// Holds a password while it is read and used, and wipes it when it goes.
struct PasswordBuffer {
    std::array<char, password_limit + 1> bytes{};
    std::size_t size = 0;
    ~PasswordBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
    std::string_view text() const { return {bytes.data(), size}; }
};

// Reads one line (without its LF and a CR before it) from the descriptor.
Status read_password_line(int input, PasswordBuffer &password) {
    password.size = 0;
    bool any = false;
    for (;;) {
        char c;
        const ssize_t got = read(input, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Status::failure(std::string("cannot read the password: ") + std::strerror(errno));
        if (got == 0) {
            if (!any)
                return Status::failure("no password given (the input ended)");
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (password.size == password_limit)
            return Status::failure("the password is longer than " + std::to_string(password_limit) + " bytes");
        password.bytes[password.size++] = c;
    }
    if (password.size > 0 && password.bytes[password.size - 1] == '\r')
        --password.size;
    return Status::success();
}

// The whole of a file the sysop named (a pipe such as <(...) too); the failure says why it
// cannot be read: "cannot read FILE: No such file or directory", "...: it is a directory".
Status read_key_file(const std::string &path, std::string &text) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open())
        return Status::failure("cannot read " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (fstat(file.get(), &info) != 0)
        return Status::failure("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return Status::failure("cannot read " + path + ": it is a directory");
    if (!read_whole(file.get(), text))
        return Status::failure("cannot read " + path + ": " + std::strerror(errno));
    return Status::success();
}

// Asks on the terminal with echo off, and puts the terminal back as it was.
Status ask_password(int terminal, const std::string &prompt, std::ostream &err, PasswordBuffer &password) {
    termios saved{};
    if (tcgetattr(terminal, &saved) != 0)
        return Status::failure(std::string("cannot set up the terminal: ") + std::strerror(errno));
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(terminal, TCSAFLUSH, &quiet) != 0)
        return Status::failure(std::string("cannot turn off echo: ") + std::strerror(errno));
    err << prompt << std::flush;
    const Status read = read_password_line(terminal, password);
    tcsetattr(terminal, TCSAFLUSH, &saved);
    err << "\n" << std::flush;
    return read;
}

Status read_new_password(int input, const std::string &name, std::ostream &err, PasswordBuffer &password) {
    if (!isatty(input)) {
        if (Status read = read_password_line(input, password); !read)
            return read;
        return check_new_password(password.text());
    }
    if (Status first = ask_password(input, "New password for " + name + ": ", err, password); !first)
        return first;
    if (Status allowed = check_new_password(password.text()); !allowed)
        return allowed;
    PasswordBuffer again;
    if (Status second = ask_password(input, "The same password again: ", err, again); !second)
        return second;
    if (again.text() != password.text())
        return Status::failure("the two passwords differ; nothing was changed");
    return Status::success();
}

// A moment as the sysop reads it: the local date and time to the minute.
std::string shown_moment(std::time_t moment) {
    std::tm local{};
    char text[32] = "";
    if (localtime_r(&moment, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// One user command at work: the user base it acts on and where its text goes.
struct Command {
    const UserBaseAccess &access;
    std::ostream &out;
    std::ostream &err;

    // Stored texts are CP437 and may hold anything a caller typed: they reach the sysop's
    // terminal as glyphs, never as raw bytes a terminal could act on.
    static std::string shown(std::string_view cp437) { return harmless_text(cp437, Encoding::Utf8); }

    int error(const std::string &message) {
        err << "pexhost user: " << shown(message) << "\n";
        return 1;
    }
    int error(const Status &status) { return error(status.message()); }

    std::unique_ptr<UserStore> open_store(int &status) {
        std::unique_ptr<UserStore> store;
        if (access.database_path.empty()) {
            status = error("no user base is configured");
            return store;
        }
        if (Status opened = UserStore::open(access.database_path, store); !opened) {
            status = error(opened);
            return store;
        }
        // The sysop's edit (a ban above all) must survive a power cut, not only a crash.
        if (Status durable = store->make_commits_durable(); !durable) {
            status = error(durable);
            store.reset();
            return store;
        }
        store->set_name_hold(access.name_hold_seconds);
        return store;
    }

    // A name another user left lately is given (to a new user, or by a rename) only when the
    // sysop says so; the message says how. number: the user who takes it, 0 for a new one.
    bool may_take_name(const ParsedCommand &parsed, UserStore &store, const std::string &name, uint32_t number,
                       int &status) {
        if (parsed.has("reuse-name")) {
            store.set_name_hold(0);
            return true;
        }
        if (Status free = store.check_name_free(name, number); !free) {
            status = error(free.message() + "; --reuse-name gives it all the same");
            return false;
        }
        return true;
    }

    // The user base and the user NAME, for a command on that user's keys; false after saying
    // why (status is then the exit status).
    bool open_user(const std::string &name, std::unique_ptr<UserStore> &store, UserFields &user, int &status) {
        store = open_store(status);
        if (!store)
            return false;
        std::optional<UserFields> found;
        if (Status looked = store->find(name, found); !looked) {
            status = error(looked);
            return false;
        }
        if (!found) {
            status = error("no user named " + name);
            return false;
        }
        user = *found;
        return true;
    }

    // The same, with the user's keys read.
    bool open_keys(const std::string &name, std::unique_ptr<UserStore> &store, UserFields &user,
                   std::vector<SshPublicKey> &keys, int &status) {
        if (!open_user(name, store, user, status))
            return false;
        if (Status read = SshKeys(*store).list(user.name, keys); !read) {
            status = error(read);
            return false;
        }
        return true;
    }

    // key add NAME FILE: an OpenSSH public key line from FILE (- for standard input).
    int key_add(const ParsedCommand &parsed) {
        const std::string &file = parsed.words[1];
        std::string text;
        if (file == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else if (Status read = read_key_file(file, text); !read) {
            return error(read);
        }
        PublicKeyLine line;
        if (Status read = read_public_key_line(text, line); !read)
            return error((file == "-" ? std::string("standard input") : file) + ": " + read.message());
        int status = 0;
        std::unique_ptr<UserStore> store;
        UserFields user;
        if (!open_user(parsed.words[0], store, user, status))
            return status;
        if (Status added = SshKeys(*store).add(user.name, {line.type, line.base64, cp437_from_either(line.comment)});
            !added)
            return error(added);
        out << "key " << line.type << " " << line.fingerprint << " added for " << shown(user.name) << "\n";
        return 0;
    }

    int key_list(const ParsedCommand &parsed) {
        int status = 0;
        std::unique_ptr<UserStore> store;
        UserFields user;
        std::vector<SshPublicKey> keys;
        if (!open_keys(parsed.words[0], store, user, keys, status))
            return status;
        if (keys.empty())
            out << shown(user.name) << " has no SSH keys\n";
        for (const SshPublicKey &key : keys)
            out << key.type << " " << public_key_fingerprint(key.type, key.base64)
                << (key.comment.empty() ? "" : " " + shown(key.comment)) << "\n";
        return 0;
    }

    int key_remove(const ParsedCommand &parsed) {
        const std::string &fingerprint = parsed.words[1];
        int status = 0;
        std::unique_ptr<UserStore> store;
        UserFields user;
        std::vector<SshPublicKey> keys;
        if (!open_keys(parsed.words[0], store, user, keys, status))
            return status;
        for (const SshPublicKey &key : keys) {
            if (public_key_fingerprint(key.type, key.base64) != fingerprint)
                continue;
            if (Status removed = SshKeys(*store).remove(user.name, key); !removed)
                return error(removed);
            out << "removed the key " << fingerprint << " of " << shown(user.name) << "\n";
            return 0;
        }
        return error(user.name + " has no key with the fingerprint " + fingerprint);
    }

    // A language the modules know: one of Languages, spelt as there (the module compares
    // exactly, and sends a caller whose language it does not know its first language's
    // messages). False when it is not, said.
    bool known_language(const std::string &language, int &status) {
        if (access.languages.empty() ||
            std::find(access.languages.begin(), access.languages.end(), language) != access.languages.end())
            return true;
        std::string listed;
        for (const auto &each : access.languages)
            listed += (listed.empty() ? "" : ", ") + each;
        status = error("language \"" + language + "\" is not one of Languages in pexhost.ini (" + listed +
                       "); the module would send this user the messages of " + access.languages.front());
        return false;
    }

    // The fields given as options (--alias A ...), in the order of the user's fields.
    int add(const ParsedCommand &parsed) {
        UserFields user;
        user.name = parsed.words[0];
        // As a caller who registers gets it unless they choose: an empty language would match
        // no language of the modules' settings.
        user.language = access.default_language;
        user.level = access.new_user_level;
        user.expiry_level = access.new_user_expiry_level;
        for (const auto &[field, value] : parsed.options) {
            if (!is_user_field(field))
                continue; // a global option
            if (Status assigned = assign_user_field(user, field, value); !assigned)
                return error(assigned);
        }
        int status = 0;
        if (!known_language(user.language, status))
            return status;
        auto store = open_store(status);
        if (!store)
            return status;
        if (!may_take_name(parsed, *store, user.name, 0, status))
            return status;
        if (Status added = store->add(user); !added)
            return error(added);
        out << "added user " << user.number << ": " << shown(user.name) << "\n";
        return 0;
    }

    int set(const ParsedCommand &parsed) {
        const std::string &name = parsed.words[0];
        std::vector<std::pair<std::string, std::string>> assignments;
        for (std::size_t i = 1; i < parsed.words.size(); ++i) {
            const std::string &word = parsed.words[i];
            const auto equals = word.find('=');
            if (equals == std::string::npos)
                return parsed.usage_error("'" + word + "' is not FIELD=VALUE");
            std::string field = word.substr(0, equals);
            if (!is_user_field(field))
                return parsed.usage_error("unknown field '" + field +
                                          "' (the fields are name alias city phone language level "
                                          "expire-level expires)");
            assignments.emplace_back(std::move(field), word.substr(equals + 1));
        }
        int status = 0;
        for (const auto &[field, value] : assignments)
            if (field == "language" && !known_language(value, status))
                return status;
        auto store = open_store(status);
        if (!store)
            return status;
        for (const auto &[field, value] : assignments) {
            if (field != "name")
                continue;
            std::optional<UserFields> renamed;
            if (Status found = store->find(name, renamed); !found)
                return error(found);
            if (renamed && !may_take_name(parsed, *store, value, renamed->number, status))
                return status;
        }
        UserFields user;
        if (Status changed = store->set_fields(name, assignments, &user); !changed)
            return error(changed);
        out << "changed user " << user.number << ": " << shown(user.name) << "\n";
        return 0;
    }

    int show(const ParsedCommand &parsed) {
        const std::string &name = parsed.words[0];
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::optional<UserFields> user;
        if (Status found = store->find(name, user); !found)
            return error(found);
        if (!user)
            return error("no user named " + name);
        out << "number:       " << user->number << "\n"
            << "name:         " << shown(user->name) << "\n"
            << "alias:        " << shown(user->alias) << "\n"
            << "city:         " << shown(user->city) << "\n"
            << "phone:        " << shown(user->phone) << "\n"
            << "language:     " << shown(user->language) << "\n"
            << "level:        " << user->level << "\n"
            << "expire-level: " << user->expiry_level << "\n"
            << "password:     " << (store->has_password(user->name) ? "set" : "not set") << "\n";
        if (access.level_rights)
            for (const std::string &line : access.level_rights(user->level))
                out << line << "\n";
        // The user's calls, the time used today beside what the profile allows, and the date
        // the level expires.
        CallRecord calls;
        if (Status read = CallRecords(*store).read(user->number, calls); !read)
            return error(read);
        const bool called_today = calls.last_call_day == calendar_date_text(local_date(std::chrono::system_clock::now()));
        const int64_t seconds_today = called_today ? calls.seconds_on_day : 0;
        out << "expires:      " << (calls.expires.empty() ? "never" : calls.expires) << "\n"
            << "calls:        " << calls.calls
            << (calls.last_logon > 0 ? " (the last at " + shown_moment(calls.last_logon) + ")" : std::string()) << "\n"
            << "time today:   " << seconds_today / 60 << " min " << seconds_today % 60 << " s\n";
        // The names whose mail is still theirs, up to when they left each (for a user who had
        // others only, so that a plain user's record reads as it always did).
        NameHistory names;
        if (Status history = store->name_history(user->number, names); !history)
            return error(history);
        if (!names.former_names.empty())
            out << "former names:\n";
        for (const FormerName &former : names.former_names)
            out << "  " << shown(former.name) << " (until " << shown_moment(former.until) << ")\n";
        // The punishments and lifts of this user (and refusals of the name from before it was
        // a user's), oldest first.
        std::vector<RefusalEvent> events;
        if (Status history = RefusalHistory(*store).of(user->name, events); !history)
            return error(history);
        std::erase_if(events, [&](const RefusalEvent &event) {
            return event.user_number != 0 && event.user_number != user->number;
        });
        out << "refusals:" << (events.empty() ? "     none" : "") << "\n";
        for (const RefusalEvent &event : events)
            out << "  " << shown(describe_event(event)) << "\n";
        return 0;
    }

    int list(const ParsedCommand &parsed) {
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::vector<UserFields> users;
        if (Status listed = store->list(users); !listed)
            return error(listed);
        if (parsed.has("names")) {
            for (const auto &user : users)
                out << shown(user.name) << "\n";
            return 0;
        }
        if (users.empty()) {
            out << "no users\n";
            return 0;
        }
        out << "number  level  expire-level  name\n";
        for (const auto &user : users) {
            out << std::setw(6) << user.number << "  " << std::setw(5) << user.level << "  " << std::setw(12)
                << user.expiry_level << "  " << shown(user.name);
            if (!user.alias.empty())
                out << " (" << shown(user.alias) << ")";
            out << "\n";
        }
        return 0;
    }

    int remove(const ParsedCommand &parsed) {
        const std::string &name = parsed.words[0];
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::optional<UserFields> user;
        if (Status found = store->find(name, user); !found)
            return error(found);
        if (!user)
            return error("no user named " + name);
        if (Status removed = store->remove(name); !removed)
            return error(removed);
        out << "removed user " << user->number << ": " << shown(user->name) << "\n";
        return 0;
    }

    int passwd(const ParsedCommand &parsed) {
        const std::string &name = parsed.words[0];
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::optional<UserFields> user;
        if (Status found = store->find(name, user); !found)
            return error(found);
        if (!user)
            return error("no user named " + name);
        PasswordBuffer password;
        if (Status read = read_new_password(access.password_input, shown(user->name), err, password); !read)
            return error(read);
        // The caller types the password in CP437, so that is what is hashed.
        std::string cp437;
        const bool converted = convert_utf8_to_cp437(password.text(), cp437);
        const Status set = converted ? store->set_password(user->name, cp437) : Status::success();
        sodium_memzero(cp437.data(), cp437.size());
        if (!converted)
            return error("the password has a character that a caller's terminal cannot type (only "
                         "the letters and signs of code page 437 can be used); nothing was changed");
        if (!set)
            return error(set);
        out << "password set for " << shown(user->name) << "\n";
        return 0;
    }
};

// A subcommand's function: finds the user base (only now, so that --help needs none),
// then runs the member function. The first text_words words are names or fields and become
// CP437; any after them (a file, a fingerprint) are kept as given.
std::function<int(const ParsedCommand &)> acting(const FindUserBase &find, int (Command::*member)(const ParsedCommand &),
                                                 std::size_t text_words = unlimited_words) {
    return [find, member, text_words](const ParsedCommand &parsed) {
        // The sysop types UTF-8; names and fields are CP437 from here on, as callers type
        // them and the module sees them. The system directory is a path, kept as given.
        ParsedCommand typed = parsed;
        const auto to_cp437 = [&parsed](std::string &text) {
            std::string cp437;
            if (Status converted = cp437_from_utf8(text, cp437); !converted) {
                *parsed.err << parsed.path << ": " << converted.message()
                            << "; names and fields hold only what a caller's terminal can show\n";
                return false;
            }
            text = std::move(cp437);
            return true;
        };
        for (std::size_t i = 0; i < typed.words.size() && i < text_words; ++i)
            if (!to_cp437(typed.words[i]))
                return 1;
        for (auto &[option, value] : typed.options)
            if (option != "sysdir" && !to_cp437(value))
                return 1;
        UserBaseAccess access;
        if (!find(typed, access))
            return 1;
        Command command{access, *parsed.out, *parsed.err};
        return (command.*member)(typed);
    };
}

} // namespace

CommandSpec user_commands(const FindUserBase &find) {
    CommandSpec user{"user", "", "the user base: add, set, show, list, remove, passwd, key", user_description};
    // clang-format off
    user.subcommands = {
        {"add", "NAME", "add a user (the number is given by the user base)",
         "Adds a user. Without --language the user gets the first of Languages of pexhost.ini,\n"
         "as a caller who registers does. A name another user left (renamed or removed) less\n"
         "than NameHoldDays ago is refused unless --reuse-name is given; the new user does not\n"
         "read the private mail written to the name before. A language must be one of Languages,\n"
         "spelt as there (the module compares it exactly). The name new is reserved: typed at\n"
         "the login, it starts the registration of a new user.\n",
         {{"alias", 0, "A", "the alias (at most 35 characters)"},
          {"city", 0, "C", "the city"},
          {"phone", 0, "P", "the phone number"},
          {"language", 0, "L", "the language, as LangDesc_n of QUENLOW.INI spells it"},
          {"level", 0, "N", "the access level, 0..65535"},
          {"expire-level", 0, "N", "the level after a punishment, 0..65535"},
          {"reuse-name", 0, nullptr, "give a name another user left lately all the same"}},
         acting(find, &Command::add), {}, 1, 1},
        {"set", "NAME FIELD=VALUE...", "change fields: name alias city phone language level expire-level expires",
         "Changes the named fields of one user. The fields are name alias city phone language\n"
         "level expire-level expires. expires=YYYY-MM-DD is the last day of the user's level: at\n"
         "the first logon after it the level becomes the expire-level, once (expires= clears it).\n"
         "A renamed user keeps the mail of the name they leave, and that\n"
         "name is held from others for NameHoldDays; a name another user left lately is taken\n"
         "only with --reuse-name.\n",
         {{"reuse-name", 0, nullptr, "take a name another user left lately all the same"}},
         acting(find, &Command::set), {}, 2, unlimited_words},
        {"show", "NAME", "every field of one user",
         "Shows every field of one user, the expiry date, the calls and the time on line today,\n"
         "the names the user had before (with when each was left) and the user's refusals.\n",
         {},
         acting(find, &Command::show), {}, 1, 1},
        {"list", "", "every user, by number",
         "Lists every user by number: level, expiry level, name and alias.\n",
         {{"names", 0, nullptr, "only the names, one a line (for scripts and completion)"}},
         acting(find, &Command::list)},
        {"remove", "NAME", "remove a user",
         "Removes a user from the user base. The name is held from others for NameHoldDays of\n"
         "pexhost.ini, and the user's number is never given again.\n",
         {},
         acting(find, &Command::remove), {}, 1, 1},
        {"passwd", "NAME", "set the password (6 to 64 characters)",
         "Sets the password (6 to 64 characters): asked twice on a terminal, not shown; else\n"
         "one line of standard input.\n",
         {}, acting(find, &Command::passwd), {}, 1, 1},
        {"key", "", "the SSH public keys a user may log in with: add, list, remove",
         "The SSH public keys a user may log in with instead of the password. A key is held once\n"
         "per user; removing the user removes the keys.\n",
         {}, {},
         {
             {"add", "NAME FILE", "let NAME log in over SSH with the public key in FILE",
              "Lets NAME log in over SSH with the public key in FILE: one line of an OpenSSH .pub\n"
              "file (type, key, comment), or - for standard input.\n",
              {}, acting(find, &Command::key_add, 1), {}, 2, 2},
             {"list", "NAME", "NAME's SSH keys: type, fingerprint, comment",
              "Lists NAME's SSH keys: type, SHA256 fingerprint as ssh-keygen -l shows it, comment.\n",
              {}, acting(find, &Command::key_list), {}, 1, 1},
             {"remove", "NAME FINGERPRINT", "remove the key of that fingerprint",
              "Removes NAME's key of that fingerprint (SHA256:..., as key list shows it).\n",
              {}, acting(find, &Command::key_remove, 1), {}, 2, 2},
         }},
    };
    // clang-format on
    return user;
}

int run_user_command(const std::vector<std::string> &args, const UserBaseAccess &access, std::ostream &out,
                     std::ostream &err) {
    const CommandSpec user = user_commands([&](const ParsedCommand &, UserBaseAccess &found) {
        found = access;
        return true;
    });
    return run_command_words(user, "pexhost user", args, out, err);
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     const std::string &default_language, int password_input, std::ostream &out, std::ostream &err) {
    UserBaseAccess access;
    access.database_path = database_path;
    access.default_language = default_language;
    access.password_input = password_input;
    return run_user_command(args, access, out, err);
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path, int password_input,
                     std::ostream &out, std::ostream &err) {
    return run_user_command(args, database_path, "", password_input, out, err);
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path, std::ostream &out,
                     std::ostream &err) {
    return run_user_command(args, database_path, STDIN_FILENO, out, err);
}

} // namespace pexhost
