// The node process. One thread: it waits in ppoll for the caller's socket, the console's
// listening socket and the attached console, with SIGTERM unblocked only there, so a
// shutdown is noticed between calls into modules and never inside one. Console keys that
// arrive while a module waits for the caller are queued and handed to the session once the
// module has returned.
#include "pexhost/node/NodeProcess.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/node/CallerTerminal.h"
#include "pexhost/node/Login.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "pexhost/users/UserStore.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>

namespace pexhost {

namespace {

volatile sig_atomic_t shutdown_requested = 0;

// Telnet callers have no modem; this is what the modules are told the line's speed is.
constexpr int32_t telnet_speed = 115200;
constexpr std::size_t console_replay_bound = 16384;

using Clock = std::chrono::steady_clock;

void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

std::string describe_read_error(int error) {
    switch (error) {
    case ECONNRESET: return "the connection was reset";
    case ETIMEDOUT: return "the connection timed out: the caller's side went silent";
    case EPIPE: return "the connection is gone";
    default: return std::string("reading from the caller failed: ") + std::strerror(error);
    }
}

// The caller's line: the socket and its telnet state, the console, the idle clock.
class NodeLine : public CallerLine, public CallerTerminal {
public:
    enum class Wake { Byte, Keys, Gone, Shutdown };

    NodeLine(int socket, const NodeOptions &options)
        : socket_(socket), options_(options),
          renderer_(ScreenOptions{Encoding::Cp437, true, true}),
          console_renderer_(ScreenOptions{Encoding::Utf8, true, true}),
          last_input_(Clock::now()) {
        sigemptyset(&wait_mask_);
    }

    ~NodeLine() override {
        close_console();
        if (console_listener_ >= 0) {
            close(console_listener_);
            unlink(console_path_.c_str());
        }
        close_socket();
    }

    void start() {
        telnet_.start();
        flush();
    }

    // After the login: the caller's encoding is known, and the screen goes through the
    // session so that the console sees it.
    void attach(Session &session, Encoding encoding) {
        renderer_ = ScreenRenderer(ScreenOptions{encoding, true, true});
        session_ = &session;
    }

    // CallerLine and CallerTerminal.
    void send(std::string_view bytes) override {
        if (socket_ < 0 || bytes.empty())
            return;
        // Output is gathered and written before the node waits again, so a screen goes out
        // in a few segments rather than one per colour change.
        telnet_.send(bytes);
        if (telnet_.pending_output() >= 4096)
            flush();
    }

    std::optional<char> next_byte() override {
        // Called inside a module (HostWaitKey) or by the login: keys are kept for later.
        while (true) {
            const Wake wake = wait(false);
            if (wake == Wake::Byte)
                return take_byte();
            if (wake == Wake::Gone || wake == Wake::Shutdown)
                return std::nullopt;
        }
    }

    void hang_up() override { close_socket(); }
    bool closing_normally() const override { return shutdown_requested && loss_.empty(); }

    void print(std::string_view cp437) override {
        if (session_ != nullptr)
            session_->print(cp437);
        else
            send(renderer_.text(cp437));
    }

    void color(uint8_t attribute) override {
        if (session_ != nullptr)
            session_->set_color(attribute);
        else
            send(renderer_.color(attribute));
    }

    char take_byte() {
        const char byte = typed_.front();
        typed_.pop_front();
        return byte;
    }

    std::vector<uint16_t> take_keys() {
        std::vector<uint16_t> keys(queued_keys_.begin(), queued_keys_.end());
        queued_keys_.clear();
        return keys;
    }

    const std::string &loss() const { return loss_; }
    const TelnetConnection &telnet() const { return telnet_; }

    // Waits for the next thing to do. With deliver_keys false (inside a module, or before
    // the session), console keys are queued.
    Wake wait(bool deliver_keys) {
        flush();
        while (true) {
            if (!typed_.empty())
                return Wake::Byte;
            if (socket_ < 0 && loss_.empty())
                loss_ = "the line was hung up";
            if (!loss_.empty())
                return Wake::Gone;
            if (deliver_keys && !queued_keys_.empty())
                return Wake::Keys;
            // Inside a module too: the wait gives the module its first key, and the session
            // then ends as a logoff (closing_normally), not as a loss of carrier.
            if (shutdown_requested)
                return Wake::Shutdown;

            int timeout = -1;
            const int idle = options_.config.idle_timeout_seconds;
            if (idle > 0) {
                const auto deadline = last_input_ + std::chrono::seconds(idle);
                const auto now = Clock::now();
                if (now >= deadline) {
                    loss_ = "idle for " + std::to_string(idle) + " seconds";
                    return Wake::Gone;
                }
                timeout = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
            }
            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {socket_, POLLIN | POLLRDHUP, 0};
            const nfds_t listener_at = count;
            if (console_listener_ >= 0)
                fds[count++] = {console_listener_, POLLIN, 0};
            const nfds_t console_at = count;
            if (console_ >= 0)
                fds[count++] = {console_, POLLIN, 0};
            timespec limit{};
            timespec *limit_pointer = nullptr;
            if (timeout >= 0) {
                limit.tv_sec = timeout / 1000;
                limit.tv_nsec = static_cast<long>(timeout % 1000) * 1000000L;
                limit_pointer = &limit;
            }
            const int ready = ppoll(fds, count, limit_pointer, &wait_mask_);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                loss_ = std::string("waiting for the caller failed: ") + std::strerror(errno);
                return Wake::Gone;
            }
            if (fds[0].revents != 0)
                read_caller();
            if (console_listener_ >= 0 && listener_at < count && fds[listener_at].revents != 0)
                accept_console();
            if (console_ >= 0 && console_at < count && fds[console_at].fd == console_ &&
                fds[console_at].revents != 0)
                read_console();
        }
    }

    // The console's listening socket, NODES/NODEn.SOCK in the private node folder.
    void open_console() {
        console_path_ = std::string(node_folder) + "/NODE" + std::to_string(options_.node) + ".SOCK";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (console_path_.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, console_path_.c_str(), console_path_.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        unlink(console_path_.c_str()); // one left by a node process that died
        const mode_t old_mask = umask(0077);
        const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        umask(old_mask);
        if (!bound || listen(fd, 2) != 0) {
            close(fd);
            return;
        }
        console_listener_ = fd;
    }

    // What the caller's screen shows, in the console's UTF-8 rendering.
    void console_output(std::string_view cp437, bool is_color, uint8_t attribute) {
        const std::string bytes =
            is_color ? console_renderer_.color(attribute) : console_renderer_.text(cp437);
        if (!is_color && cp437.find('\f') != std::string_view::npos)
            console_replay_.clear();
        if (console_replay_.size() + bytes.size() > console_replay_bound)
            console_replay_.clear();
        console_replay_ += bytes;
        send_console(bytes);
    }

    void set_status_text(std::string caller, std::string menu) {
        status_caller_ = std::move(caller);
        status_menu_ = std::move(menu);
    }

private:
    void flush() {
        std::string bytes = telnet_.take_output();
        std::size_t sent = 0;
        while (socket_ >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int error = errno;
                loss_ = error == EAGAIN || error == EWOULDBLOCK
                            ? "the caller stopped taking output"
                            : error == EPIPE || error == ECONNRESET
                                  ? "the connection is gone (a write failed)"
                                  : std::string("a write to the caller failed: ") + std::strerror(error);
                close_socket();
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    void read_caller() {
        char buffer[4096];
        const ssize_t n = read(socket_, buffer, sizeof buffer);
        if (n == 0) {
            loss_ = "the caller closed the connection";
            close_socket();
            return;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            loss_ = describe_read_error(errno);
            close_socket();
            return;
        }
        telnet_.receive(std::string_view(buffer, static_cast<std::size_t>(n)));
        flush();
        const std::string typed = telnet_.take_input();
        if (!typed.empty())
            last_input_ = Clock::now();
        // A flood is read and dropped: the caller cannot type ahead more than this.
        for (const char byte : typed)
            if (typed_.size() < 1024)
                typed_.push_back(byte);
    }

    void accept_console() {
        const int fd = accept4(console_listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != options_.console_owner) {
            if (session_ != nullptr)
                session_->log("console refused: uid " + std::to_string(credentials.uid) +
                              " is not the owner of the system directory");
            close(fd);
            return;
        }
        if (console_ >= 0) {
            const char busy[] = "Another console is attached to this node.\r\n";
            ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            return;
        }
        console_ = fd;
        console_pending_.clear();
        const std::string hello = "\x1b[0m[console: node " + std::to_string(options_.node) + ", " +
                                  cp437_to_utf8(status_caller_) + " in " + status_menu_ +
                                  "; Ctrl-] detaches]\r\n";
        send_console(hello + console_replay_);
    }

    void read_console() {
        char buffer[256];
        const ssize_t n = read(console_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            close_console();
            return;
        }
        console_pending_.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        // Keys arrive as two bytes each, low byte first.
        for (; at + 1 < console_pending_.size(); at += 2) {
            const auto low = static_cast<unsigned char>(console_pending_[at]);
            const auto high = static_cast<unsigned char>(console_pending_[at + 1]);
            if (queued_keys_.size() < 256)
                queued_keys_.push_back(static_cast<uint16_t>(high << 8 | low));
        }
        console_pending_.erase(0, at);
    }

    void send_console(std::string_view bytes) {
        if (console_ < 0 || bytes.empty())
            return;
        // A console that cannot keep up is let go rather than stalling the caller.
        const ssize_t n = ::send(console_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(bytes.size()))
            close_console();
    }

    void close_console() {
        if (console_ >= 0)
            close(console_);
        console_ = -1;
    }

    void close_socket() {
        if (socket_ < 0)
            return;
        if (loss_.empty())
            flush(); // the caller's last words, unless the line is gone already
        if (socket_ < 0)
            return;
        shutdown(socket_, SHUT_WR);
        // What the caller sent and we never read would turn the close into a reset and may
        // cost them our last words; take it first.
        const int flags = fcntl(socket_, F_GETFL);
        fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
        char drain[4096];
        for (int i = 0; i < 16 && read(socket_, drain, sizeof drain) > 0; ++i) {
        }
        close(socket_);
        socket_ = -1;
    }

    int socket_;
    const NodeOptions &options_;
    TelnetConnection telnet_;
    ScreenRenderer renderer_;
    ScreenRenderer console_renderer_;
    Session *session_ = nullptr;
    std::deque<char> typed_;
    std::deque<uint16_t> queued_keys_;
    std::string loss_;
    Clock::time_point last_input_;
    sigset_t wait_mask_;
    int console_listener_ = -1;
    int console_ = -1;
    std::string console_path_;
    std::string console_pending_;
    std::string console_replay_;
    std::string status_caller_;
    std::string status_menu_ = "login";
};

void configure_socket(int fd, const CarrierWatch &watch) {
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, watch.keepalive_idle_seconds);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, watch.keepalive_interval_seconds);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, watch.keepalive_probes);
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, watch.user_timeout_milliseconds);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    timeval send_timeout{watch.send_timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

void shutdown_handler(int) { shutdown_requested = 1; }

} // namespace

int run_node(int socket, const NodeOptions &options) {
    struct sigaction action {};
    action.sa_handler = shutdown_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    configure_socket(socket, options.carrier);
    const std::string &system_directory = options.system_directory;
    NodeStatus status{options.node, getpid(), {}, "login", std::time(nullptr)};
    // pexhost nodes reads this file; one that cannot be written is reported, and the call goes on.
    const auto publish_status = [&] {
        if (Status written = write_node_status(system_directory, status); !written)
            std::cerr << "pexhost serve: node " << options.node << ": " << written.message() << "\n";
    };
    publish_status();

    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, options.config.user_base), users);
        !opened) {
        std::cerr << "pexhost serve: node " << options.node << ": " << opened.message() << "\n";
        const char sorry[] = "Sorry, the system cannot take calls now.\r\n";
        ::send(socket, sorry, sizeof sorry - 1, MSG_NOSIGNAL);
        close(socket);
        remove_node_status(system_directory, options.node);
        return 1;
    }
    SystemEffects effects(system_directory, options.config, *users, options.node, std::cerr);
    effects.log("call from " + options.peer);

    int result = 0;
    {
        NodeLine line(socket, options);
        line.start();
        line.print("\f");
        line.color(0x0F);
        line.print(options.config.system_name);
        line.color(0x07);
        line.print(" - node " + std::to_string(options.node) + "\n\n");

        const LoginContext context{*users, options.config, system_directory + "TRASHCAN.CTL",
                                   [&](std::string_view text) { effects.log(text); }};
        LoginResult login = run_login(line, context);
        if (login.outcome != LoginOutcome::Accepted) {
            if (login.outcome == LoginOutcome::Disconnected)
                effects.log("the caller left during the login (" +
                            (line.loss().empty() ? std::string("the system is stopping") : line.loss()) +
                            ")");
            line.hang_up();
            remove_node_status(system_directory, options.node);
            return 0;
        }

        const Encoding encoding = line.telnet().wants_utf8() ? Encoding::Utf8 : Encoding::Cp437;
        effects.log(login.user.name + " is on node " + std::to_string(options.node) + " (terminal " +
                    (line.telnet().terminal_type().empty() ? "not told" : line.telnet().terminal_type()) +
                    ", " + std::to_string(line.telnet().width()) + "x" +
                    std::to_string(line.telnet().height()) + ")");
        const MenuSet &menus = options.menus;
        SessionSetup setup;
        setup.system_directory = system_directory;
        setup.config = options.config;
        setup.user = login.user;
        setup.menu = menus.first().name;
        setup.speed = telnet_speed;
        Session session(setup, line, effects, ScreenRenderer(ScreenOptions{encoding, true, true}));
        line.attach(session, encoding);
        session.watch_screen([&](std::string_view text, bool is_color, uint8_t attribute) {
            line.console_output(text, is_color, attribute);
        });
        status.caller = login.user.name;
        status.menu = session.menu();
        publish_status();
        line.set_status_text(status.caller, status.menu);
        line.open_console();

        for (const auto &module : options.config.modules) {
            if (!session.running())
                break;
            if (Status loaded = session.load_module(module.name, module.arguments,
                                                    options.module_directories);
                !loaded)
                effects.log("module " + module.name + " not loaded: " + loaded.message());
        }

        MenuWalk walk(menus);
        if (session.running())
            show_menu(line, walk.current());
        while (session.running()) {
            switch (line.wait(true)) {
            case NodeLine::Wake::Gone: session.carrier_lost(line.loss()); break;
            case NodeLine::Wake::Shutdown:
                line.color(0x0C);
                line.print("\n\nThe system is shutting down. Thank you for calling; goodbye.\n");
                session.logoff();
                break;
            case NodeLine::Wake::Keys:
                for (const uint16_t key : line.take_keys())
                    session.sysop_key(key);
                break;
            case NodeLine::Wake::Byte: {
                const char key = line.take_byte();
                const MenuWalk::Step step = walk.press(key);
                if (step == MenuWalk::Step::Nothing)
                    break;
                line.print(std::string(1, ascii_upper(key)) + "\n");
                if (step == MenuWalk::Step::Logoff) {
                    line.color(0x0F);
                    line.print("\nThank you for calling " + options.config.system_name + ". Goodbye!\n");
                    session.logoff();
                    break;
                }
                session.move_to_menu(walk.current().name);
                status.menu = walk.current().name;
                publish_status();
                line.set_status_text(status.caller, status.menu);
                show_menu(line, walk.current());
                break;
            }
            }
        }
    }
    remove_node_status(system_directory, options.node);
    return result;
}

} // namespace pexhost
