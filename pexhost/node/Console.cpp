// The console client and the node list. Keys are decoded here, where the sysop's terminal
// is, so that a lone Esc can be told from Alt by the pause after it.
#include "pexhost/node/Console.h"

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/keys/Keys.h"
#include "pexhost/node/NodeLocks.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/screen/Screen.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>

namespace pexhost {

namespace {
constexpr char detach_key = 0x1D; // Ctrl-]
constexpr int escape_pause_milliseconds = 50;

bool send_keys(int fd, const std::vector<uint16_t> &keys) {
    std::string bytes;
    for (const uint16_t key : keys) {
        bytes += static_cast<char>(key & 0xFF);
        bytes += static_cast<char>(key >> 8);
    }
    return bytes.empty() || write_whole(fd, bytes);
}
} // namespace

int run_console(const std::string &system_directory, int node, int input, int output, std::ostream &err) {
    if (chdir(system_directory.c_str()) != 0) {
        err << "pexhost console: cannot enter " << system_directory << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // Relative to the system directory, so that a long directory still fits sun_path.
    const std::string path = std::string(node_folder) + "/NODE" + std::to_string(node) + ".SOCK";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        err << "pexhost console: node " << node << " has no caller online (cannot open " << system_directory << path
            << ": " << std::strerror(errno) << ")\n";
        if (fd >= 0)
            close(fd);
        return 1;
    }

    termios saved{};
    const bool terminal = isatty(input) && tcgetattr(input, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(input, TCSANOW, &raw);
    }
    TerminalKeyDecoder decoder(Encoding::Utf8);
    bool input_open = true, maybe_pending = false;
    int status = 0;
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {input_open ? input : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, maybe_pending ? escape_pause_milliseconds : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            maybe_pending = false;
            if (!send_keys(fd, decoder.flush()))
                break;
            continue;
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break; // the node ended the call or let the console go
            write_whole(output, std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (input_open && fds[1].revents != 0) {
            char buffer[256];
            const ssize_t n = read(input, buffer, sizeof buffer);
            if (n <= 0) {
                input_open = false;
                send_keys(fd, decoder.flush());
                shutdown(fd, SHUT_WR); // the node answers by letting the console go
                continue;
            }
            std::string_view typed(buffer, static_cast<std::size_t>(n));
            const std::size_t detach = typed.find(detach_key);
            if (terminal && detach != std::string_view::npos) {
                send_keys(fd, decoder.feed(typed.substr(0, detach)));
                send_keys(fd, decoder.flush());
                break;
            }
            if (!send_keys(fd, decoder.feed(typed)))
                break;
            maybe_pending = true;
        }
    }
    if (terminal)
        tcsetattr(input, TCSANOW, &saved);
    close(fd);
    const char bye[] = "\r\n\x1b[0m[console detached]\r\n";
    write_whole(output, std::string_view(bye, sizeof bye - 1));
    return status;
}

namespace {

// The listener's calls that are logging in: its child processes that hold no node. nullopt
// when the kernel does not tell a process's children (no /proc, or another user's process).
std::optional<int> calls_logging_in(pid_t listener, const std::map<int, pid_t> &live) {
    const std::string path = "/proc/" + std::to_string(listener) + "/task/" + std::to_string(listener) + "/children";
    std::ifstream children(path);
    if (!children)
        return std::nullopt;
    int count = 0;
    for (pid_t child = 0; children >> child;)
        count += std::none_of(live.begin(), live.end(), [&](const auto &node) { return node.second == child; }) ? 1 : 0;
    return count;
}

} // namespace

namespace {

// A length of time as H:MM:SS; a negative one (the clock was set back) as 0:00:00.
std::string hours_minutes_seconds(std::time_t seconds) {
    seconds = std::max<std::time_t>(seconds, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

// Pads text to width characters (not bytes, so the columns hold with CP437 letters in
// names), with one blank at least.
std::string padded(const std::string &text, std::size_t width) {
    std::size_t shown = 0;
    for (const char c : text)
        shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return text + std::string(shown < width ? width - shown : 1, ' ');
}

} // namespace

std::string busy_node_row(const NodeStatus &status, bool described, std::time_t now) {
    std::ostringstream row;
    const std::string caller = !described              ? "(starting)"
                               : status.caller.empty() ? "(logging in)"
                                                       : harmless_text(status.caller, Encoding::Utf8);
    row << std::setw(4) << status.node << "  busy   " << padded(caller, 37);
    if (!described)
        return row.str();
    char since[32] = "";
    std::tm local{};
    if (localtime_r(&status.since, &local) != nullptr)
        std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
    // Idle since the last key, or since the call came while nothing has been typed.
    const std::time_t heard = std::max(status.heard, status.since);
    row << padded(harmless_text(status.menu, Encoding::Utf8), 12) << since << "  "
        << padded(hours_minutes_seconds(now - status.since), 9) << padded(hours_minutes_seconds(now - heard), 9)
        << padded(harmless_text(status.way_in, Encoding::Utf8), 8) << harmless_text(status.address, Encoding::Utf8);
    return row.str();
}

Status print_nodes(const std::string &system_directory, std::ostream &out) {
    std::optional<ListenerInfo> listener;
    if (Status looked = find_listener(system_directory, listener); !looked)
        return Status::failure(looked.message() + "; the nodes cannot be seen");
    std::map<int, pid_t> live;
    if (Status found = find_live_nodes(system_directory, live); !found)
        return Status::failure(found.message() + "; the nodes cannot be seen");
    int last = listener ? listener->nodes : 0;
    if (!live.empty())
        last = std::max(last, live.rbegin()->first);
    const std::vector<NodeStatus> statuses = read_node_statuses(system_directory, last);
    const std::time_t now = std::time(nullptr);
    if (last > 0)
        out << "node  state  caller                               menu        since                on       idle     "
               "way     from\n";
    for (int node = 1; node <= last; ++node) {
        const auto holder = live.find(node);
        if (holder == live.end()) {
            out << std::setw(4) << node << "  free\n";
            continue;
        }
        // The status file says who is on the node once the node process has written it.
        const NodeStatus &status = statuses[static_cast<std::size_t>(node - 1)];
        out << busy_node_row(status, status.process == holder->second, now) << "\n";
    }
    if (listener) {
        out << "pexhost serve runs as process " << listener->process << " with " << listener->nodes << " nodes\n";
        if (const std::optional<int> logging_in = calls_logging_in(listener->process, live))
            out << "calls logging in: " << *logging_in << " (they hold no node until their login)\n";
    } else
        out << "no pexhost serve runs on " << system_directory
            << (live.empty() ? "; no node is on line\n" : "; the busy nodes are still on line from an earlier one\n");
    return Status::success();
}

} // namespace pexhost
