// The scripted local session. The script is read and checked whole before anything
// happens when it comes from a file or a pipe; from a terminal it is read a line at a time
// and a bad line is reported and skipped. A dry run works on a scratch copy of the system
// directory's small files, so that what a module writes there itself (TRASHCAN.CTL) can be
// shown and then thrown away.
#include "pexhost/local/LocalSession.h"

#include "pexhost/call/CallDriver.h"
#include "pexhost/call/CallResources.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/local/ScriptTerminal.h"
#include "pexhost/local/SessionScript.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/users/UserStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace pexhost {

namespace fs = std::filesystem;

namespace {

bool is_message_base_file(const fs::path &path) {
    const std::string extension = path.extension().string();
    return extension == ".jhr" || extension == ".jdt" || extension == ".jdx" || extension == ".jlr" ||
           extension == ".pxcount";
}

// Copies the system directory's files into a scratch directory, leaving out what the host
// itself owns and a dry run never writes: message bases, the user base, the log.
Status make_scratch_copy(const std::string &system_directory, const HostConfig &config,
                         std::optional<ScratchDirectory> &made) {
    if (Status scratch_made = ScratchDirectory::make("dry-run", made); !scratch_made)
        return scratch_made;
    const std::string &scratch = made->path();
    const fs::path source(system_directory);
    const fs::path user_base = fs::weakly_canonical(system_file(system_directory, config.user_base));
    const fs::path log_file = fs::weakly_canonical(system_file(system_directory, config.log_file));
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(source, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path relative = fs::relative(it->path(), source, error);
        const fs::path target = fs::path(scratch) / relative;
        if (it->is_directory()) {
            fs::create_directories(target, error);
            continue;
        }
        const fs::path canonical = fs::weakly_canonical(it->path());
        const std::string file = canonical.string();
        if (!it->is_regular_file() || is_message_base_file(canonical) || file.rfind(user_base.string(), 0) == 0 ||
            canonical == log_file)
            continue;
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
    }
    if (error)
        return Status::failure("cannot copy " + system_directory + " for the dry run: " + error.message());
    return Status::success();
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the modules wrote into the scratch copy.
void report_scratch_changes(const std::string &system_directory, const std::string &scratch, std::ostream &out) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(scratch, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        const fs::path relative = fs::relative(it->path(), scratch, error);
        const fs::path original = fs::path(system_directory) / relative;
        const std::string now = read_file(it->path());
        const std::string before = fs::exists(original) ? read_file(original) : std::string();
        if (now == before)
            continue;
        if (now.size() > before.size() && now.compare(0, before.size(), before) == 0) {
            out << "[dry run] " << relative.string() << " would get:\n";
            std::istringstream added(now.substr(before.size()));
            std::string line;
            while (std::getline(added, line))
                out << "[dry run]   + " << cp437_to_utf8(line) << "\n";
        } else {
            out << "[dry run] " << relative.string() << " would be rewritten (" << before.size() << " -> " << now.size()
                << " bytes)\n";
        }
    }
}

const char *end_description(SessionEnd end) {
    switch (end) {
    case SessionEnd::Logoff: return "the caller logged off";
    case SessionEnd::CarrierLost: return "the carrier was lost";
    case SessionEnd::HungUp: return "the line was hung up";
    case SessionEnd::Running: break;
    }
    return "still running";
}

// Where the events come from: a script read whole (from its file, or from input that is no
// terminal) or, on a terminal, a line at a time. 0, or the exit status of a script that
// cannot be read (1) or does not pass (2).
int open_script(const LocalSessionOptions &options, std::istream &input,
                std::function<std::optional<SessionEvent>()> &source, std::ostream &err) {
    if (options.script.empty() && options.interactive) {
        source = [&input, &err, line = 0]() mutable -> std::optional<SessionEvent> {
            std::string text;
            while (std::getline(input, text)) {
                std::optional<SessionEvent> event;
                if (Status parsed = parse_session_line(text, ++line, event); !parsed) {
                    err << "pexhost: " << parsed.message() << " (ignored)\n";
                    continue;
                }
                if (event)
                    return event;
            }
            return std::nullopt;
        };
        return 0;
    }
    std::ifstream script_file;
    std::istream *in = &input;
    if (!options.script.empty()) {
        script_file.open(options.script);
        if (!script_file) {
            err << "pexhost: cannot read the script " << options.script << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        in = &script_file;
    }
    auto events = std::make_shared<std::vector<SessionEvent>>();
    if (Status parsed = parse_session_script(*in, *events); !parsed) {
        err << "pexhost: " << (options.script.empty() ? "standard input" : options.script) << ": " << parsed.message()
            << "\n";
        return 2;
    }
    source = [events, next = std::size_t{0}]() mutable -> std::optional<SessionEvent> {
        if (next == events->size())
            return std::nullopt;
        return (*events)[next++];
    };
    return 0;
}

// Where the session's effects go: the system directory, or the dry run's report.
std::unique_ptr<SessionEffects> make_effects(const LocalSessionOptions &options, const HostConfig &config,
                                             UserStore &users, std::ostream &out, std::ostream &err) {
    if (options.dry_run)
        return std::make_unique<DryRunEffects>(config, options.node, out);
    auto effects = std::make_unique<SystemEffects>(options.system_directory, config, users, options.node, err);
    effects->deliver_waiting_messages(); // what an earlier session left waiting
    return effects;
}

// The caller, when they may call: refusals whose time is up lifted first, then the list of
// refused names checked and the caller found in the user base. 0, or the exit status: 3 for a
// refused name, 1 for a caller who is not there.
int admit_caller(const LocalSessionOptions &options, const HostConfig &config, UserStore &users,
                 SessionEffects &effects, std::optional<UserFields> &user, std::ostream &err) {
    const RefusedNames list = RefusedNames::of_system(options.system_directory);
    // The name as given may hold anything; it reaches the sysop's terminal only made harmless.
    const std::string shown_name = harmless_text(options.user, Encoding::Utf8);
    // A refusal whose time is up is lifted before the check (a dry run only says so).
    std::vector<std::string> lapsed;
    if (Status lifted = lift_lapsed_refusals(list, users, config.refusals, std::time(nullptr), options.dry_run, lapsed,
                                             options.user);
        !lifted)
        effects.log("lapsed refusals not lifted: " + lifted.message());
    for (const std::string &line : lapsed)
        effects.log(line);
    if (list.refuses(options.user)) {
        effects.log(options.user + " refused: the name is on the list of refused names");
        err << "pexhost: " << shown_name << " is on the list of refused names (TRASHCAN.CTL); the session is refused\n";
        return 3;
    }
    if (Status found = users.find(options.user, user); !found || !user) {
        err << "pexhost: "
            << (found ? "no user " + shown_name + " in " + config.user_base + " (add one with: pexhost user add \"" +
                            shown_name + "\")"
                      : found.message())
            << "\n";
        return 1;
    }
    return 0;
}

// The menus of MENUS.INI, when there is one: a move to a menu it names shows that menu.
std::optional<MenuSet> read_menus(const std::string &system_directory, const HostConfig &config, std::ostream &err) {
    const std::string path = system_file(system_directory, config.menu_file);
    if (!fs::exists(path))
        return std::nullopt;
    MenuSet menus;
    if (Status loaded = load_menus(path, menus); !loaded) {
        err << "pexhost: " << loaded.message() << " (the menus are not shown)\n";
        return std::nullopt;
    }
    return menus;
}

// The call's part of the session: its modules (pexhost.ini's, or the one of --load, looked
// for in the system directory first), its mail in the real bases (a dry run's too), its menus, and
// the user base that keeps the caller's time (not in a dry run).
CallSetup call_setup(const LocalSessionOptions &options, const HostConfig &config, std::optional<MenuSet> menus,
                     UserStore &users, SessionEffects &effects, const std::string &session_directory, std::ostream &err) {
    CallSetup setup;
    setup.system_directory = options.system_directory;
    // A dry run's drafts go into its scratch copy, which goes with it.
    setup.draft_directory = session_directory;
    setup.find_user = user_finder(users, [&effects](std::string_view text) { effects.log(text); });
    setup.config = config;
    setup.modules = options.load_given ? std::vector<ModuleLoad>{ModuleLoad{options.load_module, options.load_arguments}}
                                       : config.modules;
    setup.module_directories = {options.system_directory};
    setup.module_directories.insert(setup.module_directories.end(), options.module_directories.begin(),
                                    options.module_directories.end());
    setup.menus = std::move(menus);
    setup.module_refused = [&err](const Status &refusal) { err << "pexhost: " << refusal.message() << "\n"; };
    setup.mail_user = [&users, &effects](const UserFields &caller) {
        return mail_user_of(users, caller, [&effects](std::string_view text) { effects.log(text); });
    };
    // A dry run counts the caller's time but keeps nothing of it.
    setup.user_base = options.dry_run ? nullptr : &users;
    return setup;
}

// The session itself, in the directory it runs in, until its end.
void run_script_call(const LocalSessionOptions &options, const HostConfig &config, UserStore &users,
                     const UserFields &user, const std::string &session_directory, ScriptTerminal &line,
                     SessionEffects &effects, const ScreenOptions &screen, std::ostream &out, std::ostream &err) {
    SessionSetup setup;
    setup.system_directory = session_directory;
    setup.config = config;
    setup.user = user;
    setup.menu = options.menu;
    std::optional<MenuSet> menus = read_menus(options.system_directory, config, err);
    Session session(setup, line, effects, ScreenRenderer(screen));
    effects.log(user.name + " logged on (local session) in " + options.menu);
    line.attach(session);
    // Reading changes nothing in a dry run: its keeper prints what reading would change.
    std::unique_ptr<ReadingKeeper> keeper;
    if (options.dry_run)
        keeper = std::make_unique<DryRunReadingKeeper>(out);
    else
        keeper = std::make_unique<BaseReadingKeeper>(config, [&](std::string_view text) { effects.log(text); });
    CallDriver(session, line, line, *keeper,
               call_setup(options, config, std::move(menus), users, effects, session_directory, err))
        .run();
    if (options.trace)
        err << "\npexhost: the session ended: " << end_description(session.end()) << "\n";
}

} // namespace

int run_local_session(const LocalSessionOptions &options, std::istream &input, std::ostream &out, std::ostream &err) {
    const std::string &system_directory = options.system_directory;
    HostConfig config;
    if (Status loaded = load_host_config(system_directory + "pexhost.ini", config); !loaded) {
        err << "pexhost: " << loaded.message() << "\n";
        return 1;
    }
    // The script first: a bad script is found before anything changes.
    std::function<std::optional<SessionEvent>()> source;
    if (const int unread = open_script(options, input, source, err); unread != 0)
        return unread;
    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, config.user_base), users); !opened) {
        err << "pexhost: " << opened.message() << "\n";
        return 1;
    }
    std::unique_ptr<SessionEffects> effects = make_effects(options, config, *users, out, err);
    std::optional<UserFields> user;
    if (const int refused = admit_caller(options, config, *users, *effects, user, err); refused != 0)
        return refused;

    std::optional<ScratchDirectory> scratch; // the dry run's copy, removed on every way out
    if (options.dry_run) {
        if (Status copied = make_scratch_copy(system_directory, config, scratch); !copied) {
            err << "pexhost: " << copied.message() << "\n";
            return 1;
        }
    }
    const std::string session_directory = scratch ? scratch->path() : system_directory;
    {
        std::optional<WorkingDirectory> entered;
        if (Status in = WorkingDirectory::enter(session_directory, entered); !in) {
            err << "pexhost: " << in.message() << "\n";
            return 1;
        }
        ScriptTerminal line(out, std::move(source), options.trace ? &err : nullptr);
        ScreenOptions screen;
        screen.encoding = options.encoding == "cp437" ? Encoding::Cp437 : Encoding::Utf8;
        screen.color = want_color(STDOUT_FILENO, options.color);
        run_script_call(options, config, *users, *user, session_directory, line, *effects, screen, out, err);
        // As a caller's line does, the session leaves the terminal in its own colours.
        if (screen.color)
            out << "\x1b[0m";
    }
    if (scratch)
        report_scratch_changes(system_directory, scratch->path(), out);
    return 0;
}

} // namespace pexhost
