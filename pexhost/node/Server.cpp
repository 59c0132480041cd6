// The listener. It never reads from a caller and writes to one only the "all nodes are
// busy" line, without waiting, so no caller can stall it. SIGCHLD, SIGTERM and SIGINT are
// blocked except inside ppoll, where their handlers only set flags.
#include "pexhost/node/Server.h"

#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/node/NodeProcess.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/session/Effects.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

namespace pexhost {

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t child_ended = 0;

void on_stop(int) { stop_requested = 1; }
void on_child(int) { child_ended = 1; }

// How long nodes get to log their callers off before they are killed.
constexpr auto shutdown_grace = std::chrono::seconds(20);

std::string describe_peer(const sockaddr_storage &peer) {
    char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&peer), sizeof peer, host, sizeof host, service,
                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + service;
}

} // namespace

bool parse_listen_address(const std::string &text, std::string &address, int &port) {
    std::string host, port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const std::optional<int> number = parse_whole_number(port_text, 0, 65535);
    if (!number)
        return false;
    if (!host.empty())
        address = host;
    port = *number;
    return true;
}

int run_server(const ServeOptions &options, std::ostream &out, std::ostream &err) {
    const std::string &system_directory = options.system_directory;
    NodeOptions node;
    node.system_directory = system_directory;
    if (Status loaded = load_host_config(system_directory + "pexhost.ini", node.config); !loaded) {
        err << "pexhost serve: " << loaded.message() << "\n";
        return 1;
    }
    if (Status loaded = load_menus(system_file(system_directory, node.config.menu_file), node.menus);
        !loaded) {
        err << "pexhost serve: " << loaded.message() << "\n";
        return 1;
    }
    const int nodes = options.nodes > 0 ? options.nodes : node.config.nodes;
    if (nodes < 1 || nodes > 250) {
        err << "pexhost serve: --nodes must be 1..250\n";
        return 1;
    }
    struct stat directory {};
    if (stat(system_directory.c_str(), &directory) != 0) {
        err << "pexhost serve: cannot look at " << system_directory << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    node.console_owner = directory.st_uid;
    node.module_directories.push_back(system_directory);
    node.module_directories.insert(node.module_directories.end(), options.module_directories.begin(),
                                   options.module_directories.end());
    if (Status prepared = prepare_node_folder(system_directory); !prepared) {
        err << "pexhost serve: " << prepared.message() << "\n";
        return 1;
    }
    // One listener per system directory: a second would hand out the same node numbers.
    const std::string lock_path = system_directory + node_folder + "/SERVE.LOCK";
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
        err << "pexhost serve: another pexhost serve runs on " << system_directory
            << " (or " << lock_path << " cannot be locked)\n";
        return 1;
    }
    if (chdir(system_directory.c_str()) != 0) {
        err << "pexhost serve: cannot enter " << system_directory << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port_text = std::to_string(options.port);
    if (const int code = getaddrinfo(options.address.c_str(), port_text.c_str(), &hints, &found);
        code != 0) {
        err << "pexhost serve: bad address " << options.address << ": " << gai_strerror(code)
            << " (give a numeric address such as 127.0.0.1, 0.0.0.0 or ::)\n";
        return 1;
    }
    const int listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (listener >= 0)
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (listener < 0 || bind(listener, found->ai_addr, found->ai_addrlen) != 0 ||
        listen(listener, 64) != 0) {
        err << "pexhost serve: cannot listen on " << options.address << ":" << options.port << ": "
            << std::strerror(errno) << "\n";
        freeaddrinfo(found);
        return 1;
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &bound_length);
    const std::string where = describe_peer(bound);

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_child;
    sigaction(SIGCHLD, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, original;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    sigset_t wait_mask;
    sigemptyset(&wait_mask);

    const LogFile log(system_file(system_directory, node.config.log_file));
    // A line the log cannot take (a full disk, a read-only directory) goes to standard error.
    const auto note = [&](int node_number, const std::string &text) {
        if (Status logged = log.append(node_number, text); !logged)
            err << "pexhost serve: " << logged.message() << "\n";
    };
    note(0, "pexhost serve listening on " + where + " with " + std::to_string(nodes) + " nodes");
    out << "pexhost serve: listening on " << where << " with " << nodes << " nodes" << std::endl;

    std::map<int, pid_t> busy; // node -> process
    const auto reap = [&] {
        child_ended = 0;
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            for (auto it = busy.begin(); it != busy.end(); ++it) {
                if (it->second != pid)
                    continue;
                if (WIFSIGNALED(status)) {
                    // The node had no chance to clean up after itself.
                    remove_node_status(system_directory, it->first);
                    unlink(console_socket_path(system_directory, it->first).c_str());
                    note(it->first,
                         "node process ended by signal " + std::to_string(WTERMSIG(status)));
                }
                busy.erase(it);
                break;
            }
        }
    };

    while (!stop_requested) {
        pollfd fd{listener, POLLIN, 0};
        const int ready = ppoll(&fd, 1, nullptr, &wait_mask);
        if (child_ended)
            reap();
        if (ready <= 0)
            continue;
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int caller = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_length,
                                   SOCK_CLOEXEC);
        if (caller < 0)
            continue;
        const std::string peer_text = describe_peer(peer);
        int free_node = 0;
        for (int number = 1; number <= nodes && free_node == 0; ++number)
            if (busy.count(number) == 0)
                free_node = number;
        if (free_node == 0) {
            const std::string busy_text = "\r\nAll " + std::to_string(nodes) +
                                          " nodes are busy. Please call again later.\r\n";
            ::send(caller, busy_text.data(), busy_text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(caller);
            note(0, "call from " + peer_text + " turned away: all nodes are busy");
            continue;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            note(0, std::string("cannot start a node process: ") + std::strerror(errno));
            close(caller);
            continue;
        }
        if (pid == 0) {
            close(listener);
            close(lock);
            signal(SIGCHLD, SIG_DFL);
            node.node = free_node;
            node.peer = peer_text;
            const int code = run_node(caller, node);
            std::fflush(nullptr);
            _exit(code);
        }
        close(caller);
        busy[free_node] = pid;
    }

    close(listener);
    note(0, "pexhost serve stopping: " + std::to_string(busy.size()) + " callers logged off");
    for (const auto &entry : busy)
        kill(entry.second, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + shutdown_grace;
    while (!busy.empty()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::seconds(0)) {
            for (const auto &entry : busy) {
                kill(entry.second, SIGKILL);
                note(entry.first, "node process did not stop; killed");
            }
            while (!busy.empty()) {
                const pid_t pid = waitpid(-1, nullptr, 0);
                if (pid < 0)
                    break;
                std::erase_if(busy, [&](const auto &entry) { return entry.second == pid; });
            }
            break;
        }
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        timespec limit{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
        ppoll(nullptr, 0, &limit, &wait_mask);
        reap();
    }
    for (int number = 1; number <= nodes; ++number)
        remove_node_status(system_directory, number);
    note(0, "pexhost serve stopped");
    sigprocmask(SIG_SETMASK, &original, nullptr);
    close(lock);
    return 0;
}

} // namespace pexhost
