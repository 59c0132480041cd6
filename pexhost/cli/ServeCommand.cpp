// `pexhost serve`, `pexhost console` and `pexhost nodes`: the telnet node's commands. They
// check their options and hand over to the node room.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/node/Console.h"
#include "pexhost/node/Server.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/users/UserStore.h"
#include "pexhost/session/Effects.h"

#include <unistd.h>

#include <iostream>
#include <memory>

namespace pexhost {

namespace {
// Defines the serve, console and nodes commands: a handler for each and the specification that
// ties it to its words, options and help text. A handler receives the ParsedCommand, resolves the
// system directory through system_directory_of, and ends by calling run_server, run_console or
// print_nodes. Wrong option values end in a usage error before the system directory is looked up.
// Only serve changes stored data on the way: it delivers the outbox and completes stopped lifts
// before the server starts.
constexpr const char *serve_description =
    R"(Takes telnet calls on ADDR:PORT (default 127.0.0.1:2323; 0.0.0.0:PORT or [::]:PORT listens
on every interface; port 0 takes any free port and prints it). Each caller gets a free
node from 1 to N (default: Nodes of pexhost.ini) and a process of its own; when all are
busy the caller is told so. The menus come from MenuFile of pexhost.ini (MENUS.INI).
SIGTERM or Ctrl-C stops taking calls and logs every caller off normally, those of an
earlier listener still on line included. SIGHUP reads pexhost.ini and the menus again; a
file that does not pass is logged and the one in use kept. The start is refused, with the
reason, when a module cannot be loaded, the user base cannot be opened, the log cannot be
written, or a menu has no way to log off. Modules are looked for in the system directory,
then beside the pexhost program, then where it is installed, then in each --modules DIR.

With --ssh-listen (or Listen in the [SSH] section of pexhost.ini) SSH callers are taken
too, on the same nodes: they log in with their BBS name as the SSH user name and their
password or key (or the SSH user name new, to register). The host key is made at the first
start (ssh_host_ed25519_key in the system directory, mode 0600) and its fingerprint logged.
)";

constexpr const char *console_description =
    R"(Attaches to the node: shows its caller's screen live and sends your keys to the node as
the sysop's keys (Alt-H: Esc then h, or Alt with h). Ctrl-] detaches. Only the owner of the
system directory may attach.
)";

constexpr const char *nodes_description = R"(Lists the nodes that are live: those of the running pexhost serve, free or busy, and any
still on line from an earlier one, with the caller, the menu, since when, the time on, the
idle time (since the caller's last key), the way in (telnet or SSH) and the caller's
address. Exits 1 when the nodes cannot be seen (the node folder belongs to another user,
for one).
)";

// Writes number only when the text is a whole number within low to high, so a refused text leaves
// the caller's earlier value in place. With the limits 1 and 250, "12" sets number to 12, while
// "300" returns false and changes nothing.
bool read_number(const std::string &text, int low, int high, int &number) {
    const std::optional<int> value = parse_whole_number(text, low, high);
    if (value)
        number = *value;
    return value.has_value();
}

// An empty result means failure, and the reason has by then been written to the command's error
// stream. Callers therefore just return 1 and print nothing more.
std::string system_directory_of(const ParsedCommand &parsed) {
    std::string error;
    const std::string directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (directory.empty())
        *parsed.err << parsed.path << ": " << error << "\n";
    return directory;
}

int serve(const ParsedCommand &parsed) {
    ServeOptions options;
    // The parser runs only when the option was given; otherwise address and port keep the values
    // ServeOptions starts with.
    if (auto listen = parsed.value("listen"); listen && !parse_listen_address(*listen, options.address, options.port))
        return parsed.usage_error("--listen takes ADDR:PORT, e.g. 127.0.0.1:2323 or [::]:2323");
    // The address is taken apart here only to refuse a malformed one early. The parsed parts are
    // dropped and the option's text is what goes on in ssh_listen.
    if (auto listen = parsed.value("ssh-listen")) {
        std::string address;
        int port = 0;
        if (!parse_listen_address(*listen, address, port))
            return parsed.usage_error("--ssh-listen takes ADDR:PORT, e.g. 127.0.0.1:2222 or [::]:2222");
        options.ssh_listen = *listen;
    }
    // Without --nodes the value ServeOptions starts with stays, which leaves the choice to the
    // server.
    if (auto nodes = parsed.value("nodes"); nodes && !read_number(*nodes, 1, 250, options.nodes))
        return parsed.usage_error("--nodes takes a number from 1 to 250");
    options.system_directory = system_directory_of(parsed);
    if (options.system_directory.empty())
        return 1;
    // Order matters: the default directories go in first and each --modules DIR is appended in the
    // order typed, matching the search order the help text promises.
    options.module_directories = default_module_directories();
    for (const auto &directory : parsed.all("modules"))
        options.module_directories.push_back(directory);
    // Messages an earlier run left waiting in the outbox go into their bases first; a
    // pexhost.ini that does not load is reported by the server itself.
    if (HostConfig config; load_host_config(options.system_directory + "pexhost.ini", config)) {
        const LogFile log(system_file(options.system_directory, config.log_file));
        Outbox outbox(outbox_folder(options.system_directory));
        // The callback returns nothing, so a line that cannot be logged is shown on standard error
        // and delivery is not told of it.
        deliver_outbox(options.system_directory, config, outbox, [&log](std::string_view line) {
            if (Status written = log.append(0, line); !written)
                std::cerr << "pexhost: " << written.message() << "\n";
        });
        // A lift killed half-way (recorded, the list not yet rewritten) is completed before
        // the first caller's name is checked.
        std::unique_ptr<UserStore> users;
        std::vector<std::string> repairs;
        // The store is dereferenced below only if this open succeeded. The same Status then
        // carries the result of completing the lifts, so one check covers both steps.
        Status repaired = UserStore::open(system_file(options.system_directory, config.user_base), users);
        if (repaired)
            repaired = complete_stopped_lifts(RefusedNames::of_system(options.system_directory), *users, repairs);
        // A failure becomes one more line in repairs, after those for any lifts already completed,
        // and is logged with them. It does not stop the start.
        if (!repaired)
            repairs.push_back("stopped lifts not completed: " + repaired.message());
        for (const std::string &repair : repairs)
            if (Status written = log.append(0, repair); !written)
                std::cerr << "pexhost: " << written.message() << "\n";
    }
    // The log, outbox and user store opened above belong to the if block, so they are closed
    // before the server runs. The server gets only the options and the two streams.
    return run_server(options, *parsed.out, *parsed.err);
}

// Reading the first word unchecked relies on console_command, which asks for exactly one word.
int console(const ParsedCommand &parsed) {
    int node = 0;
    if (!read_number(parsed.words.front(), 1, 250, node))
        return parsed.usage_error("NODE is a number from 1 to 250");
    const std::string directory = system_directory_of(parsed);
    if (directory.empty())
        return 1;
    // The console works on the process's own terminal descriptors, since it must read keys as well
    // as write the screen; only its messages use the command's error stream.
    return run_console(directory, node, STDIN_FILENO, STDOUT_FILENO, *parsed.err);
}

int nodes(const ParsedCommand &parsed) {
    const std::string directory = system_directory_of(parsed);
    if (directory.empty())
        return 1;
    // The list goes to the output stream and a failure to the error stream with status 1, so a
    // script can tell an unreadable node folder from a printed list.
    if (Status printed = print_nodes(directory, *parsed.out); !printed) {
        *parsed.err << "pexhost nodes: " << printed.message() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// An option name here must match the string that serve looks up, or the value given is never seen.
// The sysdir option is read too but is not in this table, as it is a global one.
CommandSpec serve_command() {
    return {"serve",
            "",
            "take telnet and SSH calls, each on a node of its own",
            serve_description,
            {{"listen", 0, "ADDR:PORT", "where to listen (default 127.0.0.1:2323)"},
             {"ssh-listen", 0, "ADDR:PORT", "where to listen for SSH callers (default: Listen of [SSH])"},
             {"nodes", 0, "N", "how many callers at once, 1..250 (default: Nodes of pexhost.ini)"},
             {"modules", 0, "DIR", "also look for modules in DIR (may be given more than once)"}},
            serve};
}

// The closing pair 1, 1 is the least and the most words accepted; console depends on the first of
// them.
CommandSpec console_command() {
    return {"console", "NODE", "watch a node and press the sysop's keys", console_description, {}, console, {}, 1, 1};
}

CommandSpec nodes_command() {
    return {"nodes", "", "list the nodes: free or busy, caller, menu", nodes_description, {}, nodes};
}

} // namespace pexhost
