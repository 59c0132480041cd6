// The node process. One thread: it waits in ppoll for the caller's socket, the console's
// listening socket and the attached console, with SIGTERM unblocked only there, so a
// shutdown is noticed between calls into modules and never inside one. What the bytes and
// the clock mean is NodeLine's; this file feeds it from the sockets and runs the session.
#include "pexhost/node/NodeProcess.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/mail/MessageReader.h"
#include "pexhost/node/CallerSocket.h"
#include "pexhost/node/CallerTerminal.h"
#include "pexhost/node/ConsoleLink.h"
#include "pexhost/node/Login.h"
#include "pexhost/node/NodeLine.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/ssh/SshCaller.h"
#include "pexhost/ssh/SshUserName.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "pexhost/users/UserStore.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

namespace pexhost {

namespace {

volatile sig_atomic_t shutdown_requested = 0;
volatile sig_atomic_t menus_changed = 0; // SIGHUP: read the menus again at the next menu

// Telnet callers have no modem; this is what the modules are told the line's speed is.
constexpr int32_t telnet_speed = 115200;

using Clock = NodeLine::Clock;

// The node line over its sockets: it feeds the caller's socket, the console and the clock
// into the NodeLine and writes out what it gives, waiting in ppoll in between.
class SocketLine : public CallerLine, public CallerTerminal {
public:
    SocketLine(CallerLink &caller, const NodeOptions &options)
        : caller_(caller), options_(options), console_(options.console_owner),
          line_(NodeLineSettings{.node = options.node,
                                 .idle_timeout_seconds = options.config.idle_timeout_seconds,
                                 .login_timeout_seconds = options.config.login_timeout_seconds,
                                 .idle_warning_seconds = options.config.idle_warning_seconds,
                                 .idle_drops_carrier = options.config.idle_drops_carrier},
                Clock::now()),
          renderer_(ScreenOptions{Encoding::Cp437, true, true}) {
        sigemptyset(&wait_mask_);
    }

    ~SocketLine() override {
        console_.detach();
        hang_up(); // what is still waiting goes out, unless the line is lost
    }

    void start() {
        line_.start();
        flush();
    }

    // What the link already holds goes through the line: over SSH, the terminal's type and
    // size answer the telnet questions at once, before the log names them.
    void settle() {
        for (int round = 0; round < 8 && caller_.open() && caller_.has_pending(); ++round)
            read_caller();
    }

    // After the login: the caller's encoding is known, and the screen goes through the
    // session so that the console sees it.
    void attach(Session &session, Encoding encoding) {
        renderer_ = ScreenRenderer(ScreenOptions{encoding, true, true});
        session_ = &session;
        line_.logged_in(Clock::now());
    }

    // CallerLine and CallerTerminal.
    void send(std::string_view bytes) override {
        if (!caller_.open() || bytes.empty())
            return;
        line_.send(bytes);
        if (line_.output_full())
            flush();
    }

    std::optional<char> next_byte() override {
        // Called inside a module (HostWaitKey) or by the login: keys are kept for later.
        while (true) {
            const NodeLine::Event event = wait(false);
            if (event == NodeLine::Event::Typed)
                return line_.take_typed();
            if (event == NodeLine::Event::CarrierLost || event == NodeLine::Event::Shutdown ||
                event == NodeLine::Event::TimedOut)
                return std::nullopt;
        }
    }

    // The login or the module used the byte it took: the idle clock starts again.
    void used_input() override { line_.used_input(Clock::now()); }

    void hang_up() override {
        if (!caller_.open())
            return;
        const bool lost = line_.state() == NodeLine::State::Lost;
        line_.hang_up(); // queues the reset of the caller's attributes
        if (!lost)
            flush(); // the caller's last words, unless the line is gone already
        caller_.close();
    }
    bool closing_normally() const override { return line_.closing_normally(); }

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

    char take_typed() { return line_.take_typed(); }
    std::vector<uint16_t> take_keys() { return line_.take_keys(); }
    const std::string &loss() const { return line_.loss(); }
    const std::string &time_up() const { return line_.time_up(); }
    const TelnetConnection &telnet() const { return line_.telnet(); }
    Clock::time_point login_deadline() const { return line_.login_deadline(); }

    // Waits for the next event. With deliver_keys false (inside a module, or before the
    // session), console keys are queued.
    NodeLine::Event wait(bool deliver_keys) {
        flush();
        while (true) {
            if (shutdown_requested)
                line_.stop();
            const NodeLine::Next next = line_.next(Clock::now(), deliver_keys);
            if (next.event == NodeLine::Event::TimedOut)
                log_time_up();
            if (next.event != NodeLine::Event::None)
                return next.event;
            flush(); // a warning the clock just gave
            if (caller_.has_pending()) {
                read_caller();
                continue;
            }

            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {caller_.descriptor(), POLLIN | POLLRDHUP, 0};
            const nfds_t listener_at = count;
            if (console_.listener() >= 0)
                fds[count++] = {console_.listener(), POLLIN, 0};
            const nfds_t console_at = count;
            if (console_.attached())
                fds[count++] = {console_.console(), POLLIN, 0};
            timespec limit{};
            timespec *limit_pointer = nullptr;
            std::optional<Clock::time_point> wake_at = next.wake_at;
            if (const auto link_wake = caller_.wake_at())
                wake_at = wake_at ? std::min(*wake_at, *link_wake) : *link_wake;
            if (wake_at) {
                const auto left = *wake_at - Clock::now();
                const long long milliseconds =
                    std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
                limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
                limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
                limit_pointer = &limit;
            }
            const int ready = ppoll(fds, count, limit_pointer, &wait_mask_);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                line_.lose_carrier(std::string("waiting for the caller failed: ") + std::strerror(errno));
                continue;
            }
            if (fds[0].revents != 0)
                read_caller();
            if (Status ticked = caller_.tick(Clock::now()); !ticked)
                line_.lose_carrier(ticked.message());
            if (console_.listener() >= 0 && listener_at < count && fds[listener_at].revents != 0)
                accept_console();
            if (console_.attached() && console_at < count && fds[console_at].fd == console_.console() &&
                fds[console_at].revents != 0)
                read_console();
        }
    }

    // The node taken after the login, when it is not the number the caller was greeted with.
    void set_node(int node) {
        node_ = node;
        line_.set_node(node);
    }

    // The console's listening socket, NODES/NODEn.SOCK in the private node folder.
    void open_console() {
        const std::string path = std::string(node_folder) + "/NODE" + std::to_string(node_) + ".SOCK";
        // The call goes on without a console; the log says why none can attach.
        if (Status listening = console_.listen(path); !listening && session_ != nullptr)
            session_->log("no console for this call: " + listening.message());
    }

    // Each piece of the caller's screen, as the session renders it.
    void console_output(std::string_view cp437, bool is_color, uint8_t attribute) {
        line_.show(cp437, is_color, attribute);
        send_console();
    }

    void set_status_text(std::string caller, std::string menu) {
        line_.set_status(std::move(caller), std::move(menu));
    }

private:
    // Once, in the menus or inside a module alike: why a logged-in caller is logged off.
    void log_time_up() {
        if (session_ == nullptr || time_up_logged_)
            return;
        time_up_logged_ = true;
        session_->log(session_->user().name + ": " + line_.time_up() + " in " + session_->menu() +
                      "; logged off");
    }

    void flush() {
        const std::string bytes = line_.take_output();
        if (Status written = caller_.write(bytes); !written)
            line_.lose_carrier(written.message());
    }

    void read_caller() {
        std::string bytes;
        if (Status read = caller_.read(bytes); !read) {
            line_.lose_carrier(read.message());
            return;
        }
        if (bytes.empty())
            return;
        line_.receive(bytes);
        flush();
    }

    void accept_console() {
        const ConsoleLink::Accepted accepted = console_.accept();
        if (accepted.arrival == ConsoleLink::Arrival::Refused && session_ != nullptr)
            session_->log("console refused: uid " + std::to_string(accepted.uid) +
                          " is not the owner of the system directory");
        if (accepted.arrival != ConsoleLink::Arrival::Attached)
            return;
        line_.attach_console();
        send_console();
    }

    void read_console() {
        std::string bytes;
        if (!console_.read(bytes)) {
            line_.detach_console();
            return;
        }
        line_.receive_console(bytes);
    }

    void send_console() {
        if (console_.attached() && !console_.write(line_.take_console_output()))
            line_.detach_console();
    }

    CallerLink &caller_;
    const NodeOptions &options_;
    int node_ = options_.node;
    ConsoleLink console_;
    NodeLine line_;
    ScreenRenderer renderer_;
    Session *session_ = nullptr;
    bool time_up_logged_ = false;
    sigset_t wait_mask_;
};

void shutdown_handler(int) { shutdown_requested = 1; }
void reload_handler(int) { menus_changed = 1; }

// Whether a SIGHUP has come: the handler ran, or the signal waits blocked. SIGHUP is let
// through only while the node waits, and a wait that finds a key ready at once returns
// without taking a signal that came at the same moment: such a SIGHUP is taken here, so
// that it counts at the menu of that key and not one later.
bool reload_asked() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGHUP) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGHUP);
        const timespec now{0, 0};
        if (sigtimedwait(&only, nullptr, &now) == SIGHUP)
            menus_changed = 1;
    }
    return menus_changed != 0;
}

// After a SIGHUP: the menu file read and checked again, and the walk carried over to the
// menu of the same name in it (or the first). A file that does not pass is logged and the
// menus in use are kept.
void reload_menus(const NodeOptions &options, MenuSet &menus, std::optional<MenuWalk> &walk,
                  SystemEffects &effects) {
    menus_changed = 0;
    const std::string path = system_file(options.system_directory, options.config.menu_file);
    MenuSet fresh;
    Status loaded = load_menus(path, fresh);
    if (loaded)
        loaded = check_menu_exits(fresh, path);
    if (!loaded) {
        effects.log("the menus were not read again: " + loaded.message() + "; the menus in use are kept");
        return;
    }
    const std::string at = walk->current().name;
    menus = std::move(fresh);
    walk.emplace(menus, at);
}

// How long a node waits for another process's write to the record of failed logins.
constexpr auto login_busy_wait = std::chrono::milliseconds(5000);

// A wait of the login (a throttle's delay, a turn for a password check): SIGTERM is let in
// for it, and a caller who hangs up ends it.
bool pause_login(int socket, std::chrono::milliseconds time) {
    sigset_t open_mask;
    sigemptyset(&open_mask);
    pollfd watch{socket, POLLRDHUP, 0};
    const timespec limit{static_cast<time_t>(time.count() / 1000), static_cast<long>(time.count() % 1000) * 1000000L};
    const int ready = ppoll(&watch, 1, &limit, &open_mask);
    return !shutdown_requested && !(ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

// What the login's checks say to an SSH caller before there is a channel: kept, and sent
// as an SSH banner with the answer.
class NoticeTerminal : public CallerTerminal {
public:
    void print(std::string_view cp437) override { text_ += cp437; }
    void color(uint8_t) override {}
    std::optional<char> next_byte() override { return std::nullopt; }
    std::string take() { return std::exchange(text_, {}); }

private:
    std::string text_;
};

// The SSH caller's login, before any channel: each password try goes through check_login
// and each key offered through check_key_login, whose words for the caller become SSH
// banners; the registration name is let in without either, for the dialogue. Accepted holds
// the user (an empty one for the registration name). A refusal was logged by the check; any
// other end of the login is logged here.
LoginResult ssh_login(SshCaller &caller, const LoginContext &context, SystemEffects &effects) {
    NoticeTerminal notices;
    LoginResult accepted;
    bool refused = false;
    int tries = 0;
    SshAccess access;
    // What a check's result tells the client; an accepted login is kept when it is the real
    // one (a key's first, unsigned try only asks whether the key would do).
    const auto answer_for = [&](const LoginResult &result, bool keep) {
        SshAnswer answer;
        answer.told = notices.take();
        if (result.outcome == LoginOutcome::Accepted) {
            if (keep)
                accepted = result;
            answer.kind = SshAnswer::Kind::Accept;
        } else if (result.outcome == LoginOutcome::WrongPassword) {
            answer.kind = SshAnswer::Kind::Deny;
        } else {
            refused = true;
            answer.kind = SshAnswer::Kind::End;
        }
        return answer;
    };
    access.password = [&](const std::string &user, std::string_view password) {
        return answer_for(check_login(notices, context, ssh_user_name_cp437(user), password, ++tries), true);
    };
    access.public_key = [&](const std::string &user, const std::string &type, const std::string &base64,
                            bool signed_try) {
        return answer_for(check_key_login(notices, context, ssh_user_name_cp437(user), type, base64, signed_try),
                          signed_try);
    };
    access.none = [&](const std::string &user) {
        SshAnswer answer;
        if (equal_ignoring_case(user, ssh_registration_name)) {
            answer.kind = SshAnswer::Kind::Accept;
            accepted.outcome = LoginOutcome::Accepted;
        }
        return answer;
    };
    access.carry_on = [] {
        sigset_t open_mask;
        sigemptyset(&open_mask);
        const timespec now{0, 0};
        ppoll(nullptr, 0, &now, &open_mask); // lets a waiting SIGTERM in
        return !shutdown_requested;
    };
    if (Status done = caller.accept(access, context.deadline); !done) {
        if (!refused)
            effects.log("the caller left during the login (" + done.message() + ")");
        return LoginResult{LoginOutcome::Failed, {}}; // logged: by the check, or just above
    }
    return accepted;
}

} // namespace

int run_node(int socket, const NodeOptions &options) {
    struct sigaction action {};
    action.sa_handler = shutdown_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = reload_handler;
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);

    const std::string &system_directory = options.system_directory;
    NodeStatus status{options.node, getpid(), {}, "login", std::time(nullptr)};
    // pexhost nodes reads this file; one that cannot be written is reported, and the call goes on.
    // A call that logs in before it takes a node has none until then.
    bool status_published = false;
    const auto publish_status = [&] {
        status_published = true;
        if (Status written = write_node_status(system_directory, status); !written)
            std::cerr << "pexhost serve: node " << status.node << ": " << written.message() << "\n";
    };
    const auto withdraw_status = [&] {
        if (status_published)
            remove_node_status(system_directory, status.node);
    };
    if (!options.take_node)
        publish_status();

    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, options.config.user_base), users);
        !opened) {
        std::cerr << "pexhost serve: node " << options.node << ": " << opened.message() << "\n";
        const char sorry[] = "Sorry, the system cannot take calls now.\r\n";
        ::send(socket, sorry, sizeof sorry - 1, MSG_NOSIGNAL);
        close(socket);
        withdraw_status();
        return 1;
    }
    SystemEffects effects(system_directory, options.config, *users, options.node, std::cerr);
    effects.log("call from " + options.peer);

    int result = 0;
    {
        std::unique_ptr<CallerLink> link;
        SshCaller *ssh = nullptr;
        if (options.ssh) {
            watch_carrier(socket, options.carrier);
            auto caller = std::make_unique<SshCaller>(
                socket, options.ssh_keys, SshTimers{.send_timeout_seconds = options.carrier.send_timeout_seconds});
            ssh = caller.get();
            link = std::move(caller);
        } else {
            auto caller = std::make_unique<CallerSocket>(socket);
            caller->watch_carrier(options.carrier);
            link = std::move(caller);
        }
        SocketLine line(*link, options);
        const auto greet = [&] {
            line.start();
            line.print("\f");
            line.color(0x0F);
            line.print(options.config.system_name);
            line.color(0x07);
            line.print(options.node > 0 ? " - node " + std::to_string(options.node) + "\n\n" : std::string("\n\n"));
        };
        if (ssh == nullptr)
            greet();

        LoginContext context{*users, options.config, system_directory + "TRASHCAN.CTL",
                             [&](std::string_view text) { effects.log(text); }};
        std::unique_ptr<LoginRecord> login_record;
        if (Status opened = LoginRecord::open(system_directory + login_record_file, login_busy_wait, login_record);
            !opened) {
            // No password is checked uncounted: without its record the call ends here.
            effects.log("call from " + options.peer + " refused: " + opened.message());
            line.print("Sorry, no logins are possible now.\n");
            line.hang_up();
            withdraw_status();
            return 0;
        }
        context.record = login_record.get();
        context.address = options.address;
        context.check_lock_path = system_directory + password_check_lock_file;
        context.deadline = line.login_deadline();
        context.pause = [socket](std::chrono::milliseconds time) { return pause_login(socket, time); };
        LoginResult login;
        if (ssh != nullptr) {
            login = ssh_login(*ssh, context, effects);
            if (login.outcome == LoginOutcome::Accepted) {
                greet();
                line.settle();
                if (equal_ignoring_case(ssh->user(), ssh_registration_name))
                    login = run_login(line, context);
            }
        } else {
            login = run_login(line, context);
        }
        if (login.outcome != LoginOutcome::Accepted) {
            if (login.outcome == LoginOutcome::Disconnected)
                effects.log("the caller left during the login (" +
                            (!line.loss().empty()      ? line.loss()
                             : !line.time_up().empty() ? line.time_up()
                                                       : std::string("the system is stopping")) +
                            ")");
            line.hang_up();
            withdraw_status();
            return 0;
        }

        if (options.take_node) {
            const NodeGrant grant = options.take_node();
            if (grant.node == 0 && shutdown_requested) {
                effects.log(login.user.name + " logged in as the system stops; the call ends");
                line.print("\nThe system is shutting down. Thank you for calling; goodbye.\n");
                line.hang_up();
                return 0;
            }
            if (grant.node == 0) {
                effects.log(login.user.name + " logged in, but all " + std::to_string(grant.nodes) +
                            " nodes are busy; the call ends");
                line.print("\nAll " + std::to_string(grant.nodes) + " nodes are busy. Please call again later.\n");
                line.hang_up();
                return 0;
            }
            status.node = grant.node;
            effects.set_node(grant.node);
            line.set_node(grant.node);
        }
        const Encoding encoding = line.telnet().wants_utf8() ? Encoding::Utf8 : Encoding::Cp437;
        effects.log(login.user.name + " is on node " + std::to_string(status.node) + " (terminal " +
                    (line.telnet().terminal_type().empty() ? "not told" : line.telnet().terminal_type()) +
                    ", " + std::to_string(line.telnet().width()) + "x" +
                    std::to_string(line.telnet().height()) + ")");
        MenuSet menus = options.menus;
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

        // The caller's mail: told of what is new before the first menu, read from the menus.
        const MailUser mail_user{session.user().name, session.user().number};
        const auto find_mail = [&] {
            MailScan scan = scan_mail(system_directory, options.config, mail_user);
            for (const std::string &problem : scan.problems)
                effects.log("mail of " + mail_user.name + ": " + problem);
            return scan;
        };
        const MessageReader::KeySource next_key = [&]() -> std::optional<char> {
            const std::optional<char> typed = line.next_byte();
            if (typed)
                line.used_input();
            return typed;
        };
        BaseReadingKeeper keeper(options.config, [&](std::string_view text) { effects.log(text); });
        const auto reader = [&] {
            return MessageReader(line, next_key, keeper,
                                 ReaderSetup{mail_user, static_cast<std::size_t>(std::max(0, line.telnet().width())),
                                             static_cast<std::size_t>(std::max(0, line.telnet().height()))});
        };
        if (session.running()) {
            const std::string notice = new_mail_notice(find_mail().new_count());
            if (!notice.empty()) {
                line.color(0x0E);
                line.print("\n" + notice + ". Press a key to go on.");
                if (next_key())
                    line.print("\n");
            }
        }

        std::optional<MenuWalk> walk;
        walk.emplace(menus);
        if (reload_asked()) { // a SIGHUP during the login
            reload_menus(options, menus, walk, effects);
            if (walk->current().name != session.menu()) {
                session.move_to_menu(walk->current().name);
                status.menu = walk->current().name;
                publish_status();
                line.set_status_text(status.caller, status.menu);
            }
        }
        if (session.running())
            show_menu(line, walk->current(), line.telnet().width());
        while (session.running()) {
            switch (line.wait(true)) {
            case NodeLine::Event::CarrierLost: session.carrier_lost(line.loss()); break;
            case NodeLine::Event::Shutdown:
                line.color(0x0C);
                line.print("\n\nThe system is shutting down. Thank you for calling; goodbye.\n");
                session.logoff();
                break;
            case NodeLine::Event::TimedOut:
                // The goodbye is on its way: the caller is logged off, not punished.
                session.logoff();
                break;
            case NodeLine::Event::Keys:
                for (const uint16_t key : line.take_keys())
                    session.sysop_key(key);
                break;
            case NodeLine::Event::None: break;
            case NodeLine::Event::Typed: {
                const char key = line.take_typed();
                const MenuWalk::Step step = walk->press(key);
                if (step == MenuWalk::Step::Nothing)
                    break;
                line.used_input();
                line.print(std::string(1, ascii_upper(key)) + "\n");
                if (step == MenuWalk::Step::Action) {
                    // A carrier lost in the reader is lost in this menu: the loop sees it next.
                    MessageReader opened = reader();
                    const MailScan scan = find_mail();
                    const bool stayed = walk->action() == "mail-list" ? opened.list_all(scan) : opened.read_new(scan);
                    if (stayed && session.running())
                        show_menu(line, walk->current());
                    break;
                }
                if (step == MenuWalk::Step::Logoff) {
                    line.color(0x0F);
                    line.print("\nThank you for calling " + options.config.system_name + ". Goodbye!\n");
                    session.logoff();
                    break;
                }
                if (reload_asked())
                    reload_menus(options, menus, walk, effects);
                session.move_to_menu(walk->current().name);
                status.menu = walk->current().name;
                publish_status();
                line.set_status_text(status.caller, status.menu);
                show_menu(line, walk->current(), line.telnet().width());
                break;
            }
            }
        }
    }
    withdraw_status();
    return result;
}

} // namespace pexhost
