// The `pexhost user` subcommands: argument parsing, the calls into the user base, and the
// messages that say what happened or what was wrong. Passwords are read into one bounded
// buffer that is wiped before the command returns.
#include "pexhost/cli/UserCommand.h"

#include "pexhost/screen/Screen.h"
#include "pexhost/ssh/PublicKeyLine.h"
#include "pexhost/users/PasswordRule.h"
#include "pexhost/users/UserStore.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <iomanip>
#include <memory>
#include <optional>

namespace pexhost {
namespace {

constexpr const char *usage = R"(Usage: pexhost user COMMAND

  add NAME [--alias A] [--city C] [--phone P] [--language L] [--level N] [--expire-level N]
                          add a user (the number is given by the user base)
  set NAME FIELD=VALUE... change fields: name alias city phone language level expire-level
  show NAME               every field of one user
  list                    every user, by number
  remove NAME             remove a user
  passwd NAME             set the password (6 to 64 characters): asked twice on a
                          terminal (not shown), else one line of standard input
  key add NAME FILE       let NAME log in over SSH with the public key in FILE (an
                          OpenSSH .pub file, or - for standard input)
  key list NAME           NAME's SSH keys: type, fingerprint, comment
  key remove NAME FINGERPRINT   remove the key of that fingerprint (SHA256:..., as listed)

Names are matched without regard to case or to blanks: "sam  SYSOP" is Sam Sysop. Levels are whole numbers from 0 to 65535.
--help anywhere only shows this. A NAME that begins with '-' goes after --: add -- "-Zed".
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
            return Status::failure("the password is longer than " +
                                   std::to_string(password_limit) + " bytes");
        password.bytes[password.size++] = c;
    }
    if (password.size > 0 && password.bytes[password.size - 1] == '\r')
        --password.size;
    return Status::success();
}

// Asks on the terminal with echo off, and puts the terminal back as it was.
Status ask_password(int terminal, const std::string &prompt, std::ostream &err,
                    PasswordBuffer &password) {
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

Status read_new_password(int input, const std::string &name, std::ostream &err,
                         PasswordBuffer &password) {
    if (!isatty(input)) {
        if (Status read = read_password_line(input, password); !read)
            return read;
        return check_new_password(password.text());
    }
    if (Status first = ask_password(input, "New password for " + name + ": ", err, password);
        !first)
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

struct Command {
    const std::vector<std::string> &args;
    const std::string &database_path;
    const std::string &default_language; // for `add` without --language
    int password_input;
    std::ostream &out;
    std::ostream &err;

    // Stored texts are CP437 and may hold anything a caller typed: they reach the sysop's
    // terminal as glyphs, never as raw bytes a terminal could act on.
    static std::string shown(std::string_view cp437) { return harmless_text(cp437, Encoding::Utf8); }

    int usage_error(const std::string &message) {
        err << "pexhost user: " << shown(message) << "\n(pexhost user --help shows the commands)\n";
        return 2;
    }
    int error(const std::string &message) {
        err << "pexhost user: " << shown(message) << "\n";
        return 1;
    }
    int error(const Status &status) { return error(status.message()); }

    std::unique_ptr<UserStore> open_store(int &status) {
        std::unique_ptr<UserStore> store;
        if (database_path.empty()) {
            status = error("no user base is configured");
            return store;
        }
        if (Status opened = UserStore::open(database_path, store); !opened) {
            status = error(opened);
            return store;
        }
        // The sysop's edit (a ban above all) must survive a power cut, not only a crash.
        if (Status durable = store->make_commits_durable(); !durable) {
            status = error(durable);
            store.reset();
        }
        return store;
    }

    int run() {
        if (args.empty()) {
            err << usage;
            return 2;
        }
        if (asks_for_help(args)) {
            out << usage;
            return 0;
        }
        // `--` before the NAME lets a name begin with '-'; without it such a word is a
        // mistyped option, never a name to act on.
        if (args.size() >= 3 && args[1] == "--") {
            std::vector<std::string> named(args);
            named.erase(named.begin() + 1);
            Command literal{named, database_path, default_language, password_input, out, err};
            return literal.run_named();
        }
        if (args[0] == "key")
            return key();
        if (args.size() >= 2 && !args[1].empty() && args[1][0] == '-')
            return usage_error("unknown option '" + args[1] + "' (a NAME that begins with '-' goes after --)");
        return run_named();
    }

    // key add NAME FILE | key list NAME | key remove NAME FINGERPRINT
    int key() {
        const std::string action = args.size() > 1 ? args[1] : "";
        const std::size_t wanted = action == "list" ? 3 : 4;
        if (action != "add" && action != "list" && action != "remove")
            return usage_error("key needs add, list or remove");
        if (args.size() != wanted)
            return usage_error(action == "add"    ? "key add needs a NAME and a FILE"
                               : action == "list" ? "key list needs a NAME"
                                                  : "key remove needs a NAME and a FINGERPRINT");
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::optional<UserFields> user;
        if (Status found = store->find(args[2], user); !found)
            return error(found);
        if (!user)
            return error("no user named " + args[2]);
        if (action == "add")
            return add_key(*store, *user, args[3]);
        std::vector<SshPublicKey> keys;
        if (Status read = store->ssh_keys(user->name, keys); !read)
            return error(read);
        if (action == "list") {
            for (const SshPublicKey &key : keys)
                out << key.type << " " << public_key_fingerprint(key.type, key.base64)
                    << (key.comment.empty() ? "" : " " + shown(key.comment)) << "\n";
            return 0;
        }
        for (const SshPublicKey &key : keys) {
            if (public_key_fingerprint(key.type, key.base64) != args[3])
                continue;
            if (Status removed = store->remove_ssh_key(user->name, key); !removed)
                return error(removed);
            out << "removed the key " << args[3] << " of " << shown(user->name) << "\n";
            return 0;
        }
        return error(user->name + " has no key with the fingerprint " + args[3]);
    }

    int add_key(UserStore &store, const UserFields &user, const std::string &file) {
        std::string text;
        if (file == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return error("cannot read " + file);
            text.assign(std::istreambuf_iterator<char>(in), {});
        }
        PublicKeyLine line;
        if (Status read = read_public_key_line(text, line); !read)
            return error((file == "-" ? std::string("standard input") : file) + ": " + read.message());
        if (Status added = store.add_ssh_key(user.name, {line.type, line.base64, line.comment}); !added)
            return error(added);
        out << "key " << line.type << " " << line.fingerprint << " added for " << shown(user.name) << "\n";
        return 0;
    }

    int run_named() {
        const std::string &verb = args[0];
        if (verb == "list")
            return args.size() == 1 ? list() : usage_error("list takes no arguments");
        if (verb != "add" && verb != "set" && verb != "show" && verb != "remove" &&
            verb != "passwd" && verb != "key")
            return usage_error("unknown command '" + verb + "'");
        if (args.size() < 2)
            return usage_error(verb + " needs a NAME");
        const std::string &name = args[1];
        if (verb == "add")
            return add(name);
        if (verb == "set")
            return set(name);
        if (args.size() > 2)
            return usage_error(verb + " takes only a NAME, not '" + args[2] + "'");
        if (verb == "show")
            return show(name);
        if (verb == "remove")
            return remove(name);
        return passwd(name);
    }

    int add(const std::string &name) {
        UserFields user;
        user.name = name;
        // As a caller who registers gets it unless they choose: an empty language would match
        // no language of the modules' settings.
        user.language = default_language;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const std::string &word = args[i];
            if (word.rfind("--", 0) != 0)
                return usage_error("unexpected '" + word + "' after the name");
            std::string field = word.substr(2);
            std::string value;
            if (const auto equals = field.find('='); equals != std::string::npos) {
                value = field.substr(equals + 1);
                field.resize(equals);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return usage_error(word + " needs a value");
            }
            if (field == "name" || !is_user_field(field))
                return usage_error("unknown option --" + field);
            if (Status assigned = assign_user_field(user, field, value); !assigned)
                return error(assigned);
        }
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        if (Status added = store->add(user); !added)
            return error(added);
        out << "added user " << user.number << ": " << shown(user.name) << "\n";
        return 0;
    }

    int set(const std::string &name) {
        if (args.size() < 3)
            return usage_error("set needs FIELD=VALUE after the name");
        std::vector<std::pair<std::string, std::string>> assignments;
        for (std::size_t i = 2; i < args.size(); ++i) {
            const auto equals = args[i].find('=');
            if (equals == std::string::npos)
                return usage_error("'" + args[i] + "' is not FIELD=VALUE");
            std::string field = args[i].substr(0, equals);
            if (!is_user_field(field))
                return usage_error("unknown field '" + field +
                                   "' (the fields are name alias city phone language level "
                                   "expire-level)");
            assignments.emplace_back(std::move(field), args[i].substr(equals + 1));
        }
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        UserFields user;
        if (Status changed = store->set_fields(name, assignments, &user); !changed)
            return error(changed);
        out << "changed user " << user.number << ": " << shown(user.name) << "\n";
        return 0;
    }

    int show(const std::string &name) {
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
        return 0;
    }

    int list() {
        int status = 0;
        auto store = open_store(status);
        if (!store)
            return status;
        std::vector<UserFields> users;
        if (Status listed = store->list(users); !listed)
            return error(listed);
        if (users.empty()) {
            out << "no users\n";
            return 0;
        }
        out << "number  level  expire-level  name\n";
        for (const auto &user : users) {
            out << std::setw(6) << user.number << "  " << std::setw(5) << user.level << "  "
                << std::setw(12) << user.expiry_level << "  " << shown(user.name);
            if (!user.alias.empty())
                out << " (" << shown(user.alias) << ")";
            out << "\n";
        }
        return 0;
    }

    int remove(const std::string &name) {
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

    int passwd(const std::string &name) {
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
        if (Status read = read_new_password(password_input, user->name, err, password); !read)
            return error(read);
        if (Status set = store->set_password(user->name, password.text()); !set)
            return error(set);
        out << "password set for " << shown(user->name) << "\n";
        return 0;
    }
};

} // namespace

bool asks_for_help(const std::vector<std::string> &args) {
    if (args.empty())
        return false;
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h")
        return true;
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
        if (args[i] == "--help" || args[i] == "-h")
            return true;
    return false;
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     const std::string &default_language, int password_input, std::ostream &out,
                     std::ostream &err) {
    Command command{args, database_path, default_language, password_input, out, err};
    return command.run();
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     int password_input, std::ostream &out, std::ostream &err) {
    return run_user_command(args, database_path, "", password_input, out, err);
}

int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     std::ostream &out, std::ostream &err) {
    return run_user_command(args, database_path, STDIN_FILENO, out, err);
}

} // namespace pexhost
