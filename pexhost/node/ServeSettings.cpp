// Loading and checking the listener's settings. A module is opened with the loader's own
// checks and closed again at once, so a missing or damaged module stops the start (or the
// reload) instead of leaving every caller without it.
#include "pexhost/node/ServeSettings.h"

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/loader/ModuleLoader.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/users/UserStore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

namespace pexhost {

// Gates the listener's start and reload: each step returns at the first Status that fails, with a
// message for the sysop. set_up_listener calls load_serve_settings, then check_serve_files, then
// check_required_modules, since the later two work from the configuration the first has read; a
// reload repeats the first alone. The required modules are run for real, so each gets a forked
// child, where try_module_start loads it into a Session on a TrialLine. The child answers over a
// pipe with one letter and some text, which the parent turns into a Status.
Status load_serve_settings(const std::string &system_directory, const std::vector<std::string> &module_directories,
                           ServeSettings &settings) {
    // Every step fills this local, and only the move at the end touches the caller's settings, so
    // a reload that fails halfway cannot mix old and new values.
    ServeSettings loaded;
    const std::string ini_path = system_directory + "pexhost.ini";
    if (Status read = load_host_config(ini_path, loaded.config); !read)
        return read;
    const std::string menu_path = system_file(system_directory, loaded.config.menu_file);
    if (Status read = load_menus(menu_path, loaded.menus); !read)
        return read;
    if (Status exits = check_menu_exits(loaded.menus, loaded.config.levels, menu_path); !exits)
        return exits;
    for (const ModuleLoad &module : loaded.config.modules) {
        std::string path;
        // Declared inside the loop, so each module is released at the end of its pass, before the
        // next is opened.
        std::unique_ptr<LoadedModule> opened;
        Status found = find_module(module.name, module_directories, path);
        if (found)
            found = open_module(module.name, path, opened);
        if (!found)
            return Status::failure(ini_path + ": module " + module.name + " cannot be loaded: " + found.message());
    }
    settings = std::move(loaded);
    return Status::success();
}

namespace {

// The user base holds every caller's password hash: only its owner (the service's user) may
// read it, as sshd asks of a private key. SQLite gives its write-ahead log and index the base's
// mode, so those are checked too, where they are.
Status check_user_base_mode(const std::string &path) {
    for (const std::string &file : {path, path + "-wal", path + "-shm"}) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0)
            continue;
        // The mask is 0077: mode 0640 leaves 0040 and is refused, while 0600 leaves 0 and passes.
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            // Masking with 07777 drops the file type bits, so at most four octal digits and the
            // closing null go into the eight bytes.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return Status::failure(file +
                                   ": the user base holds the password hashes and is open to others than its "
                                   "owner (mode " +
                                   mode + "); chmod 600 " + file);
        }
    }
    return Status::success();
}

} // namespace

Status check_serve_files(const std::string &system_directory, const HostConfig &config) {
    const std::string user_base = system_file(system_directory, config.user_base);
    std::unique_ptr<UserStore> users;
    // Opening comes before the mode check because it creates a missing base, which then has a mode
    // to check. users lives until the return, so the base is still held while its files are looked
    // at.
    if (Status opened = UserStore::open(user_base, users); !opened)
        return opened;
    if (Status private_base = check_user_base_mode(user_base); !private_base)
        return private_base;
    if (Status list = RefusedNames::of_system(system_directory).check_readable(); !list)
        return list;
    LogFile log(system_file(system_directory, config.log_file));
    log.set_lock_wait(std::chrono::milliseconds(0));
    // This is a real log line, not a probe: it stays in the log even when a required module then
    // stops the start.
    if (Status written = log.append(0, "pexhost serve starting on " + system_directory); !written)
        return written;
    return Status::success();
}

namespace {

// The line of a start with nobody on it: the screen is kept to be told, and a wait for a key
// ends as a line the host closes in good order, so no carrier handler runs.
class TrialLine : public CallerLine {
public:
    void send(std::string_view terminal_bytes) override { screen.append(terminal_bytes); }
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    bool closing_normally() const override { return true; }
    std::string screen;
};

// Applies to each module by itself, so three slow modules may together take nearly 30 seconds.
constexpr auto module_start_limit = std::chrono::seconds(10);

// In the child: 'Y' when the module stayed loaded, 'N' when it ended, 'F' when it could not be
// loaded, then what it printed (or why it failed).
[[noreturn]] void try_module_start(int out, const std::string &system_directory, const HostConfig &config,
                                   const ModuleLoad &module, const std::vector<std::string> &module_directories) {
    // Failure is assumed first and its reason appended, as in "Fcannot enter ..."; only a load
    // that succeeds replaces the whole string.
    std::string answer = "F";
    if (::chdir(system_directory.c_str()) != 0) {
        answer += "cannot enter " + system_directory + ": " + std::strerror(errno);
    } else {
        SessionSetup setup;
        setup.system_directory = system_directory;
        setup.config = config;
        setup.user.name = config.sysop_name;
        setup.user.language = config.languages.empty() ? std::string() : config.languages.front();
        TrialLine line;
        // Never read: whatever is written here goes away with the process.
        std::ostringstream dry_run;
        DryRunEffects effects(config, 0, dry_run);
        ScreenOptions plain;
        plain.encoding = Encoding::Cp437;
        plain.color = false;
        Session session(setup, line, effects, ScreenRenderer(plain));
        // Success here does not mean that the module stayed, as it may load and then end itself.
        // The session's module count decides between 'Y' and 'N'.
        const Status loaded = session.load_module(module.name, module.arguments, module_directories);
        if (!loaded)
            answer += loaded.message();
        else
            answer = (session.module_count() > 0 ? "Y" : "N") + line.screen;
    }
    ::_exit(write_whole(out, answer) ? 0 : 1);
}

// What the module showed, on one line of the sysop's terminal.
std::string shown_screen(const std::string &screen) {
    std::string line;
    for (const char c : screen)
        line += (c == '\r' || c == '\n') ? ' ' : c;
    // Finds nothing for an empty screen as well as for one of only blanks and line breaks. Past
    // this check the last non-blank must exist, so the length below cannot wrap: "  ab " gives 3 -
    // 2 + 1 = 2.
    const std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string::npos)
        return "it showed nothing";
    line = line.substr(begin, line.find_last_not_of(' ') - begin + 1);
    if (line.size() > 200)
        line = line.substr(0, 200) + "...";
    return "it showed: " + harmless_text(line, Encoding::Utf8);
}

} // namespace

Status check_required_modules(const std::string &system_directory, const std::vector<std::string> &module_directories,
                              const HostConfig &config) {
    for (const ModuleLoad &module : config.modules) {
        if (!module.required)
            continue;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return Status::failure(std::string("cannot start module ") + module.name + ": " + std::strerror(errno));
        FileDescriptor reading(ends[0]), writing(ends[1]);
        // The child never returns into this loop: try_module_start leaves by _exit, which runs no
        // exit handlers and does not flush stdio buffers copied from the parent.
        const pid_t child = ::fork();
        if (child < 0)
            return Status::failure(std::string("cannot start module ") + module.name + ": " + std::strerror(errno));
        if (child == 0) {
            reading.reset();
            try_module_start(writing.get(), system_directory, config, module, module_directories);
        }
        // The parent must drop its own write end, or read would never report the end of the pipe
        // and every start would run into the deadline.
        writing.reset();
        std::string answer;
        // Fixed once before the loop, so a child that keeps sending output cannot extend its time.
        const auto deadline = std::chrono::steady_clock::now() + module_start_limit;
        bool timed_out = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // The cast cuts off fractions, so 0.4 ms left counts as 0 and is a timeout. It also
            // keeps a negative value from poll, which would wait without limit.
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            pollfd ready{reading.get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0) {
                timed_out = polled == 0;
                break;
            }
            char buffer[4096];
            const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            // An answer may be longer than one buffer, so pieces are gathered until the pipe's
            // end.
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        // The kill must come before waitpid, which would otherwise block on a module that hangs.
        // The child is not yet collected, so its pid cannot have passed to another process.
        if (timed_out)
            ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string name = "pexhost.ini: module " + module.name;
        // Tested before the answer, which may be empty or cut short after a timeout.
        if (timed_out)
            return Status::failure(name + " did not finish its start within " +
                                   std::to_string(module_start_limit.count()) + " seconds");
        // The child's answer has at least its letter, so none at all means the process ended
        // before it could write, for instance because the module called exit(3), reported as "exit
        // status 3".
        if (answer.empty())
            return Status::failure(name + " ended its process at its start (" +
                                   (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                        : "exit status " + std::to_string(WEXITSTATUS(status))) +
                                   ")");
        if (answer[0] == 'F')
            return Status::failure(name + " cannot be started: " + answer.substr(1));
        // "Nno data" is reported as "it showed: no data". A 'Y' passes all these tests and the
        // loop goes on to the next module.
        if (answer[0] == 'N')
            return Status::failure(name + " ended at its start (" + shown_screen(answer.substr(1)) +
                                   "); every caller would go without it. Mend its set-up, or give its [Module] "
                                   "Required = No if it may end");
    }
    return Status::success();
}

} // namespace pexhost
