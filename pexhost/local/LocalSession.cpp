// The scripted local session. The script is read and checked whole before anything
// happens when it comes from a file or a pipe; from a terminal it is read a line at a time
// and a bad line is reported and skipped. A dry run works on a scratch copy of the system
// directory's small files, so that what a module writes there itself (TRASHCAN.CTL) can be
// shown and then thrown away.
#include "pexhost/local/LocalSession.h"

#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/local/SessionScript.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/mail/MessageReader.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/users/RefusedNames.h"
#include "pexhost/users/UserStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace pexhost {

namespace fs = std::filesystem;

namespace {

// The caller's line of a local session: the screen goes to standard output, the typed
// bytes come from the script's `type` events. Other events met while a module waits for a
// key are kept for the main loop, which runs them once the module has returned.
class ScriptLine : public CallerLine {
public:
    ScriptLine(std::ostream &out, std::function<std::optional<SessionEvent>()> source)
        : out_(out), source_(std::move(source)) {}

    void send(std::string_view bytes) override {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out_.flush();
    }

    std::optional<char> next_byte() override {
        while (typed_.empty()) {
            if (dropped_)
                return std::nullopt;
            std::optional<SessionEvent> event = source_();
            if (!event || event->kind == SessionEvent::Kind::Drop ||
                event->kind == SessionEvent::Kind::Logoff) {
                // The caller is gone while a module waits; the event itself stays for the
                // main loop (a logoff, or the end of input, is still a logoff there).
                if (event)
                    deferred_.push_back(*event);
                dropped_ = true;
                return std::nullopt;
            }
            if (event->kind == SessionEvent::Kind::Type)
                typed_.append(event->text);
            else
                deferred_.push_back(std::move(*event));
        }
        const char byte = typed_.front();
        typed_.erase(0, 1);
        return byte;
    }

    void hang_up() override { dropped_ = true; }

    std::optional<SessionEvent> next_event() {
        if (!deferred_.empty()) {
            SessionEvent event = std::move(deferred_.front());
            deferred_.pop_front();
            return event;
        }
        return source_();
    }

    void type_ahead(const std::string &bytes) { typed_ += bytes; }

    // A key for the message reader: what is typed already, then the `type` events that
    // follow; any other event (or the end of the script) closes the reader and stays for
    // the main loop.
    std::optional<char> next_reader_byte() {
        while (typed_.empty()) {
            if (dropped_)
                return std::nullopt;
            std::optional<SessionEvent> event = next_event();
            if (!event)
                return std::nullopt;
            if (event->kind != SessionEvent::Kind::Type) {
                deferred_.push_front(std::move(*event));
                return std::nullopt;
            }
            typed_.append(event->text);
        }
        const char byte = typed_.front();
        typed_.erase(0, 1);
        return byte;
    }
    bool dropped_in_wait() const { return dropped_; }

private:
    std::ostream &out_;
    std::function<std::optional<SessionEvent>()> source_;
    std::string typed_;
    std::deque<SessionEvent> deferred_;
    bool dropped_ = false;
};

// The host's own screens go to the caller through the session, as a module's do.
class SessionScreen : public MenuScreen {
public:
    explicit SessionScreen(Session &session) : session_(session) {}
    void print(std::string_view cp437) override { session_.print(cp437); }
    void color(uint8_t attribute) override { session_.set_color(attribute); }

private:
    Session &session_;
};

bool is_message_base_file(const fs::path &path) {
    const std::string extension = path.extension().string();
    return extension == ".jhr" || extension == ".jdt" || extension == ".jdx" || extension == ".jlr" ||
           extension == ".pxcount";
}

// Copies the system directory's files into a scratch directory, leaving out what the host
// itself owns and a dry run never writes: message bases, the user base, the log.
Status make_scratch_copy(const std::string &system_directory, const HostConfig &config,
                         std::string &scratch) {
    char pattern[] = "/tmp/pexhost-dry-run-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return Status::failure(std::string("cannot make a scratch directory: ") +
                               std::strerror(errno));
    scratch = std::string(pattern) + "/";
    const fs::path source(system_directory);
    const fs::path user_base = fs::weakly_canonical(system_file(system_directory, config.user_base));
    const fs::path log_file = fs::weakly_canonical(system_file(system_directory, config.log_file));
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(source, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path relative = fs::relative(it->path(), source, error);
        const fs::path target = fs::path(scratch) / relative;
        if (it->is_directory()) {
            fs::create_directories(target, error);
            continue;
        }
        const fs::path canonical = fs::weakly_canonical(it->path());
        const std::string file = canonical.string();
        if (!it->is_regular_file() || is_message_base_file(canonical) ||
            file.rfind(user_base.string(), 0) == 0 || canonical == log_file)
            continue;
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
    }
    if (error)
        return Status::failure("cannot copy " + system_directory + " for the dry run: " +
                               error.message());
    return Status::success();
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the modules wrote into the scratch copy: printed, then the copy is removed.
void report_scratch_changes(const std::string &system_directory, const std::string &scratch,
                            std::ostream &out) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(scratch, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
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
            out << "[dry run] " << relative.string() << " would be rewritten ("
                << before.size() << " -> " << now.size() << " bytes)\n";
        }
    }
    fs::remove_all(scratch, error);
}

std::string describe(const SessionEvent &event) {
    const std::string where = "(line " + std::to_string(event.line) + ")";
    switch (event.kind) {
    case SessionEvent::Kind::Menu: return "menu " + cp437_to_utf8(event.text) + " " + where;
    case SessionEvent::Kind::Type:
        return "type " + std::to_string(event.text.size()) + " bytes " + where;
    case SessionEvent::Kind::Key: {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", event.key);
        return std::string("key 0x") + code + " " + where;
    }
    case SessionEvent::Kind::Mail: return event.text + " " + where;
    case SessionEvent::Kind::Drop: return "drop " + where;
    case SessionEvent::Kind::Logoff: return "logoff " + where;
    }
    return where;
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

} // namespace

int run_local_session(const LocalSessionOptions &options, std::ostream &out, std::ostream &err) {
    const std::string &system_directory = options.system_directory;
    HostConfig config;
    if (Status loaded = load_host_config(system_directory + "pexhost.ini", config); !loaded) {
        err << "pexhost: " << loaded.message() << "\n";
        return 1;
    }

    // The script first: a bad script is found before anything changes.
    std::vector<SessionEvent> script_events;
    std::ifstream script_file;
    const bool interactive = options.script.empty() && isatty(STDIN_FILENO);
    if (!interactive) {
        std::istream *in = &std::cin;
        if (!options.script.empty()) {
            script_file.open(options.script);
            if (!script_file) {
                err << "pexhost: cannot read the script " << options.script << ": "
                    << std::strerror(errno) << "\n";
                return 1;
            }
            in = &script_file;
        }
        if (Status parsed = parse_session_script(*in, script_events); !parsed) {
            err << "pexhost: " << (options.script.empty() ? "standard input" : options.script)
                << ": " << parsed.message() << "\n";
            return 2;
        }
    }

    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, config.user_base), users);
        !opened) {
        err << "pexhost: " << opened.message() << "\n";
        return 1;
    }

    std::unique_ptr<SessionEffects> effects;
    if (options.dry_run) {
        effects = std::make_unique<DryRunEffects>(config, options.node, out);
    } else {
        auto system_effects = std::make_unique<SystemEffects>(system_directory, config, *users,
                                                              options.node, err);
        system_effects->deliver_waiting_messages();   // what an earlier session left waiting
        effects = std::move(system_effects);
    }

    // The name as given may hold anything; it reaches the sysop's terminal only made harmless.
    const std::string shown_name = harmless_text(options.user, Encoding::Utf8);
    // A refusal whose time is up is lifted before the check (a dry run only says so).
    std::vector<std::string> lapsed;
    if (Status lifted = lift_lapsed_refusals(system_directory + "TRASHCAN.CTL", *users, config.refusals,
                                             std::time(nullptr), options.dry_run, lapsed, options.user);
        !lifted)
        effects->log("lapsed refusals not lifted: " + lifted.message());
    for (const std::string &line : lapsed)
        effects->log(line);
    if (is_refused_name(system_directory + "TRASHCAN.CTL", options.user)) {
        effects->log(options.user + " refused: the name is on the list of refused names");
        err << "pexhost: " << shown_name
            << " is on the list of refused names (TRASHCAN.CTL); the session is refused\n";
        return 3;
    }
    std::optional<UserFields> user;
    if (Status found = users->find(options.user, user); !found || !user) {
        err << "pexhost: "
            << (found ? "no user " + shown_name + " in " + config.user_base +
                            " (add one with: pexhost user add \"" + shown_name + "\")"
                      : found.message())
            << "\n";
        return 1;
    }

    std::string session_directory = system_directory;
    std::string scratch;
    if (options.dry_run) {
        if (Status copied = make_scratch_copy(system_directory, config, scratch); !copied) {
            err << "pexhost: " << copied.message() << "\n";
            return 1;
        }
        session_directory = scratch;
    }
    if (chdir(session_directory.c_str()) != 0) {
        err << "pexhost: cannot enter " << session_directory << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }

    std::size_t next_script_event = 0;
    std::function<std::optional<SessionEvent>()> source;
    int terminal_line = 0;
    if (interactive) {
        source = [&]() -> std::optional<SessionEvent> {
            std::string text;
            while (std::getline(std::cin, text)) {
                std::optional<SessionEvent> event;
                if (Status parsed = parse_session_line(text, ++terminal_line, event); !parsed) {
                    err << "pexhost: " << parsed.message() << " (ignored)\n";
                    continue;
                }
                if (event)
                    return event;
            }
            return std::nullopt;
        };
    } else {
        source = [&]() -> std::optional<SessionEvent> {
            if (next_script_event == script_events.size())
                return std::nullopt;
            return script_events[next_script_event++];
        };
    }

    // The menus of MENUS.INI, when there is one: a move to a menu it names shows that menu.
    MenuSet menus;
    const std::string menu_path = system_file(system_directory, config.menu_file);
    bool have_menus = false;
    if (fs::exists(menu_path)) {
        if (Status loaded = load_menus(menu_path, menus); loaded)
            have_menus = true;
        else
            err << "pexhost: " << loaded.message() << " (the menus are not shown)\n";
    }

    ScriptLine line(out, source);
    ScreenOptions screen;
    screen.encoding = options.encoding == "cp437" ? Encoding::Cp437 : Encoding::Utf8;
    screen.color = want_color(STDOUT_FILENO, options.color);
    {
        SessionSetup setup;
        setup.system_directory = session_directory;
        setup.config = config;
        setup.user = *user;
        setup.menu = options.menu;
        Session session(setup, line, *effects, ScreenRenderer(screen));
        effects->log(user->name + " logged on (local session) in " + options.menu);

        std::vector<std::string> directories{system_directory};
        directories.insert(directories.end(), options.module_directories.begin(),
                           options.module_directories.end());
        std::vector<ModuleLoad> modules = config.modules;
        if (options.load_given)
            modules = {ModuleLoad{options.load_module, options.load_arguments}};
        for (const auto &module : modules) {
            if (!session.running())
                break;
            if (Status loaded = session.load_module(module.name, module.arguments, directories);
                !loaded) {
                err << "pexhost: " << loaded.message() << "\n";
                effects->log("module " + module.name + " not loaded: " + loaded.message());
            }
        }

        SessionScreen screen(session);
        const auto show = [&](const std::string &name) {
            if (const Menu *menu = have_menus ? menus.find(name) : nullptr; menu && session.running())
                show_menu(screen, *menu);
        };
        // The caller's mail lives in the real bases, a dry run's too: it reads them, and its
        // keeper prints what reading would change.
        const MailUser mail_user{user->name, user->number};
        const auto find_mail = [&] {
            MailScan scan = scan_mail(system_directory, config, mail_user);
            for (const std::string &problem : scan.problems)
                effects->log("mail of " + mail_user.name + ": " + problem);
            return scan;
        };
        std::unique_ptr<ReadingKeeper> keeper;
        if (options.dry_run)
            keeper = std::make_unique<DryRunReadingKeeper>(out);
        else
            keeper = std::make_unique<BaseReadingKeeper>(config, [&](std::string_view text) { effects->log(text); });
        if (session.running())
            if (const std::string notice = new_mail_notice(find_mail().new_count()); !notice.empty()) {
                session.set_color(0x0E);
                session.print(notice + "\n");
            }
        show(options.menu);
        while (session.running()) {
            std::optional<SessionEvent> event = line.next_event();
            if (!event) {
                session.logoff();
                break;
            }
            if (options.trace)
                err << "\npexhost: event " << describe(*event) << "\n";
            switch (event->kind) {
            case SessionEvent::Kind::Menu:
                session.move_to_menu(event->text);
                show(event->text);
                break;
            case SessionEvent::Kind::Type: line.type_ahead(event->text); break;
            case SessionEvent::Kind::Mail: {
                MessageReader reader(screen, [&] { return line.next_reader_byte(); }, *keeper,
                                     ReaderSetup{mail_user, 80, 24});
                const MailScan scan = find_mail();
                if (event->text == "mail-list" ? reader.list_all(scan) : reader.read_new(scan))
                    show(session.menu());
                break;
            }
            case SessionEvent::Kind::Key: session.sysop_key(event->key); break;
            case SessionEvent::Kind::Drop: session.carrier_lost("drop event"); break;
            case SessionEvent::Kind::Logoff: session.logoff(); break;
            }
        }
        if (options.trace)
            err << "\npexhost: the session ended: " << end_description(session.end()) << "\n";
    }
    // As a caller's line does, the session leaves the terminal in its own colours.
    if (screen.color)
        out << "\x1b[0m";
    if (options.dry_run)
        report_scratch_changes(system_directory, scratch, out);
    return 0;
}

} // namespace pexhost
