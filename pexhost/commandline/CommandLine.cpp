// The command-line tree of pexhost and quenlow-check: each level read with getopt_long
// (a group stops at its first word, the command it names; a command takes its options
// and words in any order), the help made from the tables, and the usage errors.
#include "pexhost/commandline/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#ifndef QUENLOW_VERSION
#error "QUENLOW_VERSION must come from the build (the project's version)"
#endif

namespace pexhost {

namespace {

// getopt_long returns the index of a long option plus this, so that letters stay apart.
constexpr int first_long_code = 256;

const std::vector<OptionSpec> globals = {
    {"sysdir", 0, "DIR", "the system directory (default: $PEXHOST_SYSDIR, else the current directory)"},
    {"help", 'h', nullptr, "show this help and do nothing else"},
    {"version", 0, nullptr, "print the version and do nothing else"},
};

// What one level of the tree read from its words.
struct Reading {
    std::multimap<std::string, std::string> options;
    std::vector<std::string> words; // the operands, then (for a group) everything after them
    std::vector<std::string> rest;  // after the stop option's value
    std::string error;              // the first mistake
    bool help = false, version = false;
};

// Reads args with getopt_long. A group (stop_at_first_word) stops at its first word; a
// command takes options and words mixed, in order. Either way `--` ends the options.
Reading read_level(const std::vector<const OptionSpec *> &specs, const std::vector<std::string> &args,
                   bool stop_at_first_word, const char *stop_option) {
    std::vector<option> longs;
    std::string shorts = stop_at_first_word ? "+:" : "-:";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        longs.push_back(option{specs[i]->name, specs[i]->value ? required_argument : no_argument, nullptr,
                               first_long_code + static_cast<int>(i)});
        if (specs[i]->letter != 0) {
            shorts += specs[i]->letter;
            if (specs[i]->value)
                shorts += ':';
        }
    }
    longs.push_back(option{nullptr, 0, nullptr, 0});

    std::vector<std::string> storage{"pexhost"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    Reading reading;
    const auto note = [&reading](std::string message) {
        if (reading.error.empty())
            reading.error = std::move(message);
    };
    const auto spec_of = [&specs](int code) -> const OptionSpec * {
        if (code >= first_long_code)
            return specs[static_cast<std::size_t>(code - first_long_code)];
        for (const OptionSpec *spec : specs)
            if (spec->letter == code)
                return spec;
        return nullptr;
    };
    optind = 0; // 0, not 1: glibc then starts afresh, forgetting the last reading
    opterr = 0; // the messages are ours
    for (;;) {
        int index = -1;
        const int code = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &index);
        if (code == -1)
            break;
        if (code == 1) { // a word, in its place among the options
            reading.words.emplace_back(optarg);
            continue;
        }
        if (code == '?' || code == ':') {
            const OptionSpec *spec = optopt != 0 ? spec_of(optopt) : nullptr;
            // A letter is named by itself (it may sit in a cluster such as -xh); a long
            // option by the word getopt_long has just passed, without any "=value".
            std::string given = optopt != 0 && optopt < first_long_code ? std::string("-") + static_cast<char>(optopt)
                                                                        : std::string(argv[optind - 1]);
            given = given.substr(0, given.find('='));
            if (spec != nullptr && code == ':')
                note(given + " needs a value (" + spec->value + ")");
            else if (spec != nullptr)
                note(given + " takes no value");
            else
                note("unknown option " + given);
            continue;
        }
        const OptionSpec *spec = spec_of(code);
        const std::string name = spec->name;
        reading.options.emplace(name, optarg != nullptr ? optarg : "");
        if (name == "help")
            reading.help = true;
        else if (name == "version")
            reading.version = true;
        if (stop_option != nullptr && name == stop_option) {
            reading.rest.assign(storage.begin() + optind, storage.end());
            return reading;
        }
    }
    reading.words.insert(reading.words.end(), storage.begin() + optind, storage.end());
    return reading;
}

std::vector<const OptionSpec *> options_of(const CommandSpec &command) {
    std::vector<const OptionSpec *> specs;
    for (const auto &option : command.options)
        specs.push_back(&option);
    for (const auto &option : globals)
        specs.push_back(&option);
    return specs;
}

std::string option_label(const OptionSpec &option) {
    std::string label = option.letter != 0 ? std::string("-") + option.letter + ", " : "    ";
    label += "--" + std::string(option.name);
    if (option.value)
        label += " " + std::string(option.value);
    return label;
}

void list_options(std::ostringstream &text, const char *title, const std::vector<OptionSpec> &options) {
    if (options.empty())
        return;
    std::size_t width = 0;
    for (const auto &option : options)
        width = std::max(width, option_label(option).size());
    text << "\n" << title << ":\n";
    for (const auto &option : options) {
        const std::string label = option_label(option);
        text << "  " << label << std::string(width - label.size() + 2, ' ') << option.help << "\n";
    }
}

const CommandSpec *find_subcommand(const CommandSpec &group, const std::string &name) {
    for (const auto &command : group.subcommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

std::string ends_with_newline(std::string text) {
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

} // namespace

const std::vector<OptionSpec> &global_options() { return globals; }

const char *program_version() { return QUENLOW_VERSION; }

std::optional<std::string> ParsedCommand::value(const std::string &name) const {
    auto found = options.equal_range(name);
    if (found.first == found.second)
        return std::nullopt;
    return std::prev(found.second)->second;
}

std::vector<std::string> ParsedCommand::all(const std::string &name) const {
    std::vector<std::string> found;
    for (auto [it, end] = options.equal_range(name); it != end; ++it)
        found.push_back(it->second);
    return found;
}

int ParsedCommand::usage_error(const std::string &message) const {
    *err << path << ": " << message << "\n" << usage_line(*command, path) << "(" << path << " --help tells more)\n";
    return command->usage_status;
}

std::string usage_line(const CommandSpec &command, const std::string &path) {
    std::string line = "Usage: " + path + " [OPTIONS]";
    if (!command.run)
        line += " COMMAND ...";
    else if (*command.operands != '\0')
        line += " " + std::string(command.operands);
    return line + "\n";
}

std::string command_help(const CommandSpec &command, const std::string &path) {
    std::ostringstream text;
    text << usage_line(command, path) << "\n" << ends_with_newline(command.description);
    if (!command.subcommands.empty()) {
        std::size_t width = 0;
        for (const auto &sub : command.subcommands)
            width = std::max(width, std::string(sub.name).size());
        text << "\nCommands:\n";
        for (const auto &sub : command.subcommands)
            text << "  " << sub.name << std::string(width - std::string(sub.name).size() + 2, ' ') << sub.summary << "\n";
        text << "\n" << path << " COMMAND --help shows the help of a command.\n";
    }
    list_options(text, "Options", command.options);
    list_options(text, "Global options", globals);
    return text.str();
}

int run_command_words(const CommandSpec &root, const std::string &root_path, const std::vector<std::string> &all_args,
                      std::ostream &out, std::ostream &err) {
    const std::string version_line = root_path.substr(0, root_path.find(' ')) + " " + program_version() + "\n";
    const CommandSpec *command = &root;
    std::string path = root_path;
    std::vector<std::string> args = all_args;
    std::multimap<std::string, std::string> inherited; // the global options of the groups above
    bool help = false, version = false;
    std::string error;
    for (;;) {
        bool group = !command->run;
        if (!group && !command->subcommands.empty()) {
            // A command that acts and has commands of its own (`pexhost msgs 1`, `pexhost msgs
            // post 1`): a first word that names one of them goes to it.
            const Reading first = read_level(options_of(*command), args, true, nullptr);
            group = !first.words.empty() && find_subcommand(*command, first.words.front()) != nullptr;
        }
        Reading reading = read_level(options_of(*command), args, group, group ? nullptr : command->stop_option);
        help = help || reading.help;
        version = version || reading.version;
        if (error.empty())
            error = reading.error;
        ParsedCommand parsed;
        parsed.command = command;
        parsed.path = path;
        parsed.out = &out;
        parsed.err = &err;
        if (group) {
            const CommandSpec *next = reading.words.empty() ? nullptr : find_subcommand(*command, reading.words.front());
            // `pexhost --help user` helps with `user`, as `pexhost user --help` does.
            if (next == nullptr && (help || (!reading.words.empty() && reading.words.front() == "help"))) {
                out << command_help(*command, path);
                return 0;
            }
            if (version) {
                out << version_line;
                return 0;
            }
            // A group with a default command runs it when no command is named: the words
            // are read again as that command's (`pexhost refusals --json` lists).
            if (reading.words.empty() && command->default_subcommand != nullptr &&
                find_subcommand(*command, command->default_subcommand) != nullptr) {
                args.insert(args.begin(), command->default_subcommand);
                error.clear();
                continue;
            }
            inherited.insert(reading.options.begin(), reading.options.end());
            if (!error.empty())
                return parsed.usage_error(error);
            if (reading.words.empty())
                return parsed.usage_error("give a COMMAND");
            if (next == nullptr)
                return parsed.usage_error("unknown command '" + reading.words.front() + "'");
            path += " " + reading.words.front();
            args.assign(reading.words.begin() + 1, reading.words.end());
            command = next;
            continue;
        }
        if (help) {
            out << command_help(*command, path);
            return 0;
        }
        if (version) {
            out << version_line;
            return 0;
        }
        if (!error.empty()) {
            if (error.rfind("unknown option", 0) == 0 && command->most_words > 0)
                error += " (a word that begins with '-' goes after --)";
            return parsed.usage_error(error);
        }
        if (reading.words.size() < command->least_words)
            return parsed.usage_error("give " + std::string(command->operands));
        if (reading.words.size() > command->most_words)
            return parsed.usage_error("unexpected '" + reading.words[command->most_words] + "'");
        parsed.options = inherited;
        parsed.options.insert(reading.options.begin(), reading.options.end());
        parsed.words = std::move(reading.words);
        parsed.rest = std::move(reading.rest);
        return command->run(parsed);
    }
}

int run_command_line(const CommandSpec &root, int argc, char **argv) {
    return run_command_words(root, root.name, std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}

} // namespace pexhost
