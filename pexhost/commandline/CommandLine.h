// pexhost's command line: a tree of commands, each with its options, read with glibc's
// getopt_long. Global options (--sysdir, --help, --version) count anywhere before a `--`,
// --help only helps, and a mistake prints the usage line and exits 2. The help texts are
// made from the same tables the parser reads, so the two cannot drift apart.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pexhost {

struct OptionSpec {
    const char *name;  // the long name, without "--"
    char letter;       // the short form, 0 when there is none
    const char *value; // what the value is called in the help ("DIR"), nullptr for a flag
    const char *help;  // one line
};

struct CommandSpec;

// What the command line gave one command: its options (each value in order), its words
// (operands) and, for a command with a stop option, everything after that option's value.
struct ParsedCommand {
    const CommandSpec *command = nullptr;
    std::string path; // "pexhost user add"
    std::multimap<std::string, std::string> options;
    std::vector<std::string> words;
    std::vector<std::string> rest;
    std::ostream *out = nullptr; // where the command prints its results
    std::ostream *err = nullptr; // and its messages

    bool has(const std::string &name) const { return options.count(name) != 0; }
    std::optional<std::string> value(const std::string &name) const; // the last one given
    std::vector<std::string> all(const std::string &name) const;

    // Prints "PATH: message", the usage line and where the help is, to err; returns the
    // command's exit status for a wrong command line (2 unless its table says otherwise).
    int usage_error(const std::string &message) const;
};

struct CommandSpec {
    const char *name = "";
    const char *operands = ""; // for the usage line: "NAME [FIELD=VALUE...]", "" for none
    const char *summary = "";  // one line, for the parent's list of commands
    const char *description = "";
    std::vector<OptionSpec> options{};
    std::function<int(const ParsedCommand &)> run{}; // a command that acts; empty for a group
    std::vector<CommandSpec> subcommands{};          // a group's commands; a command that acts may have some too
    std::size_t least_words = 0, most_words = 0;     // operands allowed (most: unlimited_words)
    const char *stop_option = nullptr;               // after this option and its value, the rest is `rest`
    int usage_status = 2;                            // the exit status of a wrong command line
    const char *default_subcommand = nullptr;        // a group's command when none is named
};

constexpr std::size_t unlimited_words = static_cast<std::size_t>(-1);

// The options every command takes.
const std::vector<OptionSpec> &global_options();

// The help of a command (usage line, description, options, commands of a group).
std::string command_help(const CommandSpec &command, const std::string &path);
// The usage line alone: "Usage: pexhost user add [OPTIONS] NAME".
std::string usage_line(const CommandSpec &command, const std::string &path);

// The version of pexhost and quenlow-check: the project's version in CMakeLists.txt.
const char *program_version();

// Reads args (the words after `path`) against the tree whose root is `command` and runs
// the command they name; returns its exit status. Help and --version go to out with
// status 0, mistakes to err with the usage status.
int run_command_words(const CommandSpec &command, const std::string &path, const std::vector<std::string> &args,
                      std::ostream &out, std::ostream &err);

// The same for a program's argv, printing to standard output and standard error.
int run_command_line(const CommandSpec &root, int argc, char **argv);

} // namespace pexhost
