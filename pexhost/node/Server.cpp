// The listener. It never reads from a caller and writes to one only the line that says why
// a call is turned away, without waiting, so no caller can stall it; it never waits on a lock either
// (its log lines do not wait for the log's lock). SIGCHLD, SIGTERM, SIGINT and SIGHUP are
// blocked except inside ppoll, where their handlers only set flags.
#include "pexhost/node/Server.h"

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/guard/LoginRecord.h"
#include "pexhost/node/BanWatch.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/node/NodeLocks.h"
#include "pexhost/node/NodeProcess.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/node/PreLogin.h"
#include "pexhost/node/ServeSettings.h"
#include "pexhost/guard/AddressKey.h"
#include "pexhost/node/TurnedAway.h"
#include "pexhost/users/UserStore.h"
#include "pexhost/ssh/SshSide.h"
#include "pexhost/ssh/SshAlgorithms.h"
#include "pexhost/ssh/TurnAway.h"
#include "pexhost/config/SystemFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pexhost {

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t child_ended = 0;
volatile sig_atomic_t reload_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_child(int) { child_ended = 1; }
void on_reload(int) { reload_requested = 1; }

// How long nodes get to log their callers off before they are killed.
constexpr auto shutdown_grace = std::chrono::seconds(20);

// The highest node number there can be.
constexpr int max_node = most_nodes;

// A descriptor kept in reserve: when the process runs out of them, it is given up for a
// moment so that the log can still say so and a waiting call can still be turned away.
int spare_descriptor = -1;

void open_spare_descriptor() {
    if (spare_descriptor < 0)
        spare_descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void close_spare_descriptor() {
    if (spare_descriptor >= 0)
        close(spare_descriptor);
    spare_descriptor = -1;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

std::string describe_peer(const sockaddr_storage &peer) {
    char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&peer), sizeof peer, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + service;
}

// The peer's address alone, as the login protections count it.
std::string describe_address(const sockaddr_storage &peer) {
    char host[NI_MAXHOST] = "?";
    getnameinfo(reinterpret_cast<const sockaddr *>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    return host;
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

namespace {

// What the set-up leaves for the accept loop: the options every node process starts from,
// the number of nodes, the listening socket, the lock held on the system directory and
// where the socket listens.
struct Listener {
    NodeOptions node;
    int nodes = 0;
    FileDescriptor socket;
    FileDescriptor lock;
    std::string where;
    FileDescriptor ssh_socket; // not open: no SSH
    std::string ssh_where;
    std::unique_ptr<BanWatch> bans; // the bans after failed logins, kept between the record's changes
    FileDescriptor keeper;          // the write end of the base keeper's pipe: its life
    FileDescriptor channel;         // the listener's end of the channel from the calls
    FileDescriptor call_channel;    // the calls' end, which each call's process inherits
};

// The queue of connections not yet accepted: ListenBacklog, or the largest the system
// allows (net.core.somaxconn, SOMAXCONN where it cannot be read).
int listen_backlog(const HostConfig &config) {
    if (config.listen_backlog > 0)
        return config.listen_backlog;
    FileDescriptor file(open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    const ssize_t length = file.is_open() ? read(file.get(), text, sizeof text - 1) : -1;
    std::string_view value(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    value = value.substr(0, value.find('\n'));
    return parse_whole_number(value, 1, 1 << 30).value_or(SOMAXCONN);
}

// Raises the soft limit of open descriptors to the hard one, for the listener and the node
// processes it starts, and checks that the nodes fit in it: the listener holds a descriptor
// for each call logging in and for each turned-away caller it lets part, besides its own.
Status fit_descriptors(int nodes, const HostConfig &config) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Status::success();
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
        (void)getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t needed = static_cast<rlim_t>(login_slots_for(config.logins, nodes)) + 64 + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        return Status::failure(std::to_string(nodes) + " nodes need about " + std::to_string(needed) +
                               " open files for the listener and the limit is " + std::to_string(limit.rlim_cur) +
                               " (raise it with ulimit -n, or LimitNOFILE= of the systemd unit, or give fewer Nodes)");
    return Status::success();
}

// A listening TCP socket on address:port, and where it listens.
Status listen_on(const std::string &address, int port, int backlog, FileDescriptor &socket_out, std::string &where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port_text = std::to_string(port);
    if (const int code = getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found); code != 0)
        return Status::failure("bad address " + address + ": " + gai_strerror(code) +
                               " (give a numeric address such as 127.0.0.1, 0.0.0.0 or ::)");
    socket_out.reset(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    if (socket_out.is_open())
        setsockopt(socket_out.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (!socket_out.is_open() || bind(socket_out.get(), found->ai_addr, found->ai_addrlen) != 0 ||
        listen(socket_out.get(), backlog) != 0) {
        const int error = errno;
        freeaddrinfo(found);
        return Status::failure("cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(error));
    }
    freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(socket_out.get(), reinterpret_cast<sockaddr *>(&bound), &bound_length);
    where = describe_peer(bound);
    return Status::success();
}

// The listener's log. A line that cannot be written is said on the error stream, so the
// sysop learns that the log is not being kept.
class ServerLog {
public:
    ServerLog(std::string path, std::ostream &err) : file_(std::move(path)), err_(err) {
        file_.set_lock_wait(std::chrono::milliseconds(0));
    }
    void line(int node, std::string_view text) const {
        if (Status written = file_.append(node, text); !written)
            err_ << "pexhost serve: " << written.message() << "\n";
    }

private:
    LogFile file_;
    std::ostream &err_;
};

// Every call this listener started, logging in or on a node, and the processes that ended.
// A call logging in holds one of the login slots and no node; it may have been greeted with
// the number it is likely to get, which it keeps when it logs in unless a caller who logged
// in first needed it.
class NodeTable {
public:
    using Clock = std::chrono::steady_clock;

    NodeTable(const std::string &system_directory, int nodes, const ServerLog &log)
        : system_directory_(system_directory), nodes_(nodes), log_(log) {}

    // How many nodes hold no caller who logged in.
    int free_nodes() {
        const NumbersInUse in_use = numbers_in_use();
        const std::vector<int> numbers = numbers_to_give(in_use);
        return static_cast<int>(
            std::count_if(numbers.begin(), numbers.end(), [&](int number) { return !in_use.on_node[number]; }));
    }
    // The calls from this address that are logging in.
    int logins_from(const std::string &address) const {
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const auto &entry) {
            return !entry.second.on_node && !entry.second.ending && entry.second.address == address;
        }));
    }
    // The number a new call is greeted with: a free one no other login was greeted with, or 0.
    int greeting_number() {
        const NumbersInUse in_use = numbers_in_use();
        for (const int number : numbers_to_give(in_use))
            if (!in_use.on_node[number] && !in_use.greeted[number])
                return number;
        return 0;
    }
    void add(pid_t pid, std::string address, std::string peer, int greeted) {
        Call &call = calls_[pid];
        call.address = std::move(address);
        call.peer = std::move(peer);
        call.number = greeted;
        call.since = Clock::now();
    }
    // The calls from this address now, logging in or on a node (those of an earlier listener
    // are not known by address).
    int calls_from(const std::string &address) const {
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const auto &entry) {
            return !entry.second.ending && entry.second.address == address;
        }));
    }
    // The logins in progress, which hold the login slots.
    std::vector<LoginInProgress> logins() const {
        std::vector<LoginInProgress> found;
        for (const auto &[pid, call] : calls_)
            if (!call.on_node && !call.ending)
                found.push_back(LoginInProgress{pid, call.since, call.suspect});
        return found;
    }
    // Ends a login in progress to make room; returns its call's address and peer for the count.
    std::pair<std::string, std::string> end_login(pid_t pid) {
        Call &call = calls_.at(pid);
        kill(pid, SIGKILL);
        call.ending = true;
        call.number = 0;
        call.link.reset();
        return {call.address, call.peer};
    }

    // The listener's ends of the links of the calls logging in, to watch.
    std::vector<std::pair<int, pid_t>> links() const {
        std::vector<std::pair<int, pid_t>> found;
        for (const auto &[pid, call] : calls_)
            if (call.link.is_open())
                found.emplace_back(call.link.get(), pid);
        return found;
    }
    // In a new call's process: the other calls' links are not its own.
    void close_links() {
        for (auto &entry : calls_)
            entry.second.link.reset();
        earlier_.close_watch();
    }
    // A call's first message came over the channel with its link: taken only from a call of
    // this listener's own that is logging in and has no link yet (else the link closes), and
    // answered as a message on the link. Returns the caller, and the answer as answer() does.
    std::pair<pid_t, std::optional<NodeGrant>> take_link(ChannelMessage first) {
        const auto found = calls_.find(first.sender);
        if (first.message == CallMessage::Nothing || first.message == CallMessage::Closed || found == calls_.end() ||
            found->second.on_node || found->second.ending || found->second.link.is_open())
            return {0, std::nullopt};
        found->second.link = std::move(first.link);
        return {first.sender, handle(found->second, first.message)};
    }
    // The call's process wrote on its link: a suspect login is marked, a request for a node
    // is answered, an end or anything else closes the link. Returns the answer, nullopt when
    // there was no request.
    std::optional<NodeGrant> answer(pid_t pid) {
        const auto found = calls_.find(pid);
        if (found == calls_.end())
            return std::nullopt;
        return handle(found->second, read_call_message(found->second.link.get()));
    }
    const std::string &address_of(pid_t pid) const { return calls_.at(pid).address; }
    const std::string &peer_of(pid_t pid) const { return calls_.at(pid).peer; }

    bool empty() { return calls_.empty() && (earlier_.refresh(), earlier_.size() == 0); }
    std::size_t size() const { return calls_.size() + earlier_.size(); }
    void set_nodes(int nodes) { nodes_ = nodes; }
    EarlierNodes &earlier() { return earlier_; }

    // Collects every process that ended, without waiting. A node's process that a signal
    // ended had no chance to clean up after itself: its status file and console socket are
    // removed here. Once the last call is collected no further look is made (a child not
    // of a call, inherited through exec, is then collected at the next).
    void reap() {
        child_ended = 0;
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            const auto found = calls_.find(pid);
            if (found == calls_.end())
                continue;
            const Call &call = found->second;
            if (WIFSIGNALED(status) && call.on_node) {
                remove_node_status(system_directory_, call.number);
                unlink(console_socket_path(system_directory_, call.number).c_str());
                log_.line(call.number, "node process ended by signal " + std::to_string(WTERMSIG(status)));
            } else if (WIFSIGNALED(status) && !call.ending) {
                log_.line(0, "the call from " + call.peer + " ended by signal " + std::to_string(WTERMSIG(status)) +
                                 " during the login");
            }
            calls_.erase(found);
            if (calls_.empty())
                break;
        }
    }

    void signal_all(int signal) const {
        for (const auto &entry : calls_)
            kill(entry.first, signal);
        earlier_.signal_all(signal);
    }

    // SIGKILL to every process left, and waits for each.
    void kill_all() {
        for (const auto &[pid, call] : calls_) {
            kill(pid, SIGKILL);
            if (call.on_node)
                log_.line(call.number, "node process did not stop; killed");
            else
                log_.line(0, "the call from " + call.peer + " did not stop during the login; killed");
        }
        earlier_.kill_all();
        while (!calls_.empty()) {
            const pid_t pid = waitpid(-1, nullptr, 0);
            if (pid < 0)
                break;
            calls_.erase(pid);
        }
    }

private:
    struct Call {
        std::string address; // where it comes from, as the limit per address counts it
        std::string peer;    // the address and port, for the log
        int number = 0;      // on a node: the node; logging in: the number it was greeted with, or 0
        bool on_node = false;
        bool ending = false;  // ended (to make room, or no node after its login): counts no more
        bool suspect = false; // its login failed a check or waits out a delay: ended first for room
        Clock::time_point since{};
        FileDescriptor link; // the listener's end of the link the call sent, until it is answered
    };

    // A message of the call on its link, as answer() says.
    std::optional<NodeGrant> handle(Call &call, CallMessage message) {
        for (int read = 0; message == CallMessage::Suspect && read < 8; ++read) {
            call.suspect = true;
            message = read_call_message(call.link.get());
        }
        if (message == CallMessage::Nothing || message == CallMessage::Suspect)
            return std::nullopt;
        if (message != CallMessage::NodeRequest || call.on_node || call.ending) {
            call.link.reset();
            return std::nullopt;
        }
        // A node taken or left meanwhile by a process this listener did not start.
        earlier_.take_events();
        const NumbersInUse in_use = numbers_in_use();
        const std::vector<int> numbers = numbers_to_give(in_use);
        int number = 0;
        if (call.number > 0 && std::find(numbers.begin(), numbers.end(), call.number) != numbers.end() &&
            !in_use.on_node[call.number])
            number = call.number;
        if (number == 0)
            number = free_node(in_use, numbers);
        // A login greeted with the number given here takes another when its turn comes.
        for (auto &[other, other_call] : calls_)
            if (&other_call != &call && !other_call.on_node && other_call.number == number)
                other_call.number = 0;
        const NodeGrant grant{number, nodes_};
        send_node_grant(call.link.get(), grant);
        call.link.reset();
        call.number = number;
        call.on_node = number > 0;
        call.ending = number == 0;
        return grant;
    }
    // Which numbers hold a caller who logged in, and which a login in progress was greeted
    // with, by number: one pass over the calls, so that a look at every number does not walk
    // every call again (with a thousand nodes that would be a million steps a call).
    struct NumbersInUse {
        std::vector<bool> on_node, greeted;
    };
    NumbersInUse numbers_in_use() const {
        NumbersInUse in_use{std::vector<bool>(max_node + 1), std::vector<bool>(max_node + 1)};
        for (const auto &[pid, call] : calls_) {
            if (call.number < 1 || call.number > max_node)
                continue;
            if (call.on_node)
                in_use.on_node[call.number] = true;
            else if (!call.ending)
                in_use.greeted[call.number] = true;
        }
        return in_use;
    }
    // The numbers this listener may give: the lowest that no earlier listener's node holds,
    // as many as there are nodes besides those.
    std::vector<int> numbers_to_give(const NumbersInUse &in_use) {
        earlier_.refresh();
        std::vector<int> numbers;
        for (int number = 1; number <= max_node && static_cast<int>(numbers.size() + earlier_.size()) < nodes_; ++number)
            if (in_use.on_node[number] || earlier_.free(number))
                numbers.push_back(number);
        return numbers;
    }
    // The lowest free node number, or 0 when every node holds a caller who logged in. The
    // nodes of an earlier listener still on line count, and their numbers are never given;
    // a number no login in progress was greeted with comes first. in_use and numbers are
    // numbers_in_use() and numbers_to_give() as the caller has just taken them.
    static int free_node(const NumbersInUse &in_use, const std::vector<int> &numbers) {
        for (const bool any_label : {false, true})
            for (const int number : numbers)
                if (!in_use.on_node[number] && (any_label || !in_use.greeted[number]))
                    return number;
        return 0;
    }

    const std::string &system_directory_;
    int nodes_;
    const ServerLog &log_;
    std::map<pid_t, Call> calls_;
    EarlierNodes earlier_{system_directory_, [this](int node, const std::string &text) { log_.line(node, text); }};
};

// In a process forked from the listener: the listener's sockets, locks, watches and links
// are not its own.
void close_listener_descriptors(Listener &listener, NodeTable &table) {
    listener.socket.reset();
    listener.ssh_socket.reset();
    listener.lock.reset();
    listener.bans.reset();
    listener.keeper.reset();
    listener.channel.reset();
    listener.call_channel.reset();
    table.close_links();
    close_spare_descriptor();
}

// The base keeper: a process of its own that holds one connection to the user base and
// one to the record of failed logins for as long as the listener runs, so that the bases'
// write-ahead-log indexes (users.db-shm, logins.db-shm) stay valid between calls and a
// node that opens a base does not read its whole write-ahead log to build the index again.
// It holds no transaction, so it never stands in a writer's or a checkpoint's way. It is
// not the listener itself because an SQLite connection must not cross a fork. It ends,
// closing both, when the listener's end of its pipe closes (the listener ending however it
// ends); the call processes do not keep that end. Started through a process that ends at
// once, it is no child of the listener, so it is never counted as a call logging in.
void start_base_keeper(Listener &listener, NodeTable &table) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        return; // without it the bases work as before, each node rebuilding the index
    FileDescriptor read_end(ends[0]), write_end(ends[1]);
    const pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        if (fork() != 0)
            _exit(0);
        write_end.reset();
        const int nothing = open("/dev/null", O_RDWR);
        for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(nothing, standard);
        if (nothing > STDERR_FILENO)
            close(nothing);
        close_listener_descriptors(listener, table);
        signal(SIGTERM, SIG_IGN); // a SIGTERM to the process group stops the nodes, not this
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        std::unique_ptr<UserStore> users;
        std::unique_ptr<LoginRecord> record;
        const std::string &directory = listener.node.system_directory;
        (void)UserStore::open(system_file(directory, listener.node.config.user_base), users);
        (void)LoginRecord::open(directory + login_record_file, std::chrono::seconds(5), record);
        char byte = 0;
        while (read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        users.reset();
        record.reset();
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    listener.keeper = std::move(write_end);
}

// Reads the configuration and the menus, takes the lock on the system directory, enters it
// and binds the listening socket. A failure is the message for the sysop.
Status set_up_listener(const ServeOptions &options, Listener &listener) {
    const std::string &system_directory = options.system_directory;
    NodeOptions &node = listener.node;
    node.system_directory = system_directory;
    node.module_directories.push_back(system_directory);
    node.module_directories.insert(node.module_directories.end(), options.module_directories.begin(),
                                   options.module_directories.end());
    ServeSettings settings;
    if (Status loaded = load_serve_settings(system_directory, node.module_directories, settings); !loaded)
        return loaded;
    node.config = std::move(settings.config);
    node.menus = std::move(settings.menus);
    listener.nodes = options.nodes > 0 ? options.nodes : node.config.nodes;
    if (listener.nodes < 1 || listener.nodes > max_node)
        return Status::failure("--nodes must be 1.." + std::to_string(max_node));
    if (Status fits = fit_descriptors(listener.nodes, node.config); !fits)
        return fits;
    struct stat directory {};
    if (stat(system_directory.c_str(), &directory) != 0)
        return Status::failure("cannot look at " + system_directory + ": " + std::strerror(errno));
    node.console_owner = directory.st_uid;
    if (Status prepared = prepare_node_folder(system_directory); !prepared)
        return prepared;
    // One listener per system directory: a second would hand out the same node numbers.
    int lock = -1;
    const Status locked = hold_listener_lock(system_directory, listener.nodes, lock);
    listener.lock.reset(lock);
    if (!locked)
        return locked;
    if (Status usable = check_serve_files(system_directory, node.config); !usable)
        return usable;
    if (Status started = check_required_modules(system_directory, node.module_directories, node.config); !started)
        return started;
    {
        // The record of failed logins is made before the first call, so a node never finds
        // it missing.
        std::unique_ptr<LoginRecord> record;
        if (Status opened = LoginRecord::open(system_directory + login_record_file, std::chrono::seconds(5), record);
            !opened)
            return opened;
    }
    if (chdir(system_directory.c_str()) != 0)
        return Status::failure("cannot enter " + system_directory + ": " + std::strerror(errno));
    listener.bans = std::make_unique<BanWatch>(system_directory);
    if (Status opened = open_call_channel(listener.channel, listener.call_channel); !opened)
        return opened;

    // SSH before telnet: its host keys are made or checked first, so a key that may not be
    // used stops the start before any port is taken.
    const std::string ssh_listen = !options.ssh_listen.empty() ? options.ssh_listen : node.config.ssh.listen;
    if (!ssh_listen.empty()) {
        std::string ssh_address = "127.0.0.1";
        int ssh_port = 0;
        if (!parse_listen_address(ssh_listen, ssh_address, ssh_port))
            return Status::failure("the SSH address " + ssh_listen + " is not ADDR:PORT");
        // The SSH side is loaded here, once, and the call processes find it in memory.
        const SshSide *side = nullptr;
        if (Status loaded = ssh_side(side); !loaded)
            return loaded;
        if (Status keys = side->load_host_keys(system_directory, node.config.ssh.rsa_key, node.ssh_keys); !keys)
            return keys;
        const SshSettings &ssh = node.config.ssh;
        if (Status chosen = side->choose_ssh_algorithms(
                {ssh.kex_algorithms, ssh.ciphers, ssh.macs, ssh.host_key_algorithms}, ssh.rsa_key, node.ssh_algorithms);
            !chosen)
            return Status::failure("pexhost.ini, [SSH] " + chosen.message());
        if (Status listening = listen_on(ssh_address, ssh_port, listen_backlog(node.config), listener.ssh_socket,
                                         listener.ssh_where);
            !listening)
            return listening;
    }
    return listen_on(options.address, options.port, listen_backlog(node.config), listener.socket, listener.where);
}

// Runs the call in the child process: its login, then, with the node the listener gives when
// asked over the channel, the rest of the call; never returns. greeted: the number the caller
// is greeted with.
[[noreturn]] void run_child(Listener &listener, NodeTable &table, FileDescriptor caller, int greeted, bool ssh,
                            const std::string &peer, const std::string &address) {
    const auto to_listener = std::make_shared<ListenerLink>(std::move(listener.call_channel));
    close_listener_descriptors(listener, table);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    listener.node.node = greeted;
    listener.node.peer = peer;
    listener.node.address = address;
    listener.node.ssh = ssh;
    // The node, once taken, is this process's for its whole life, whatever becomes of the
    // listener.
    listener.node.take_node = [&listener, greeted, to_listener] {
        return take_node_after_login(*to_listener, listener.node.system_directory, greeted, listener.nodes);
    };
    listener.node.suspect = [to_listener, told = false]() mutable {
        if (!told)
            told = tell_login_suspect(*to_listener);
    };
    const int code = run_node(caller.release(), listener.node);
    std::fflush(nullptr);
    _exit(code);
}

// SIGHUP: pexhost.ini and the menus read and checked again. New nodes start from what
// was read, and the nodes on line are told to take the new menus at their next menu; a
// file that does not pass is logged and everything stays as it was.
void reload_settings(const ServeOptions &options, Listener &listener, NodeTable &table, const ServerLog &log) {
    reload_requested = 0;
    ServeSettings settings;
    Status loaded = load_serve_settings(options.system_directory, listener.node.module_directories, settings);
    const int nodes = options.nodes > 0 ? options.nodes : settings.config.nodes;
    if (loaded && (nodes < 1 || nodes > max_node))
        loaded = Status::failure("Nodes must be 1.." + std::to_string(max_node));
    if (loaded)
        loaded = fit_descriptors(nodes, settings.config);
    if (!loaded) {
        log.line(0, "SIGHUP: the settings were not read again: " + loaded.message() + "; the settings in use are kept");
        return;
    }
    listener.node.config = std::move(settings.config);
    listener.node.menus = std::move(settings.menus);
    listener.nodes = nodes;
    table.set_nodes(nodes);
    note_listener_nodes(listener.lock.get(), nodes);
    table.signal_all(SIGHUP);
    log.line(0, "SIGHUP: pexhost.ini and " + listener.node.config.menu_file + " read again; " + std::to_string(nodes) +
                    " nodes");
}

// Free space of the system directory's file system, in MiB, for an unprivileged writer;
// nullopt when it cannot be told.
std::optional<unsigned long long> free_megabytes(const std::string &directory) {
    struct statvfs space {};
    if (statvfs(directory.c_str(), &space) != 0)
        return std::nullopt;
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize / (1024 * 1024);
}

// Why a new call cannot be taken now, with what the caller is told; nullopt when it can.
struct Refusal {
    std::string reason; // for the log
    std::string told;   // for the caller
};
std::optional<Refusal> refusal(const Listener &listener, NodeTable &table, const std::string &address) {
    const HostConfig &config = listener.node.config;
    // The callers on line come first: what remains of the disk is for their log lines,
    // messages and records, so that a drop is punished whole.
    if (config.disk_reserve_megabytes > 0) {
        const std::optional<unsigned long long> free = free_megabytes(listener.node.system_directory);
        if (free && *free < static_cast<unsigned long long>(config.disk_reserve_megabytes))
            return Refusal{"less than the reserve of " + std::to_string(config.disk_reserve_megabytes) +
                               " MiB is free in the system directory",
                           "\r\nSorry, the system cannot take calls now. Please call again later.\r\n"};
    }
    if (table.calls_from(address) >= config.nodes_per_address)
        return Refusal{"too many calls from this address",
                       "\r\nThere are too many calls from your address. Please call again later.\r\n"};
    // The logins of one address never wait for more nodes than are free: its calls after
    // those could only be told so after their login.
    if (const int free = table.free_nodes(); free == 0 || table.logins_from(address) >= free)
        return Refusal{"all nodes are busy",
                       "\r\nAll " + std::to_string(listener.nodes) + " nodes are busy. Please call again later.\r\n"};
    return std::nullopt;
}

// Where the listener's wait watches what: the telnet and SSH sockets, the watch on the record
// of failed logins, the channel from the calls, then the links and the parting calls. The watch comes after the sockets:
// ppoll looks at them in order, so a write into the record that came before a call is seen
// in the wake that brings the call. The watch on the node folder is not waited on (the status
// files beside the locks change every second a caller types).
constexpr std::size_t telnet_slot = 0, ssh_slot = 1, bans_slot = 2, channel_slot = 3, first_link_slot = 4;

// The listener's wait: until a call, a request for a node from a call that logged in (the
// links, from fds[first_link_slot] on), a signal, or the next line of turned-away calls is due.
int wait_for_call(const Listener &listener, const TurnedAwayCalls &turned_away, const PartingCalls &parting,
                  const sigset_t &wait_mask, const std::vector<std::pair<int, pid_t>> &links, std::vector<pollfd> &fds) {
    const std::vector<int> leaving = parting.watched();
    fds.assign(first_link_slot + links.size() + leaving.size(), pollfd{-1, 0, 0});
    fds[telnet_slot] = {listener.socket.get(), POLLIN, 0};
    fds[ssh_slot] = {listener.ssh_socket.get(), POLLIN, 0}; // -1 without SSH: not watched
    fds[bans_slot] = {listener.bans->descriptor(), POLLIN, 0};
    fds[channel_slot] = {listener.channel.get(), POLLIN, 0};
    for (std::size_t i = 0; i < links.size(); ++i)
        fds[first_link_slot + i] = {links[i].first, POLLIN, 0};
    for (std::size_t i = 0; i < leaving.size(); ++i)
        fds[first_link_slot + links.size() + i] = {leaving[i], POLLIN, 0};
    timespec limit{};
    timespec *limit_pointer = nullptr;
    std::optional<std::chrono::steady_clock::time_point> due = turned_away.next_due();
    if (const auto parted = parting.next_due(); parted && (!due || *parted < *due))
        due = parted;
    if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        const long long milliseconds = std::max<long long>(0, left.count());
        limit = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        limit_pointer = &limit;
    }
    return ppoll(fds.data(), fds.size(), limit_pointer, &wait_mask);
}

// Whether the listener ran out of descriptors, and how long it then looks away from the
// socket.
struct Starving {
    bool starved = false;
    std::chrono::milliseconds pause{0};
    std::chrono::steady_clock::time_point paused_until{};
};

// Accepts the next call. Out of descriptors, the spare one is given up to accept the call
// and turn it away, so the call leaves the queue and the socket does not stay ready; when
// even that fails, the listener looks away from the socket for a growing pause (0.1 to 1
// second) instead of spinning on it. Running out is logged once, and so is the recovery.
int accept_call(int listening, const ServerLog &log, sockaddr_storage &peer, Starving &starving) {
    socklen_t peer_length = sizeof peer;
    int caller = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
    if (caller >= 0) {
        if (starving.starved)
            log.line(0, "taking calls again");
        starving = Starving{};
        return caller;
    }
    const int error = errno;
    if (!out_of_descriptors(error))
        return -1;
    close_spare_descriptor();
    if (!starving.starved)
        log.line(0, std::string("cannot take calls: ") + std::strerror(error) +
                        "; calls are turned away until descriptors are free again");
    starving.starved = true;
    peer_length = sizeof peer;
    caller = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
    if (caller >= 0) {
        const char sorry[] = "\r\nThe system cannot take calls now. Please call again later.\r\n";
        ::send(caller, sorry, sizeof sorry - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(caller);
    } else {
        starving.pause = std::clamp(starving.pause * 2, std::chrono::milliseconds(100), std::chrono::milliseconds(1000));
        starving.paused_until = std::chrono::steady_clock::now() + starving.pause;
    }
    open_spare_descriptor();
    return -1;
}

// Takes calls until SIGTERM or SIGINT: each caller gets the lowest free node and a process
// of its own, or is told why not (the address banned for failed logins, no node free, too
// many calls from the address, the disk at its reserve); those turned away are counted into
// the log, not logged one by one.
void accept_calls(const ServeOptions &options, Listener &listener, NodeTable &table, const ServerLog &log,
                  const sigset_t &wait_mask) {
    Starving starving;
    TurnedAwayCalls turned_away;
    PartingCalls parting;
    while (!stop_requested) {
        // Given up while starved and perhaps not to be had again then; taken here, with the
        // last call's descriptor closed, it keeps the lowest number free.
        open_spare_descriptor();
        const auto now = std::chrono::steady_clock::now();
        const bool paused = now < starving.paused_until;
        int ready = 0;
        std::vector<pollfd> fds(first_link_slot, pollfd{-1, 0, 0});
        const std::vector<std::pair<int, pid_t>> links = table.links();
        if (paused) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(starving.paused_until - now).count();
            const timespec rest{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            ready = ppoll(nullptr, 0, &rest, &wait_mask);
        } else {
            ready = wait_for_call(listener, turned_away, parting, wait_mask, links, fds);
            if (ready < 0 && errno == EINVAL) {
                // More descriptors to watch than the process may have open now (its limit
                // lowered while it runs): looked at again after a pause, as when starved.
                starving.pause = std::clamp(starving.pause * 2, std::chrono::milliseconds(100),
                                            std::chrono::milliseconds(1000));
                starving.paused_until = std::chrono::steady_clock::now() + starving.pause;
            }
        }
        if (parting.size() > 0) {
            std::vector<short> parted;
            for (std::size_t i = first_link_slot + links.size(); ready > 0 && !paused && i < fds.size(); ++i)
                parted.push_back(fds[i].revents);
            parting.poll_done(parted, std::chrono::steady_clock::now());
        }
        // Calls that logged in ask for their node before any new call is taken.
        const auto answered = [&](pid_t pid, const std::optional<NodeGrant> &grant) {
            if (grant && grant->node == 0)
                if (const auto first = turned_away.count(table.address_of(pid), table.peer_of(pid),
                                                         "all nodes are busy after the login",
                                                         std::chrono::steady_clock::now()))
                    log.line(0, *first);
        };
        if (ready > 0 && !paused && fds[channel_slot].revents != 0) {
            // One message a wake: more waiting keep the channel readable for the next.
            const auto [pid, grant] = table.take_link(read_channel_message(listener.channel.get()));
            answered(pid, grant);
        }
        for (std::size_t i = 0; ready > 0 && !paused && i < links.size(); ++i)
            if (fds[first_link_slot + i].revents != 0)
                answered(links[i].second, table.answer(links[i].second));
        if (child_ended)
            table.reap();
        if (reload_requested)
            reload_settings(options, listener, table, log);
        for (const std::string &line : turned_away.take_due(std::chrono::steady_clock::now()))
            log.line(0, line);
        if (ready <= 0 || paused)
            continue;
        // A ban or its lift written before the calls of this wake holds for them.
        if (fds[bans_slot].revents != 0)
            listener.bans->take_events();
        // Telnet and SSH callers are taken alike, one of each way at most per turn.
        for (const bool ssh : {false, true}) {
            if (fds[ssh ? ssh_slot : telnet_slot].revents == 0)
                continue;
            sockaddr_storage peer{};
            FileDescriptor caller(accept_call(fds[ssh ? ssh_slot : telnet_slot].fd, log, peer, starving));
            if (!caller.is_open())
                continue;
            // A node taken or ended by a process this listener did not start, while there are
            // such (a call's request for a node looks in any case).
            if (table.earlier().size() > 0)
                table.earlier().take_events();
            const std::string peer_text = describe_peer(peer);
            const std::string login_address = describe_address(peer);
            const std::string address = call_origin(peer);
            // An SSH client is answered in SSH, so that it shows why; a telnet caller reads the text.
            const auto turn_away = [&](std::string_view told, const std::string &reason,
                                       SshDisconnect code = SshDisconnect::too_many_connections) {
                const std::string bytes = ssh ? ssh_turn_away_bytes(told, code) : std::string(told);
                ::send(caller.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                parting.add(caller.release(), std::chrono::steady_clock::now());
                if (const auto first = turned_away.count(address, peer_text, reason, std::chrono::steady_clock::now()))
                    log.line(0, *first);
            };
            // A banned bot calls again at once: its calls are counted like the others; the node
            // that banned it logged the ban.
            if (listener.bans->is_banned(counted_address(login_address, listener.node.config.logins.ipv6_prefix),
                                         moment_now())) {
                turn_away("\r\nToo many failed logins from your address. Please call again later.\r\n",
                          "the address is banned for failed logins", SshDisconnect::host_not_allowed);
                continue;
            }
            std::optional<Refusal> refused = refusal(listener, table, address);
            if (refused) {
                // A call that ended a moment ago still counts until its process is collected,
                // which happens at the listener's next turn: collected now, a caller who hangs
                // up and calls again at once is not turned away for the call just ended.
                table.reap();
                refused = refusal(listener, table, address);
            }
            if (refused) {
                turn_away(refused->told, refused->reason);
                continue;
            }
            // Every login slot taken: the oldest login that has had its slot time makes room,
            // or the new call is turned away.
            const HostConfig &config = listener.node.config;
            if (const std::vector<LoginInProgress> logins = table.logins();
                static_cast<int>(logins.size()) >= login_slots_for(config.logins, listener.nodes)) {
                const std::optional<pid_t> oldest = login_to_end(logins, std::chrono::steady_clock::now(),
                                                                 std::chrono::seconds(config.logins.login_slot_seconds));
                if (!oldest) {
                    turn_away("\r\nToo many callers are logging in. Please call again in a minute.\r\n",
                              "every login slot is taken");
                    continue;
                }
                const auto [ended_address, ended_peer] = table.end_login(*oldest);
                if (const auto first = turned_away.count(ended_address, ended_peer,
                                                         "its login was ended to make room for a new call",
                                                         std::chrono::steady_clock::now()))
                    log.line(0, *first);
            }
            const int greeted = table.greeting_number();
            const pid_t pid = fork();
            if (pid < 0) {
                log.line(0, std::string("cannot start a node process: ") + std::strerror(errno));
                continue;
            }
            if (pid == 0)
                run_child(listener, table, std::move(caller), greeted, ssh, peer_text, login_address);
            table.add(pid, address, peer_text, greeted);
        }
    }
    for (const std::string &line : turned_away.take_all())
        log.line(0, line);
}

// Has every node log its caller off, waits for them for the grace time and kills what is
// left after it.
void stop_nodes(NodeTable &table, const sigset_t &wait_mask) {
    table.signal_all(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + shutdown_grace;
    while (true) {
        // The nodes of an earlier listener send no SIGCHLD: their lock files' closing says
        // when they end.
        table.earlier().take_events();
        if (table.empty())
            break;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::seconds(0)) {
            table.kill_all();
            break;
        }
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        timespec limit{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        // The nodes of an earlier listener send no SIGCHLD: their locks are looked at again.
        timespec step{0, 100000000L};
        ppoll(nullptr, 0, limit.tv_sec > 0 || limit.tv_nsec > step.tv_nsec ? &step : &limit, &wait_mask);
        table.reap();
    }
}

} // namespace

int run_server(const ServeOptions &options, std::ostream &out, std::ostream &err) {
    Listener listener;
    if (Status ready = set_up_listener(options, listener); !ready) {
        err << "pexhost serve: " << ready.message() << "\n";
        return 1;
    }
    const std::string &system_directory = options.system_directory;

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = on_child;
    sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = on_reload;
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, original;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &original);
    sigset_t wait_mask;
    sigemptyset(&wait_mask);

    const ServerLog log(system_file(system_directory, listener.node.config.log_file), err);
    NodeTable table(system_directory, listener.nodes, log);
    if (Status found = table.earlier().find(); !found) {
        log.line(0, "pexhost serve cannot see the nodes: " + found.message());
        err << "pexhost serve: cannot see the nodes: " << found.message() << "\n";
        return 1;
    }
    const std::string nodes = std::to_string(listener.nodes);
    log.line(0, "pexhost serve listening on " + listener.where + " with " + nodes + " nodes");
    if (listener.ssh_socket.is_open()) {
        log.line(0, "pexhost serve taking SSH callers on " + listener.ssh_where);
        for (const HostKey &key : listener.node.ssh_keys)
            log.line(0, "SSH host key " + key.type + " " + key.fingerprint +
                            (key.made_now ? " (made now, in " : " (in ") + key.path + ")");
    }
    out << "pexhost serve: listening on " << listener.where << " with " << nodes << " nodes" << std::endl;
    if (listener.ssh_socket.is_open()) {
        out << "pexhost serve: SSH on " << listener.ssh_where << std::endl;
        for (const HostKey &key : listener.node.ssh_keys)
            out << "pexhost serve: SSH host key " << key.type << " " << key.fingerprint << std::endl;
    }
    start_base_keeper(listener, table);
    accept_calls(options, listener, table, log, wait_mask);

    listener.socket.reset();
    listener.ssh_socket.reset();
    close_spare_descriptor();
    log.line(0, "pexhost serve stopping: " + std::to_string(table.size()) +
                    (table.size() == 1 ? " caller logged off" : " callers logged off"));
    stop_nodes(table, wait_mask);
    // Status files left by nodes that a signal ended; a node still on line keeps its own.
    for (int number = 1; number <= listener.nodes; ++number)
        if (std::optional<pid_t> holder; find_node_holder(system_directory, number, holder) && !holder)
            remove_node_status(system_directory, number);
    log.line(0, "pexhost serve stopped");
    sigprocmask(SIG_SETMASK, &original, nullptr);
    return 0;
}

} // namespace pexhost
