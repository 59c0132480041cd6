// The node process: its signals, the caller's link (telnet or SSH), the login, then the call
// on the node through the call driver. The waiting is the TelnetTerminal's: SIGTERM and
// SIGHUP are let in only while it waits, so a shutdown is noticed between calls into modules
// and never inside one.
#include "pexhost/node/NodeProcess.h"

#include "pexhost/call/CallDriver.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/line/CallerSocket.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/node/Login.h"
#include "pexhost/node/NodeLocks.h"
#include "pexhost/node/NodeStatus.h"
#include "pexhost/node/TelnetTerminal.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"
#include "pexhost/session/Session.h"
#include "pexhost/ssh/SshCaller.h"
#include "pexhost/ssh/SshSide.h"
#include "pexhost/ssh/SshUserName.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "pexhost/users/UserName.h"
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

// After a SIGHUP: the menu file read and checked again. A file that does not pass is logged
// and the menus in use are kept (nullopt).
std::optional<MenuSet> reload_menus(const NodeOptions &options, SessionEffects &effects) {
    menus_changed = 0;
    const std::string path = system_file(options.system_directory, options.config.menu_file);
    MenuSet fresh;
    Status loaded = load_menus(path, fresh);
    if (loaded)
        loaded = check_menu_exits(fresh, options.config.levels, path);
    if (!loaded) {
        effects.log("the menus were not read again: " + loaded.message() + "; the menus in use are kept");
        return std::nullopt;
    }
    return fresh;
}

// How long a node waits for another process's write to the record of failed logins.
constexpr auto login_busy_wait = std::chrono::milliseconds(5000);

// A wait of the login (a throttle's delay, a turn for a password check): SIGTERM is let in
// for it, and a caller who hangs up ends it. ended says which ended it, for the log.
bool pause_login(int socket, std::chrono::milliseconds time, std::string &ended) {
    sigset_t open_mask;
    sigemptyset(&open_mask);
    pollfd watch{socket, POLLRDHUP, 0};
    const timespec limit{static_cast<time_t>(time.count() / 1000), static_cast<long>(time.count() % 1000) * 1000000L};
    const int ready = ppoll(&watch, 1, &limit, &open_mask);
    if (shutdown_requested)
        ended = "the system is stopping";
    else if (ready > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        ended = "the caller hung up while the login waited";
    else
        return true;
    return false;
}

// What the login's checks say to an SSH caller before there is a channel: kept, and sent
// as an SSH banner with the answer.
class SshBannerTerminal : public CallerTerminal {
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
LoginResult ssh_login(SshCaller &caller, const LoginContext &context, SystemEffects &effects,
                      const std::string &wait_ended) {
    SshBannerTerminal notices;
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
            if (result.outcome == LoginOutcome::Disconnected && !wait_ended.empty())
                effects.log("the caller left during the login (" + wait_ended + ")");
        }
        return answer;
    };
    access.password = [&](const std::string &user, std::string_view password) {
        return answer_for(check_login(notices, context, ssh_user_name_cp437(user), password, ++tries), true);
    };
    access.public_key = [&](const std::string &user, const std::string &type, const std::string &base64, bool signed_try) {
        return answer_for(check_key_login(notices, context, ssh_user_name_cp437(user), type, base64, signed_try),
                          signed_try);
    };
    // A client's first try names the user alone: a name that cannot log in is refused
    // there, before any password is asked for.
    access.none = [&](const std::string &user) {
        if (!is_registration_name(ssh_user_name_cp437(user)))
            return answer_for(check_name_login(notices, context, ssh_user_name_cp437(user)), false);
        SshAnswer answer;
        answer.kind = SshAnswer::Kind::Accept;
        accepted.outcome = LoginOutcome::Accepted;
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

// SIGTERM and SIGINT ask the node to stop, SIGHUP to read the menus again: all three stay
// blocked except while the node waits. A caller gone in the middle of a write is an error of
// that write, not a signal.
void handle_node_signals() {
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
}

// The caller's link: the socket itself for telnet, an SSH session over it otherwise.
struct CallerConnection {
    std::unique_ptr<CallerLink> link;
    SshCaller *ssh = nullptr; // the link, when it is SSH
    std::string failure;      // no link: why
};

CallerConnection connect_caller(int socket, const NodeOptions &options) {
    CallerConnection connection;
    if (options.ssh) {
        watch_carrier(socket, options.carrier);
        // Loaded by the listener before it took the call, so this finds it in memory.
        const SshSide *side = nullptr;
        if (Status loaded = ssh_side(side); !loaded) {
            connection.failure = loaded.message();
            close(socket);
            return connection;
        }
        auto caller = side->open_caller(socket, options.ssh_keys,
                                        SshTimers{.send_timeout_seconds = options.carrier.send_timeout_seconds},
                                        options.ssh_algorithms);
        // The key exchange begins at once, before the node opens its bases; a failure here
        // is the login's to tell.
        (void)caller->start();
        connection.ssh = caller.get();
        connection.link = std::move(caller);
    } else {
        auto caller = std::make_unique<CallerSocket>(socket);
        caller->watch_carrier(options.carrier);
        connection.link = std::move(caller);
    }
    return connection;
}

void greet(TelnetTerminal &line, const NodeOptions &options) {
    line.start();
    line.print("\f");
    line.color(0x0F);
    line.print(options.config.system_name);
    line.color(0x07);
    line.print(options.node > 0 ? " - node " + std::to_string(options.node) + "\n\n" : std::string("\n\n"));
}

// The login, by the dialogue or by SSH's own; a caller who left during it is logged here.
// wait_ended is why a wait of the login ended early, when one did.
LoginResult log_in(TelnetTerminal &line, const CallerConnection &connection, const LoginContext &context,
                   SystemEffects &effects, const NodeOptions &options, const std::string &wait_ended) {
    LoginResult login;
    if (connection.ssh != nullptr) {
        login = ssh_login(*connection.ssh, context, effects, wait_ended);
        if (login.outcome == LoginOutcome::Accepted) {
            greet(line, options);
            line.settle();
            if (is_registration_name(ssh_user_name_cp437(connection.ssh->user())))
                login = run_login(line, context);
        }
    } else {
        login = run_login(line, context);
    }
    if (login.outcome == LoginOutcome::Disconnected)
        effects.log("the caller left during the login (" +
                    (!line.loss().empty()      ? line.loss()
                     : !line.time_up().empty() ? line.time_up()
                     : !wait_ended.empty()     ? wait_ended
                                               : std::string("the system is stopping")) +
                    ")");
    return login;
}

// One user, one call (NodesPerUser): a second login of a user on line takes no node. False
// when the user is on line already (told, and the call ends).
bool hold_place_of_user(const NodeOptions &options, const UserFields &user, TelnetTerminal &line, SystemEffects &effects) {
    bool on_line = false;
    if (Status placed = hold_user_place(options.system_directory, user.number, options.config.logins.nodes_per_user,
                                        on_line);
        !placed)
        effects.log(placed.message() + "; the call goes on unchecked for calls of the same user");
    if (!on_line)
        return true;
    effects.log(user.name + " is already on line (" + std::to_string(options.config.logins.nodes_per_user) +
                " call(s) at once); this call ends");
    line.print("\nYou are already on line on another node. Goodbye.\n");
    line.hang_up();
    return false;
}

// A call that logged in before it took a node takes one now; false when none is given (the
// caller is told why and the call ends).
bool take_node(const NodeOptions &options, const UserFields &user, TelnetTerminal &line, NodeStatusFile &status,
               SystemEffects &effects) {
    const NodeGrant grant = options.take_node();
    if (grant.node == 0 && shutdown_requested) {
        effects.log(user.name + " logged in as the system stops; the call ends");
        line.print("\nThe system is shutting down. Thank you for calling; goodbye.\n");
        line.hang_up();
        return false;
    }
    if (grant.node == 0) {
        effects.log(user.name + " logged in, but all " + std::to_string(grant.nodes) + " nodes are busy; the call ends");
        line.print("\nAll " + std::to_string(grant.nodes) + " nodes are busy. Please call again later.\n");
        line.hang_up();
        return false;
    }
    status.set_node(grant.node);
    effects.set_node(grant.node);
    line.set_node(grant.node);
    return true;
}

// The logged-in caller's call on the node: the session on the line, the console and the
// status file kept up with it, and the call driver from the modules to the end, which it
// returns.
SessionEnd run_call_on_node(TelnetTerminal &line, const UserFields &user, NodeStatusFile &status,
                            SystemEffects &effects, UserStore &users, const NodeOptions &options) {
    const Encoding encoding = line.telnet().wants_utf8() ? Encoding::Utf8 : Encoding::Cp437;
    effects.log(user.name + " is on node " + std::to_string(status.status().node) + " (terminal " +
                (line.telnet().terminal_type().empty() ? "not told" : line.telnet().terminal_type()) + ", " +
                std::to_string(line.telnet().width()) + "x" + std::to_string(line.telnet().height()) + ")");
    SessionSetup setup;
    setup.system_directory = options.system_directory;
    setup.config = options.config;
    setup.user = user;
    setup.menu = options.menus.first().name;
    setup.speed = telnet_speed;
    Session session(setup, line, effects, ScreenRenderer(ScreenOptions{encoding, true, true}));
    line.attach(session, encoding);
    session.watch_screen([&](std::string_view text, bool is_color, uint8_t attribute) {
        line.console_output(text, is_color, attribute);
    });
    const auto entered_menu = [&](const std::string &menu) {
        status.set(user.name, menu);
        line.set_status_text(status.status().caller, status.status().menu);
    };
    entered_menu(session.menu());
    line.open_console();

    CallSetup call;
    call.system_directory = options.system_directory;
    call.config = options.config;
    call.modules = options.config.modules;
    call.module_directories = options.module_directories;
    call.menus = options.menus;
    call.mail_notice = MailNotice::PressAKey;
    call.mail_user = [&](const UserFields &caller) {
        return mail_user_of(users, caller, [&](std::string_view text) { effects.log(text); });
    };
    call.find_user = user_finder(users, [&](std::string_view text) { effects.log(text); });
    call.entered_menu = entered_menu;
    call.user_base = &users;
    call.fresh_menus = [&]() -> std::optional<MenuSet> {
        return reload_asked() ? reload_menus(options, effects) : std::nullopt;
    };
    BaseReadingKeeper keeper(options.config, [&](std::string_view text) { effects.log(text); });
    CallDriver(session, line, line, keeper, std::move(call)).run();
    return session.end();
}

} // namespace

int run_node(int socket, const NodeOptions &options) {
    handle_node_signals();
    // An SSH client computes its part of the key exchange while the node opens its bases
    // and logs the call; the login answers it only once they are open.
    CallerConnection connection;
    if (options.ssh)
        connection = connect_caller(socket, options);
    const std::string &system_directory = options.system_directory;
    NodeStatusFile status(
        system_directory,
        NodeStatus{
            options.node, getpid(), {}, "login", std::time(nullptr), options.address, options.ssh ? "SSH" : "telnet"},
        std::cerr);
    if (!options.take_node) // a call that logs in first holds no node until then
        status.publish();
    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, options.config.user_base), users); !opened) {
        std::cerr << "pexhost serve: node " << options.node << ": " << opened.message() << "\n";
        const char sorry[] = "Sorry, the system cannot take calls now.\r\n";
        if (connection.ssh != nullptr) {
            connection.ssh->turn_away(sorry);
        } else if (!options.ssh) {
            ::send(socket, sorry, sizeof sorry - 1, MSG_NOSIGNAL);
            close(socket);
        }
        return 1;
    }
    users->set_name_hold(options.config.name_hold_seconds());
    SystemEffects effects(system_directory, options.config, *users, options.node, std::cerr);
    effects.log("call from " + options.peer);

    if (!options.ssh)
        connection = connect_caller(socket, options);
    if (!connection.link) {
        effects.log("call from " + options.peer + " ended: " + connection.failure);
        return 1;
    }
    TelnetTerminal line(*connection.link, options, [] { return shutdown_requested != 0; });
    line.watch_input([&status] { status.heard(std::time(nullptr)); });
    if (connection.ssh == nullptr)
        greet(line, options);
    std::unique_ptr<LoginRecord> login_record;
    if (Status opened = LoginRecord::open(system_directory + login_record_file, login_busy_wait, login_record); !opened) {
        // No password is checked uncounted: without its record the call ends here.
        effects.log("call from " + options.peer + " refused: " + opened.message());
        const std::string sorry = "Sorry, no logins are possible now.\n";
        if (connection.ssh != nullptr)
            connection.ssh->turn_away(sorry); // no channel yet: the client shows it as the disconnect's reason
        else
            line.print(sorry);
        line.hang_up();
        return 0;
    }
    LoginContext context{*users, options.config, RefusedNames::of_system(system_directory),
                         [&](std::string_view text) { effects.log(text); }};
    context.record = login_record.get();
    context.address = options.address;
    context.check_lock_path = system_directory + password_check_lock_file;
    context.deadline = line.login_deadline();
    std::string wait_ended;
    context.pause = [socket, &wait_ended](std::chrono::milliseconds time) {
        return pause_login(socket, time, wait_ended);
    };
    context.suspect = options.suspect;

    const LoginResult login = log_in(line, connection, context, effects, options, wait_ended);
    if (login.outcome != LoginOutcome::Accepted) {
        line.hang_up();
        return 0;
    }
    if (!hold_place_of_user(options, login.user, line, effects))
        return 0;
    if (options.take_node && !take_node(options, login.user, line, status, effects))
        return 0;
    const SessionEnd end = run_call_on_node(line, login.user, status, effects, *users, options);
    // A logoff (the caller's, the idle time's, the system stopping's) ends an SSH caller's
    // shell with exit-status 0; any other end the host makes, with the hang-up's status.
    if (connection.ssh != nullptr && end == SessionEnd::Logoff)
        connection.ssh->set_exit_status(SshCaller::logoff_status);
    return 0;
}

} // namespace pexhost
