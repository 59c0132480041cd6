// `pexhost session`: its options, then the hand-over to the local session.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/local/LocalSession.h"
#include "pexhost/text/CodePage437.h"

#include <unistd.h>

#include <iostream>

namespace pexhost {

namespace {
// Turns the command line of one local session into a LocalSessionOptions and passes it to
// run_local_session, whose result is the exit status. The handler fills the options step by step
// and returns at the first value it cannot accept, so no session starts on a half-checked line.
// The specification at the end names the options the handler reads and marks load as the one that
// ends option parsing.
constexpr const char *session_description = R"(Runs one caller's session: checks the list of refused names, loads the caller from the
user base and the modules of pexhost.ini, then reads events, one a line, from the script
(or standard input):

  menu NAME    the caller moves to the menu NAME
  type TEXT    the caller types TEXT (escapes \r \n \t \\ \xHH)
  key KEY      the sysop presses KEY: alt-h, ctrl-h, shift-h, h, enter, esc, f1 ... f10,
               or a PC BIOS code such as 0x2300
  drop         the caller's carrier is lost
  logoff       the caller logs off
  # ...        a comment

The end of the input is a logoff. The caller's screen goes to standard output. Everything
after --load MODULE is the module's own arguments, options included.
Exit status: 0 the session ran, 1 it could not start, 2 a wrong command line or script,
3 the caller is refused.
)";

int run_session(const ParsedCommand &parsed) {
    LocalSessionOptions options;
    // Whether the option was given is recorded apart from its value, and the words after MODULE
    // travel separately in load_arguments. For --load CHAT -x 5 the module is CHAT and its
    // arguments are -x and 5.
    if (auto module = parsed.value("load")) {
        options.load_given = true;
        options.load_module = *module;
        options.load_arguments = parsed.rest;
    }
    // This check has to come before the name is converted below, where the optional is
    // dereferenced without another test.
    if (!parsed.value("user"))
        return parsed.usage_error("--user NAME is required");
    std::string error;
    options.system_directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (options.system_directory.empty()) {
        *parsed.err << "pexhost session: " << error << "\n";
        return 1;
    }
    // The sysop types the name in UTF-8; the user base and the module know it in CP437.
    if (Status converted = cp437_from_utf8(*parsed.value("user"), options.user); !converted) {
        std::cerr << "pexhost session: --user: " << converted.message() << "\n";
        return 1;
    }
    options.menu = parsed.value("menu").value_or("MAIN");
    // An absent --script becomes an empty string, which the interactive test further down reads as
    // no script file.
    options.script = parsed.value("script").value_or("");
    options.dry_run = parsed.has("dry-run");
    options.trace = parsed.has("trace");
    // The defaults come first and each --modules DIR follows in the order typed, as in the serve
    // command.
    options.module_directories = default_module_directories();
    for (const auto &directory : parsed.all("modules"))
        options.module_directories.push_back(directory);
    options.color = parsed.value("color").value_or("auto");
    options.encoding = parsed.value("encoding").value_or("utf8");
    // The comparison is exact, so "Always" is refused as a usage error. The check also covers the
    // default filled in just above.
    if (options.color != "auto" && options.color != "always" && options.color != "never") {
        return parsed.usage_error("--color takes auto, always or never");
    }
    if (options.encoding != "utf8" && options.encoding != "cp437") {
        return parsed.usage_error("--encoding takes utf8 or cp437");
    }
    // Zero is accepted here, unlike the node numbers of serve and console, which start at 1.
    // Without the option the value LocalSessionOptions starts with is kept.
    if (auto node = parsed.value("node")) {
        const std::optional<int> number = parse_whole_number(*node, 0, 999);
        if (!number) {
            return parsed.usage_error("--node takes a number from 0 to 999");
        }
        options.node = *number;
    }
    // Both conditions are needed: events piped into standard input are not interactive, and
    // neither is a session with a script file, even when it is started from a terminal.
    options.interactive = options.script.empty() && isatty(STDIN_FILENO);
    // Standard input is passed along even when a script file is named; the script option tells the
    // session which of the two to read.
    return run_local_session(options, std::cin, *parsed.out, *parsed.err);
}

} // namespace

// The two zeros allow no plain words, and the closing "load" names the option after which the rest
// of the line is left unparsed. So a --trace placed after --load MODULE goes to the module and
// does not switch on this command's trace. Options with nullptr in place of a value name are plain
// switches, which the handler tests with has.
CommandSpec session_command() {
    return {"session",
            "[--load MODULE [ARGS...]]",
            "one caller's session, its events from a script",
            session_description,
            {{"user", 0, "NAME", "the caller (required)"},
             {"menu", 0, "MENU", "the menu the caller starts in (default MAIN)"},
             {"script", 0, "FILE", "read the events from FILE instead of standard input"},
             {"dry-run", 0, nullptr, "change nothing in the system directory; print every effect instead"},
             {"load", 0, "MODULE", "load only MODULE, with the rest of the line as its arguments"},
             {"modules", 0, "DIR", "also look for modules in DIR (may be given more than once)"},
             {"node", 0, "N", "the node number written in the log (default 1)"},
             {"color", 0, "WHEN", "auto (default: on a terminal, unless NO_COLOR is set), always or never"},
             {"encoding", 0, "ENC", "utf8 (default) or cp437: how the caller's screen is written"},
             {"trace", 0, nullptr, "say each event and how the session ended, on standard error"}},
            run_session,
            {},
            0,
            0,
            "load"};
}

} // namespace pexhost
