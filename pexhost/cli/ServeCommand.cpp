// `pexhost serve`, `pexhost console` and `pexhost nodes`: the telnet node's commands. They
// read their options and hand over to the node room.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/node/Console.h"
#include "pexhost/node/Server.h"
#include "pexhost/session/Effects.h"

#include <unistd.h>

#include <iostream>

namespace pexhost {

namespace {
constexpr const char *serve_usage = R"(Usage: pexhost serve [--sysdir DIR] [--listen ADDR:PORT] [--ssh-listen ADDR:PORT] [--nodes N]

Takes telnet calls on ADDR:PORT (default 127.0.0.1:2323; 0.0.0.0:PORT or [::]:PORT listens
on every interface; port 0 takes any free port and prints it). Each caller gets a free
node from 1 to N (default: Nodes of pexhost.ini) and a process of its own; when all are
busy the caller is told so. The menus come from MenuFile of pexhost.ini (MENUS.INI).
SIGTERM or Ctrl-C stops taking calls and logs every caller off normally, those of an
earlier listener still on line included. SIGHUP reads pexhost.ini and the menus again; a
file that does not pass is logged and the one in use kept. The start is refused, with the
reason, when a module cannot be loaded, the user base cannot be opened, the log cannot be
written, or a menu has no way to log off.

With --ssh-listen (or Listen in the [SSH] section of pexhost.ini) SSH callers are taken
too, on the same nodes: they log in with their BBS name as the SSH user name and their
password (or the SSH user name new, to register). The host key is made at the first start
(ssh_host_ed25519_key in the system directory, mode 0600) and its fingerprint logged.

Options:
  --listen ADDR:PORT  where to listen
  --ssh-listen ADDR:PORT  where to listen for SSH callers
  --nodes N           how many callers at once, 1..250
  --modules DIR       also look for modules in DIR (after the system directory and the
                      directory of the pexhost program)
)";

constexpr const char *console_usage = R"(Usage: pexhost console [--sysdir DIR] NODE

Attaches to the node: shows its caller's screen live and sends your keys to the node as
the sysop's keys (Alt-H: Esc then h, or Alt with h). Ctrl-] detaches. Only the owner of the
system directory may attach.
)";

constexpr const char *nodes_usage = R"(Usage: pexhost nodes [--sysdir DIR]

Lists the nodes that are live: those of the running pexhost serve, free or busy, and any
still on line from an earlier one, with the caller, the menu and since when. Exits 1 when
the nodes cannot be seen (the node folder belongs to another user, for one).
)";

bool read_number(const std::string &text, int low, int high, int &number) {
    const std::optional<int> value = parse_whole_number(text, low, high);
    if (value)
        number = *value;
    return value.has_value();
}

std::string system_directory_of(const Arguments &parsed, const char *command) {
    std::string error;
    const std::string directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (directory.empty())
        std::cerr << "pexhost " << command << ": " << error << "\n";
    return directory;
}
} // namespace

int serve_command(const std::vector<std::string> &args) {
    const Arguments parsed(args, {"sysdir", "listen", "ssh-listen", "nodes", "modules"}, {"help"});
    if (parsed.has("help")) {
        std::cout << serve_usage;
        return 0;
    }
    if (!parsed.error().empty() || !parsed.words().empty()) {
        std::cerr << "pexhost serve: "
                  << (!parsed.error().empty() ? parsed.error() : "unexpected '" + parsed.words().front() + "'")
                  << "\n\n"
                  << serve_usage;
        return 2;
    }
    ServeOptions options;
    if (auto listen = parsed.value("listen");
        listen && !parse_listen_address(*listen, options.address, options.port)) {
        std::cerr << "pexhost serve: --listen takes ADDR:PORT, e.g. 127.0.0.1:2323 or [::]:2323\n";
        return 2;
    }
    if (auto listen = parsed.value("ssh-listen")) {
        std::string address;
        int port = 0;
        if (!parse_listen_address(*listen, address, port)) {
            std::cerr << "pexhost serve: --ssh-listen takes ADDR:PORT, e.g. 127.0.0.1:2222 or [::]:2222\n";
            return 2;
        }
        options.ssh_listen = *listen;
    }
    if (auto nodes = parsed.value("nodes"); nodes && !read_number(*nodes, 1, 250, options.nodes)) {
        std::cerr << "pexhost serve: --nodes takes a number from 1 to 250\n";
        return 2;
    }
    options.system_directory = system_directory_of(parsed, "serve");
    if (options.system_directory.empty())
        return 1;
    options.module_directories.push_back(program_directory());
    for (const auto &directory : parsed.all("modules"))
        options.module_directories.push_back(directory);
    // Messages an earlier run left waiting in the outbox go into their bases first; a
    // pexhost.ini that does not load is reported by the server itself.
    if (HostConfig config; load_host_config(options.system_directory + "pexhost.ini", config)) {
        const LogFile log(system_file(options.system_directory, config.log_file));
        Outbox outbox(outbox_folder(options.system_directory));
        deliver_outbox(options.system_directory, config, outbox, [&log](std::string_view line) {
            if (Status written = log.append(0, line); !written)
                std::cerr << "pexhost: " << written.message() << "\n";
        });
    }
    return run_server(options, std::cout, std::cerr);
}

int console_command(const std::vector<std::string> &args) {
    const Arguments parsed(args, {"sysdir"}, {"help"});
    if (parsed.has("help")) {
        std::cout << console_usage;
        return 0;
    }
    int node = 0;
    if (!parsed.error().empty() || parsed.words().size() != 1 ||
        !read_number(parsed.words().front(), 1, 250, node)) {
        std::cerr << "pexhost console: "
                  << (!parsed.error().empty() ? parsed.error() : std::string("give one NODE number, 1..250"))
                  << "\n\n"
                  << console_usage;
        return 2;
    }
    const std::string directory = system_directory_of(parsed, "console");
    if (directory.empty())
        return 1;
    return run_console(directory, node, STDIN_FILENO, STDOUT_FILENO, std::cerr);
}

int nodes_command(const std::vector<std::string> &args) {
    const Arguments parsed(args, {"sysdir"}, {"help"});
    if (parsed.has("help")) {
        std::cout << nodes_usage;
        return 0;
    }
    if (!parsed.error().empty() || !parsed.words().empty()) {
        std::cerr << "pexhost nodes: "
                  << (!parsed.error().empty() ? parsed.error() : "unexpected '" + parsed.words().front() + "'")
                  << "\n\n"
                  << nodes_usage;
        return 2;
    }
    const std::string directory = system_directory_of(parsed, "nodes");
    if (directory.empty())
        return 1;
    if (Status printed = print_nodes(directory, std::cout); !printed) {
        std::cerr << "pexhost nodes: " << printed.message() << "\n";
        return 1;
    }
    return 0;
}

} // namespace pexhost
