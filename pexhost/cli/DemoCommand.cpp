// `pexhost demo`: lays out a fresh demo system directory, runs a session in which a caller
// drops carrier in FILES and one in which the sysop presses Alt-H, and shows every effect
// from the files themselves: the log, TRASHCAN.CTL, the user base, the message base, and
// the refusal of the next call. Each session is this program run as `pexhost session`,
// exactly as a sysop would run it.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/users/UserStore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#ifndef QUENLOW_SOURCE_DIR
#define QUENLOW_SOURCE_DIR ""
#endif

namespace pexhost {

namespace fs = std::filesystem;

namespace {

constexpr const char *demo_usage = R"(Usage: pexhost demo [--into DIR]

Lays out a fresh demo system directory (in DIR, which must be new or empty; by default a
new directory under /tmp), checks its QUENLOW.INI with quenlow-check, then runs and
explains two sessions:
  1. John Caller moves to FILES and his line drops: he is logged, added to TRASHCAN.CTL,
     lowered to his expiry level and sent a message in English;
  2. the sysop presses Alt-H while Anna de Vries reads messages: logged, not punished.
Then John calls again and is refused.
)";

std::string demo_source() {
    for (const fs::path &candidate :
         {fs::path(program_directory()) / "demo", fs::path(QUENLOW_SOURCE_DIR) / "demo"}) {
        if (fs::is_directory(candidate / "sysdir"))
            return candidate.string();
    }
    return {};
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void heading(const std::string &title) {
    static const bool bold = want_color(STDOUT_FILENO, "auto");
    std::cout << "\n" << (bold ? "\x1b[1m" : "") << "== " << title << " ==" << (bold ? "\x1b[0m" : "") << "\n";
    std::cout.flush();
}

// Runs a program that stands beside this one, with the arguments; its output goes where
// ours goes.
int run_beside(const std::string &program, const std::vector<std::string> &args) {
    std::cout.flush();
    const std::string self = program_directory() + "/" + program;
    std::vector<std::string> texts{self};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::cout.flush();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_self(const std::vector<std::string> &args) { return run_beside("pexhost", args); }

Status add_demo_users(const std::string &seed, const std::string &database) {
    std::unique_ptr<UserStore> store;
    if (Status opened = UserStore::open(database, store); !opened)
        return opened;
    const IniFile file = IniFile::parse(read_file(seed));
    std::map<int, UserFields> users;
    for (const auto &entry : file.entries()) {
        UserFields &user = users[entry.section_line];
        if (entry.key == "Name") user.name = entry.value;
        else if (entry.key == "Alias") user.alias = entry.value;
        else if (entry.key == "City") user.city = entry.value;
        else if (entry.key == "Phone") user.phone = entry.value;
        else if (entry.key == "Language") user.language = entry.value;
        else if (entry.key == "Level" || entry.key == "ExpireLevel") {
            const std::optional<uint16_t> level = parse_whole_number<uint16_t>(entry.value);
            if (!level)
                return Status::failure(seed + ":" + std::to_string(entry.line) + ": " + entry.key +
                                       " must be a whole number from 0 to 65535, not \"" +
                                       entry.value + "\"");
            (entry.key == "Level" ? user.level : user.expiry_level) = *level;
        }
    }
    for (auto &[line, user] : users)
        if (Status added = store->add(user); !added)
            return added;
    return Status::success();
}

std::string level_of(const std::string &database, const std::string &name) {
    std::unique_ptr<UserStore> store;
    std::optional<UserFields> user;
    if (!UserStore::open(database, store) || !store->find(name, user) || !user)
        return "?";
    return std::to_string(user->level);
}

} // namespace

int demo_command(const std::vector<std::string> &args) {
    const Arguments parsed(args, {"into"}, {"help"});
    if (parsed.has("help")) {
        std::cout << demo_usage;
        return 0;
    }
    if (!parsed.error().empty() || !parsed.words().empty()) {
        std::cerr << "pexhost demo: "
                  << (parsed.error().empty() ? "unexpected '" + parsed.words().front() + "'"
                                             : parsed.error())
                  << "\n\n"
                  << demo_usage;
        return 2;
    }
    const std::string source = demo_source();
    if (source.empty()) {
        std::cerr << "pexhost demo: the demo files are missing (looked for demo/sysdir beside "
                  << program_directory() << " and in the source tree)\n";
        return 1;
    }
    std::string into;
    if (auto given = parsed.value("into")) {
        std::error_code error;
        if (fs::exists(*given) && !fs::is_empty(*given, error)) {
            std::cerr << "pexhost demo: " << *given
                      << " is not empty; give a new or empty directory\n";
            return 1;
        }
        fs::create_directories(*given, error);
        into = fs::canonical(*given, error).string();
        if (error) {
            std::cerr << "pexhost demo: cannot make " << *given << ": " << error.message() << "\n";
            return 1;
        }
    } else {
        char pattern[] = "/tmp/pexhost-demo-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::cerr << "pexhost demo: cannot make a directory under /tmp: "
                      << std::strerror(errno) << "\n";
            return 1;
        }
        into = pattern;
    }
    const fs::path sysdir(into);
    std::error_code error;
    fs::copy(fs::path(source) / "sysdir", sysdir, fs::copy_options::recursive, error);
    fs::create_directories(sysdir / "msgbase", error);
    if (error) {
        std::cerr << "pexhost demo: cannot lay out " << into << ": " << error.message() << "\n";
        return 1;
    }
    const std::string database = (sysdir / "users.db").string();
    if (Status added = add_demo_users((fs::path(source) / "users.ini").string(), database);
        !added) {
        std::cerr << "pexhost demo: " << added.message() << "\n";
        return 1;
    }
    const std::string scripts = (fs::path(source) / "scripts").string();

    std::cout << "A fresh demo system directory: " << into << "\n"
              << "(pexhost.ini, QUENLOW.INI, ENGLISH.MSG, DUTCH.MSG, users.db with three users)\n";

    heading("What quenlow-check makes of QUENLOW.INI");
    const int checked = run_beside("quenlow-check", {"--sysdir", into});
    std::cout << "(quenlow-check exited with status " << checked
              << (checked == 0 ? ": nothing to warn about" : "") << ")\n";

    heading("Session 1: John Caller moves to FILES and drops carrier");
    const std::string john_before = level_of(database, "John Caller");
    run_self({"session", "--sysdir", into, "--user", "John Caller", "--trace", "--script",
              scripts + "/drop-in-files.txt"});

    heading("Session 2: Anna de Vries reads messages; the sysop presses Alt-H");
    const std::string anna_before = level_of(database, "Anna de Vries");
    run_self({"session", "--sysdir", into, "--user", "Anna de Vries", "--trace", "--script",
              scripts + "/sysop-hangs-up.txt"});

    heading("The log (" + into + "/PEXHOST.LOG)");
    std::cout << read_file(sysdir / "PEXHOST.LOG"); // written in UTF-8

    heading("TRASHCAN.CTL: the list of refused names");
    std::cout << cp437_to_utf8(read_file(sysdir / "TRASHCAN.CTL"));

    heading("Access levels in the user base");
    std::cout << "John Caller:   " << john_before << " -> " << level_of(database, "John Caller")
              << "   (dropped carrier in FILES: lowered to his expiry level)\n"
              << "Anna de Vries: " << anna_before << " -> " << level_of(database, "Anna de Vries")
              << "   (hung up by the sysop: not punished)\n";

    heading("The message posted to John, read back from the JAM base");
    run_self({"msgs", "--sysdir", into, "1"});
    std::cout << "\n";
    run_self({"msgs", "--sysdir", into, "1", "1"});

    heading("John Caller calls again");
    const int refused = run_self({"session", "--sysdir", into, "--user", "John Caller",
                                  "--script", scripts + "/call-again.txt"});
    std::cout << "(pexhost session exited with status " << refused
              << (refused == 3 ? ": refused" : "") << ")\n";

    std::cout << "\nThe demo system directory stays in " << into
              << "; try:\n  " << program_directory() << "/pexhost session --sysdir " << into
              << " --user \"Sam Sysop\"\n";
    return refused == 3 && checked == 0 ? 0 : 1;
}

} // namespace pexhost
