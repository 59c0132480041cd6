// The command lines of pexhost and quenlow-check through the real programs: a table of
// argument cases with their exit status and output; --help on every command, which only
// helps; and the manual pages and the bash completion held to the commands and options the
// programs' own help lists, so that neither can fall behind the parser.
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"

#include "pexhost/config/LoginSettings.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using test_support::ProgramRun;
using test_support::run_program;

namespace {

const std::string binary_dir = QUENLOW_BINARY_DIR;
const std::string source_dir = QUENLOW_SOURCE_DIR;
const std::string pexhost_program = binary_dir + "/pexhost";
const std::string check_program = binary_dir + "/quenlow-check";

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a command's --help lists: its subcommands and its options (with the global ones).
struct Help {
    std::string usage; // the usage line without "Usage: "
    std::vector<std::string> commands, options;
    std::set<std::string> valued; // the options that take a value
};

Help read_help(const std::string &text) {
    Help help;
    const std::regex option_line(R"(^  (?:-\w, |    )(--[a-z][a-z-]*)( [A-Z])?)");
    const std::regex command_line(R"(^  ([a-z][a-z-]*)  )");
    std::string section;
    for (const std::string &line : lines_of(text)) {
        if (line.rfind("Usage: ", 0) == 0 && help.usage.empty())
            help.usage = line.substr(7);
        else if (!line.empty() && line.back() == ':' && line[0] != ' ')
            section = line;
        else if (line.empty())
            section.clear();
        std::smatch found;
        if ((section == "Options:" || section == "Global options:") && std::regex_search(line, found, option_line)) {
            help.options.push_back(found[1]);
            if (found[2].matched)
                help.valued.insert(found[1]);
        } else if (section == "Commands:" && std::regex_search(line, found, command_line)) {
            help.commands.push_back(found[1]);
        }
    }
    return help;
}

// Every command of pexhost, groups included, as the words after the program's name, found
// through the help itself.
std::vector<std::vector<std::string>> every_command() {
    std::vector<std::vector<std::string>> found, pending{{}};
    while (!pending.empty()) {
        const std::vector<std::string> words = pending.back();
        pending.pop_back();
        std::vector<std::string> args = words;
        args.push_back("--help");
        const ProgramRun run = run_program(pexhost_program, args);
        EXPECT_EQ(run.status, 0) << run.err;
        for (const auto &command : read_help(run.out).commands) {
            std::vector<std::string> longer = words;
            longer.push_back(command);
            found.push_back(longer);
            pending.push_back(longer);
        }
    }
    return found;
}

std::string joined(const std::vector<std::string> &words) {
    std::string text;
    for (const auto &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A system directory made from the demo's, with two users.
struct command_line : testing::Test {
    test_support::TemporaryDirectory directory{"pexhost-command-line"};
    fs::path root = directory.path();

    void SetUp() override {
        fs::copy(fs::path(source_dir) / "demo/sysdir", root, fs::copy_options::recursive);
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open((root / "users.db").string(), store).ok());
        for (const char *name : {"John Caller", "Anna de Vries"}) {
            pexhost::UserFields user;
            user.name = name;
            user.level = 20;
            user.language = "English";
            ASSERT_TRUE(store->add(user).ok());
        }
    }
    // The words with @ replaced by the system directory.
    std::vector<std::string> with_root(std::vector<std::string> words) const {
        for (auto &word : words) {
            for (std::size_t at = word.find('@'); at != std::string::npos; at = word.find('@'))
                word.replace(at, 1, root.string());
        }
        return words;
    }
};

TEST_F(command_line, arguments_give_the_status_and_output_a_sysop_expects) {
    enum Stream { out, err };
    const struct {
        const char *program;
        std::vector<std::string> args;
        int status;
        Stream stream;
        std::string expected; // a part of that output
    } cases[] = {
        // Global options before the command, after it, between the group and its command.
        {"pexhost", {"--sysdir", "@", "user", "list"}, 0, out, "John Caller"},
        {"pexhost", {"user", "list", "--sysdir", "@"}, 0, out, "Anna de Vries"},
        {"pexhost", {"user", "--sysdir=@", "list", "--names"}, 0, out, "John Caller\nAnna de Vries\n"},
        {"pexhost", {"user", "show", "john caller", "--sysdir", "@"}, 0, out, "name:         John Caller\n"},
        // -- ends the options: what follows is a name, whatever it looks like.
        {"pexhost", {"--sysdir", "@", "user", "show", "--", "--help"}, 1, err, "no user named --help"},
        {"pexhost", {"--sysdir", "@", "user", "show", "--", "--sysdir"}, 1, err, "no user named --sysdir"},
        // --version, and help, from the one table.
        {"pexhost", {"--version"}, 0, out, std::string("pexhost ") + QUENLOW_VERSION + "\n"},
        {"pexhost", {"user", "list", "--version"}, 0, out, "pexhost " QUENLOW_VERSION},
        {"quenlow-check", {"--version"}, 0, out, "quenlow-check " QUENLOW_VERSION},
        {"pexhost", {"--help"}, 0, out, "Usage: pexhost [OPTIONS] COMMAND ...\n"},
        {"pexhost", {"help"}, 0, out, "Usage: pexhost [OPTIONS] COMMAND ...\n"},
        {"pexhost", {"--help", "user", "add"}, 0, out, "Usage: pexhost user add [OPTIONS] NAME\n"},
        {"pexhost", {"-h", "serve"}, 0, out, "--listen ADDR:PORT"},
        // Mistakes: the reason and the usage line on standard error, status 2.
        {"pexhost", {}, 2, err, "pexhost: give a COMMAND\nUsage: pexhost [OPTIONS] COMMAND ...\n"},
        {"pexhost", {"--frobnicate", "user", "list"}, 2, err, "pexhost: unknown option --frobnicate\nUsage: "},
        {"pexhost", {"user", "list", "--frobnicate=1"}, 2, err, "pexhost user list: unknown option --frobnicate\n"},
        {"pexhost", {"user", "list", "-q"}, 2, err, "unknown option -q"},
        {"pexhost", {"user", "list", "--help=yes"}, 2, err, "--help takes no value"},
        {"pexhost", {"frobnicate"}, 2, err, "pexhost: unknown command 'frobnicate'\n"},
        {"pexhost", {"user"}, 2, err, "pexhost user: give a COMMAND\nUsage: pexhost user [OPTIONS] COMMAND ...\n"},
        {"pexhost", {"user", "list", "--sysdir"}, 2, err, "--sysdir needs a value (DIR)"},
        {"pexhost", {"serve", "--nodes"}, 2, err, "pexhost serve: --nodes needs a value (N)\nUsage: pexhost serve [OPTIONS]\n"},
        {"pexhost", {"serve", "--nodes", "0", "--sysdir", "@"}, 2, err, "--nodes takes a number from 1 to 250"},
        {"pexhost", {"session", "--sysdir", "@"}, 2, err, "--user NAME is required"},
        {"pexhost", {"session", "--sysdir", "@", "--user", "John Caller", "--load"}, 2, err, "--load needs a value (MODULE)"},
        {"pexhost", {"console"}, 2, err, "pexhost console: give NODE\nUsage: pexhost console [OPTIONS] NODE\n"},
        {"pexhost", {"console", "1", "2"}, 2, err, "unexpected '2'"},
        {"pexhost", {"msgs", "one", "--sysdir", "@"}, 2, err, "AREA and N are whole numbers"},
        // msgs acts, and its first word may name its command post instead of an AREA.
        {"pexhost", {"msgs", "1", "--sysdir", "@"}, 1, err, "/msgbase/sysop.jhr: No such file or directory"},
        {"pexhost", {"msgs", "--help"}, 0, out, "Commands:\n  post  "},
        {"pexhost", {"msgs", "post", "--help"}, 0, out, "Usage: pexhost msgs post [OPTIONS] AREA\n"},
        {"pexhost", {"msgs", "post", "--sysdir", "@"}, 2, err, "pexhost msgs post: give AREA\n"},
        {"pexhost", {"msgs", "post", "1", "2", "--sysdir", "@"}, 2, err, "unexpected '2'"},
        {"pexhost", {"demo", "--sysdir", "@"}, 2, err, "give --into DIR"},
        {"pexhost",
         {"session", "--user", "X", "y"},
         2,
         err,
         "pexhost session: unexpected 'y'\nUsage: pexhost session [OPTIONS] [--load MODULE [ARGS...]]\n"},
        {"pexhost", {"user", "add", "-x", "--sysdir", "@"}, 2, err, "goes after --"},
        {"quenlow-check", {"--colour"}, 3, err, "quenlow-check: unknown option --colour\nUsage: quenlow-check [OPTIONS]\n"},
        {"quenlow-check", {"extra"}, 3, err, "unexpected 'extra'"},
        {"quenlow-check", {"--sysdir", "@", "--json"}, 0, out, "\"exit_status\": 0"},
        // A group with a default command runs it when none is named, its options too.
        {"pexhost", {"refusals", "--sysdir", "@"}, 0, out, "TRASHCAN.CTL refuses nobody"},
        {"pexhost", {"refusals", "--json", "--sysdir", "@"}, 0, out, "[]\n"},
        {"pexhost", {"refusals", "--help"}, 0, out, "Usage: pexhost refusals [OPTIONS] COMMAND ...\n"},
        {"pexhost",
         {"refusals", "lift", "--level", "x", "John Caller", "--sysdir", "@"},
         2,
         err,
         "--level takes a whole number"},
        {"pexhost", {"refusals", "--frobnicate", "--sysdir", "@"}, 2, err, "pexhost refusals list: unknown option --frobnicate"},
        // A command that acts, but in a directory that is none: an error, not a usage error.
        {"pexhost", {"--sysdir", "@/nowhere", "user", "list"}, 1, err, "is not a directory"},
    };
    for (const auto &c : cases) {
        const std::vector<std::string> args = with_root(c.args);
        SCOPED_TRACE(std::string(c.program) + " " + joined(args));
        const ProgramRun run = run_program(std::string(c.program) == "pexhost" ? pexhost_program : check_program, args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        const std::string &text = c.stream == out ? run.out : run.err;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        if (c.status == 2 || c.status == 3) {
            EXPECT_EQ(run.out, "") << "a mistake prints nothing on standard output";
            EXPECT_NE(run.err.find("\nUsage: "), std::string::npos) << run.err;
        }
    }
}

// A name the sysop types in UTF-8 goes into TRASHCAN.CTL as the CP437 the modules write and
// the login check reads, is listed in UTF-8 and lifted by any spelling of case and blanks; a
// character no caller's terminal has is refused before anything changes.
TEST_F(command_line, refusals_take_utf8_names_and_keep_the_list_in_cp437) {
    const fs::path list = root / "TRASHCAN.CTL";
    const ProgramRun added = run_program(
        pexhost_program, with_root({"refusals", "add", "Zoë Nieuw", "--reason", "tést", "--sysdir", "@"}));
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "Zoë Nieuw refused by the sysop: tést (not a user)\n");
    std::ifstream in(list, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "Zo\x89 Nieuw\n");
    const ProgramRun listed = run_program(pexhost_program, with_root({"refusals", "--sysdir", "@"}));
    EXPECT_NE(listed.out.find("1: Zoë Nieuw - "), std::string::npos) << listed.out;
    const ProgramRun euro = run_program(pexhost_program, with_root({"refusals", "add", "Euro €", "--sysdir", "@"}));
    EXPECT_EQ(euro.status, 1);
    EXPECT_NE(euro.err.find("pexhost refusals add: "), std::string::npos) << euro.err;
    const ProgramRun lifted = run_program(pexhost_program,
                                          with_root({"refusals", "lift", "ZOë  nieuw", "--sysdir", "@"}));
    EXPECT_EQ(lifted.status, 0) << lifted.err;
    EXPECT_EQ(fs::file_size(list), 0u);
}

// Both programs find the system directory the same way: --sysdir, else $PEXHOST_SYSDIR.
TEST_F(command_line, both_programs_take_the_system_directory_from_the_environment) {
    const std::string environment = "PEXHOST_SYSDIR=" + root.string();
    const ProgramRun listed = run_program("/usr/bin/env", {environment, pexhost_program, "user", "list", "--names"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "John Caller\nAnna de Vries\n");
    const ProgramRun checked = run_program("/usr/bin/env", {environment, check_program, "--json"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(nlohmann::json::parse(checked.out)["system_directory"], root.string() + "/");
}

// A session with --load gives the module every word after its name, options included:
// the module is refused by name with what it was given, not the command line.
TEST_F(command_line, the_words_after_load_module_are_the_modules_own) {
    const ProgramRun run = run_program(pexhost_program,
                                       with_root({"session", "--sysdir", "@", "--user", "John Caller", "--color",
                                                  "never", "--load", "QUENLOW", "--frobnicate", "--help", "x"}),
                                       "menu FILES\ndrop\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Usage:"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL"), "John Caller\n") << "the module ran";
}

// --help on every command and group only helps: anywhere on the line, outside any system
// directory, and even with the words a command would act on.
TEST_F(command_line, help_on_every_command_prints_its_usage_and_changes_nothing) {
    const auto commands = every_command();
    ASSERT_GE(commands.size(), 13u) << "7 commands and user's 6";
    const std::string list_before = run_program(pexhost_program, with_root({"user", "--sysdir", "@", "list"})).out;
    for (const auto &command : commands) {
        // A command gets the words it would act on; a group would take them for its command.
        std::vector<std::string> help_args = command;
        help_args.push_back("--help");
        const bool group = !read_help(run_program(pexhost_program, help_args).out).commands.empty();
        for (const char *help : {"--help", "-h"}) {
            std::vector<std::string> args = command;
            if (!group)
                args.insert(args.end(), {"John Caller", "level=0"});
            args.insert(args.end(), {help, "--sysdir", "/nonexistent"});
            SCOPED_TRACE("pexhost " + joined(args));
            const ProgramRun run = run_program(pexhost_program, args);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out.rfind("Usage: pexhost " + joined(command) + " [OPTIONS]", 0), 0u) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
    EXPECT_EQ(run_program(pexhost_program, with_root({"user", "--sysdir", "@", "list"})).out, list_before);
    EXPECT_FALSE(fs::exists("/nonexistent"));
}

// A manual page as man shows it: plain text, wide enough that no option is broken.
std::string rendered_page(const std::string &page, std::string *warnings = nullptr) {
    const ProgramRun run = run_program("/usr/bin/env", {"LC_ALL=C", "MANWIDTH=200", "MANROFFSEQ=",
                                                        "MAN_KEEP_FORMATTING=", "man", "--warnings", "-l", page});
    EXPECT_EQ(run.status, 0) << run.err;
    if (warnings != nullptr)
        *warnings = run.err;
    std::string plain;
    for (const char c : run.out) {
        if (c == '\b') {
            if (!plain.empty())
                plain.pop_back(); // overstrike: the character after the backspace stays
        } else {
            plain += c;
        }
    }
    return plain;
}

// The part of the page under the subsection headed `heading`, up to the next heading.
std::string subsection(const std::string &page, const std::string &heading) {
    const std::vector<std::string> lines = lines_of(page);
    std::string text;
    bool inside = false;
    for (const auto &line : lines) {
        const bool is_heading = !line.empty() && line.rfind("       ", 0) != 0;
        if (is_heading)
            inside = line == "   " + heading;
        else if (inside)
            text += line + "\n";
    }
    return text;
}

TEST(manual_pages, render_without_warnings) {
    for (const char *page : {"pexhost.1", "quenlow-check.1", "pexhost.ini.5", "pexhost-users.5"}) {
        SCOPED_TRACE(page);
        const std::string path = source_dir + "/dist/man/" + page;
        std::string warnings;
        const std::string shown = rendered_page(path, &warnings);
        EXPECT_NE(shown.find("NAME"), std::string::npos);
        // The version in the page's footer is the programs' own.
        EXPECT_NE(shown.find("pexhost " QUENLOW_VERSION), std::string::npos);
        EXPECT_EQ(warnings, "");
        const ProgramRun groff = run_program("/usr/bin/groff", {"-ww", "-z", "-t", "-man", path});
        EXPECT_EQ(groff.status, 0);
        EXPECT_EQ(groff.err, "");
    }
}

// Each command of pexhost has a subsection of pexhost(1) headed by its usage line, holding
// every option of its own; the global options are in the page; and so for quenlow-check.
TEST(manual_pages, describe_every_command_and_option_the_programs_take) {
    const std::string page = rendered_page(source_dir + "/dist/man/pexhost.1");
    const Help top = read_help(run_program(pexhost_program, {"--help"}).out);
    ASSERT_FALSE(top.options.empty());
    for (const auto &option : top.options)
        EXPECT_NE(page.find(option), std::string::npos) << option;
    for (const auto &command : every_command()) {
        std::vector<std::string> args = command;
        args.push_back("--help");
        const Help help = read_help(run_program(pexhost_program, args).out);
        SCOPED_TRACE(help.usage);
        const std::string section = subsection(page, help.usage);
        EXPECT_FALSE(section.empty()) << "no subsection headed \"" << help.usage << "\"";
        for (const auto &option : help.options) {
            if (std::find(top.options.begin(), top.options.end(), option) == top.options.end()) {
                EXPECT_NE(section.find(option), std::string::npos) << option;
            }
        }
    }
    const std::string check_page = rendered_page(source_dir + "/dist/man/quenlow-check.1");
    const Help check = read_help(run_program(check_program, {"--help"}).out);
    ASSERT_FALSE(check.options.empty());
    for (const auto &option : check.options)
        EXPECT_NE(check_page.find(option), std::string::npos) << option;
}

// The README's table of commands names every command and option the programs take.
TEST(manual_pages, the_readme_names_every_command_and_option) {
    const std::string readme = read_file(source_dir + "/README.md");
    const std::string table = readme.substr(readme.find("### Every command and option"));
    for (const auto &command : every_command()) {
        std::vector<std::string> args = command;
        args.push_back("--help");
        const Help help = read_help(run_program(pexhost_program, args).out);
        SCOPED_TRACE(help.usage);
        EXPECT_NE(table.find(command.back()), std::string::npos);
        for (const auto &option : help.options)
            EXPECT_NE(table.find("`" + option), std::string::npos) << option;
    }
    for (const auto &option : read_help(run_program(check_program, {"--help"}).out).options)
        EXPECT_NE(table.find("`" + option), std::string::npos) << option;
}

// pexhost-users(5) describes every table and column of a new user base, and its triggers.
TEST_F(command_line, pexhost_users_describes_every_table_and_column) {
    const std::string page = rendered_page(source_dir + "/dist/man/pexhost-users.5");
    const std::string base = (root / "users.db").string();
    const ProgramRun schema = run_program(
        "/usr/bin/sqlite3", {base, "SELECT m.name, p.name FROM sqlite_master m LEFT JOIN pragma_table_info(m.name) p "
                                   "WHERE m.type IN ('table', 'trigger') AND m.name NOT LIKE 'sqlite_%'"});
    ASSERT_EQ(schema.status, 0) << schema.err;
    const auto rows = lines_of(schema.out);
    ASSERT_GE(rows.size(), 11u + 4u + 5u + 2u);
    for (const auto &row : rows) {
        if (row.empty())
            continue;
        SCOPED_TRACE(row);
        const std::size_t bar = row.find('|');
        EXPECT_NE(page.find(row.substr(0, bar)), std::string::npos);
        if (bar + 1 < row.size()) {
            EXPECT_NE(page.find(row.substr(bar + 1)), std::string::npos);
        }
    }
}

// pexhost.ini(5) describes every key the host reads in pexhost.ini, every key of a menu, and
// every key of QUENLOW.INI that quenlow-check reports.
TEST(manual_pages, pexhost_ini_describes_every_key) {
    const std::string page = rendered_page(source_dir + "/dist/man/pexhost.ini.5");
    std::set<std::string> keys{"[System]", "[Area]", "[Module]", "[Logins]", "[Menu]", "Name", "Line", "Key"};
    // The host's key tables: {"Key", required, "what the value is"}.
    const std::string host_config = read_file(source_dir + "/pexhost/config/HostConfig.cpp");
    const std::regex key_rule(R"re(\{"([A-Za-z]+)", (true|false),)re");
    for (auto it = std::sregex_iterator(host_config.begin(), host_config.end(), key_rule); it != std::sregex_iterator();
         ++it)
        keys.insert((*it)[1]);
    ASSERT_GE(keys.size(), 8u + 14u);
    for (const auto &login_key : pexhost::login_setting_keys)
        keys.insert(login_key.name);
    // The module's keys, as quenlow-check reads the demo's QUENLOW.INI (numbered ones by
    // their prefix: MsgFile_1 is MsgFile_n).
    const ProgramRun check = run_program(check_program, {"--sysdir", source_dir + "/demo/sysdir", "--json"});
    const nlohmann::json report = nlohmann::json::parse(check.out);
    ASSERT_GE(report["keys"].size(), 10u);
    for (const auto &row : report["keys"])
        keys.insert(std::regex_replace(std::string(row["key"]), std::regex("_[0-9]+$"), "_n"));
    for (const auto &key : keys)
        EXPECT_NE(page.find(key), std::string::npos) << key;
}

// The completion, driven as bash drives it: COMP_WORDS and COMP_CWORD set, _pexhost called,
// COMPREPLY printed one a line.
std::vector<std::string> complete(const std::vector<std::string> &words, const char *function = "_pexhost") {
    std::string script = "source '" + source_dir + "/dist/bash-completion/pexhost'\nCOMP_WORDS=(";
    for (const auto &word : words) {
        std::string quoted = "'";
        for (const char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        script += quoted + "' ";
    }
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMPREPLY=()\n" + function +
              "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const ProgramRun run = run_program("/bin/bash", {"--norc", "--noprofile", "-c", script});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> replies;
    for (const auto &line : lines_of(run.out))
        if (!line.empty())
            replies.push_back(line);
    return replies;
}

bool offers(const std::vector<std::string> &replies, const std::string &word) {
    return std::find(replies.begin(), replies.end(), word) != replies.end();
}

TEST(bash_completion, offers_every_command_and_option_the_program_takes) {
    const Help top = read_help(run_program(pexhost_program, {"--help"}).out);
    const auto commands_offered = complete({pexhost_program, ""});
    for (const auto &command : top.commands)
        EXPECT_TRUE(offers(commands_offered, command)) << command;
    for (const auto &command : every_command()) {
        std::vector<std::string> args = command;
        args.push_back("--help");
        const Help help = read_help(run_program(pexhost_program, args).out);
        SCOPED_TRACE(help.usage);
        std::vector<std::string> words{pexhost_program};
        words.insert(words.end(), command.begin(), command.end());
        words.push_back("--");
        const auto options = complete(words);
        for (const auto &option : help.options)
            EXPECT_TRUE(offers(options, option)) << option;
        // After an option that takes a value, the next word is that value, never an option.
        for (const auto &option : help.valued) {
            std::vector<std::string> value = words;
            value.back() = option;
            value.push_back("--");
            EXPECT_TRUE(complete(value).empty()) << option << " takes a value";
        }
        words.back() = "";
        const auto next = complete(words);
        for (const auto &sub : help.commands)
            EXPECT_TRUE(offers(next, sub)) << sub;
    }
    const Help check = read_help(run_program(check_program, {"--help"}).out);
    const auto check_options = complete({check_program, "--"}, "_quenlow_check");
    for (const auto &option : check.options)
        EXPECT_TRUE(offers(check_options, option)) << option;
}

// User names come from the user base of the system directory the line names, quoted for the
// shell; option values and the words after --load get what fits them.
TEST_F(command_line, completion_of_names_and_values) {
    const std::string dir = root.string();
    // A refused user, a name refused twice in two spellings, and one that is no user.
    std::ofstream(root / "TRASHCAN.CTL") << "John Caller\nBad  Dropper\n\nbad dropper\nDen Haag Kid\n";
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {{pexhost_program, "--sysdir", dir, "user", "show", ""}, {"John\\ Caller", "Anna\\ de\\ Vries"}},
        {{pexhost_program, "user", "remove", "--sysdir", dir, "An"}, {"Anna\\ de\\ Vries"}},
        {{pexhost_program, "user", "passwd", "--sysdir", "=", dir, "Anna\\ d"}, {"Anna\\ de\\ Vries"}},
        {{pexhost_program, "--sysdir", dir, "session", "--user", "J"}, {"John\\ Caller"}},
        {{pexhost_program, "--sysdir", dir, "user", "show", "John Caller", ""}, {}},
        {{pexhost_program, "user", "set", "X", "le"}, {"level="}},
        {{pexhost_program, "session", "--color", ""}, {"auto", "always", "never"}},
        {{pexhost_program, "session", "--encoding", "="}, {"utf8", "cp437"}},
        {{pexhost_program, "session", "--load", "QUENLOW", "--"}, {}},
        {{pexhost_program, "user", "show", "--", "--"}, {}},
        {{pexhost_program, "--sysdir", dir, "u"}, {"user"}},
        {{pexhost_program, "user", "l"}, {"list"}},
        // lift takes a name the list refuses; add takes any, and offers the users.
        {{pexhost_program, "--sysdir", dir, "refusals", "lift", ""},
         {"John\\ Caller", "Bad\\ Dropper", "Den\\ Haag\\ Kid"}},
        {{pexhost_program, "--sysdir", dir, "refusals", "lift", "B"}, {"Bad\\ Dropper"}},
        {{pexhost_program, "--sysdir", dir, "refusals", "add", ""}, {"John\\ Caller", "Anna\\ de\\ Vries"}},
        // msgs takes an AREA or its command post, whose --to is a user's name.
        {{pexhost_program, "msgs", "p"}, {"post"}},
        {{pexhost_program, "msgs", "1", ""}, {}},
        {{pexhost_program, "--sysdir", dir, "msgs", "post", "1", "--to", "J"}, {"John\\ Caller"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.words));
        auto got = complete(c.words);
        auto expected = c.expected;
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

} // namespace
