// `pexhost session`: reads the options, then hands over to the local session.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/local/LocalSession.h"
#include "pexhost/text/CodePage437.h"

#include <iostream>

namespace pexhost {

namespace {
constexpr const char *session_usage = R"(Usage: pexhost session [--sysdir DIR] --user NAME [options]

Runs one caller's session: checks the list of refused names, loads the caller from the
user base and the modules of pexhost.ini, then reads events, one a line, from the script
(or standard input):

  menu NAME    the caller moves to the menu NAME
  type TEXT    the caller types TEXT (escapes \r \n \t \\ \xHH)
  key KEY      the sysop presses KEY: alt-h, ctrl-h, shift-h, h, enter, esc, f1 ... f10,
               or a PC BIOS code such as 0x2300
  drop         the caller's carrier is lost
  logoff       the caller logs off
  # ...        a comment

The end of the input is a logoff. The caller's screen goes to standard output.

Options:
  --user NAME        the caller (required)
  --menu MENU        the menu the caller starts in (default MAIN)
  --script FILE      read the events from FILE instead of standard input
  --dry-run          change nothing in the system directory; print every effect instead
  --load MODULE [ARGS...]  load only MODULE with ARGS (the rest of the line) instead of
                     the modules of pexhost.ini
  --modules DIR      also look for modules in DIR (after the system directory and the
                     directory of the pexhost program)
  --node N           the node number written in the log (default 1)
  --color WHEN       auto (default: when standard output is a terminal and NO_COLOR is
                     unset), always or never
  --encoding ENC     utf8 (default) or cp437: how the caller's screen is written
  --trace            say each event and how the session ended, on standard error
)";
}

int session_command(const std::vector<std::string> &all_args) {
    // Everything after --load belongs to the module.
    std::vector<std::string> args;
    LocalSessionOptions options;
    for (std::size_t i = 0; i < all_args.size(); ++i) {
        if (all_args[i] == "--load") {
            if (i + 1 == all_args.size()) {
                std::cerr << "pexhost session: --load needs a module name\n";
                return 2;
            }
            options.load_given = true;
            options.load_module = all_args[i + 1];
            options.load_arguments.assign(all_args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                          all_args.end());
            break;
        }
        args.push_back(all_args[i]);
    }
    const Arguments parsed(args, {"sysdir", "user", "menu", "script", "modules", "node", "color",
                                  "encoding"},
                           {"dry-run", "help", "trace"});
    if (parsed.has("help")) {
        std::cout << session_usage;
        return 0;
    }
    if (!parsed.error().empty() || !parsed.words().empty() || !parsed.value("user")) {
        std::cerr << "pexhost session: "
                  << (!parsed.error().empty()   ? parsed.error()
                      : !parsed.words().empty() ? "unexpected '" + parsed.words().front() + "'"
                                                : std::string("--user NAME is required"))
                  << "\n\n"
                  << session_usage;
        return 2;
    }
    std::string error;
    options.system_directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (options.system_directory.empty()) {
        std::cerr << "pexhost session: " << error << "\n";
        return 1;
    }
    // The sysop types the name in UTF-8; the user base and the module know it in CP437.
    if (Status converted = cp437_from_utf8(*parsed.value("user"), options.user); !converted) {
        std::cerr << "pexhost session: --user: " << converted.message() << "\n";
        return 1;
    }
    options.menu = parsed.value("menu").value_or("MAIN");
    options.script = parsed.value("script").value_or("");
    options.dry_run = parsed.has("dry-run");
    options.trace = parsed.has("trace");
    options.module_directories.push_back(program_directory());
    for (const auto &directory : parsed.all("modules"))
        options.module_directories.push_back(directory);
    options.color = parsed.value("color").value_or("auto");
    options.encoding = parsed.value("encoding").value_or("utf8");
    if (options.color != "auto" && options.color != "always" && options.color != "never") {
        std::cerr << "pexhost session: --color takes auto, always or never\n";
        return 2;
    }
    if (options.encoding != "utf8" && options.encoding != "cp437") {
        std::cerr << "pexhost session: --encoding takes utf8 or cp437\n";
        return 2;
    }
    if (auto node = parsed.value("node")) {
        const std::optional<int> number = parse_whole_number(*node, 0, 999);
        if (!number) {
            std::cerr << "pexhost session: --node takes a number from 0 to 999\n";
            return 2;
        }
        options.node = *number;
    }
    return run_local_session(options, std::cout, std::cerr);
}

} // namespace pexhost
