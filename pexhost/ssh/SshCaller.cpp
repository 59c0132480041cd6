// The SSH caller with libssh's server side: callbacks for the authentication and the
// channel, an event loop that the login runs until the shell is asked for and that the node
// then runs for a moment each time the socket has something. Writes block, within the send
// timeout, until the caller's window takes them.
#include "pexhost/ssh/SshCaller.h"

#include "pexhost/ssh/TurnAway.h"
#include "pexhost/text/CodePage437.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pexhost {

namespace {

std::string describe_error(const char *error) {
    const std::string text = error == nullptr ? "" : error;
    if (text.find("reset") != std::string::npos)
        return "the connection was reset";
    if (text.find("disconnected") != std::string::npos)
        return "the caller closed the connection";
    if (text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos)
        return "the connection timed out: the caller's side went silent";
    if (text.empty())
        return "the SSH connection closed";
    return "the SSH connection closed (" + text + ")";
}

int milliseconds_until(CallerLink::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CallerLink::Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
}

// Until the shell starts, every packet of the client is answered at once: OpenSSH sends
// some steps of the key exchange and of the login as two segments, the second held back
// (Nagle) until the first is acknowledged, so a delayed ACK here would stall each such
// step by 40 ms. The kernel leaves quick-ACK mode by itself, so it is asked for again
// before each read.
void acknowledge_at_once(int socket) {
    const int yes = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
}

} // namespace

struct SshCaller::Callbacks {
    ssh_server_callbacks_struct server{};
    ssh_channel_callbacks_struct channel{};

    static SshCaller &of(void *userdata) { return *static_cast<SshCaller *>(userdata); }

    static int answer(SshCaller &self, const SshAnswer &answer, const char *user, bool complete) {
        self.send_banner(answer.told);
        switch (answer.kind) {
        case SshAnswer::Kind::Accept:
            if (complete) {
                self.authenticated_ = true;
                self.user_ = user;
            }
            return SSH_AUTH_SUCCESS;
        case SshAnswer::Kind::Deny: return SSH_AUTH_DENIED;
        case SshAnswer::Kind::End:
            // The banner was the last word: the connection ends here, before libssh answers
            // the try with the methods that could continue, which would have the client ask
            // for a password that nothing reads any more.
            self.ended_ = true;
            self.end_now();
            return SSH_AUTH_DENIED;
        }
        return SSH_AUTH_DENIED;
    }

    static int password(ssh_session, const char *user, const char *password, void *userdata) {
        SshCaller &self = of(userdata);
        if (self.authenticated_ || self.ended_ || self.access_ == nullptr || !self.access_->password)
            return SSH_AUTH_DENIED;
        return answer(self, self.access_->password(user, password), user, true);
    }

    static int none(ssh_session, const char *user, void *userdata) {
        SshCaller &self = of(userdata);
        if (self.authenticated_ || self.ended_ || self.access_ == nullptr || !self.access_->none)
            return SSH_AUTH_DENIED;
        return answer(self, self.access_->none(user), user, true);
    }

    static int public_key(ssh_session, const char *user, ssh_key key, char signature_state, void *userdata) {
        SshCaller &self = of(userdata);
        if (self.authenticated_ || self.ended_ || self.access_ == nullptr || !self.access_->public_key ||
            signature_state == SSH_PUBLICKEY_STATE_WRONG)
            return SSH_AUTH_DENIED;
        char *base64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK)
            return SSH_AUTH_DENIED;
        const std::string text = base64;
        ssh_string_free_char(base64);
        const bool signed_try = signature_state == SSH_PUBLICKEY_STATE_VALID;
        return answer(self, self.access_->public_key(user, ssh_key_type_to_char(ssh_key_type(key)), text, signed_try),
                      user, signed_try);
    }

    static ssh_channel open_session(ssh_session session, void *userdata) {
        SshCaller &self = of(userdata);
        // One terminal per call: a second channel, or one before the login, is refused.
        if (!self.authenticated_ || self.channel_ != nullptr)
            return nullptr;
        self.channel_ = ssh_channel_new(session);
        if (self.channel_ == nullptr)
            return nullptr;
        ssh_set_channel_callbacks(self.channel_, &self.callbacks_->channel);
        return self.channel_;
    }

    static int pty(ssh_session, ssh_channel, const char *term, int width, int height, int, int, void *userdata) {
        SshCaller &self = of(userdata);
        if (self.shell_)
            return SSH_ERROR;
        self.terminal_type_ = term == nullptr ? "" : term;
        self.width_ = width;
        self.height_ = height;
        return SSH_OK;
    }

    static int window_change(ssh_session, ssh_channel, int width, int height, int, int, void *userdata) {
        SshCaller &self = of(userdata);
        self.width_ = width;
        self.height_ = height;
        if (self.bridge_)
            self.bridge_->resize(width, height);
        return SSH_OK;
    }

    static int shell(ssh_session, ssh_channel, void *userdata) {
        of(userdata).shell_ = true;
        return SSH_OK;
    }

    // Commands, subsystems (sftp), environment variables: none of them is offered.
    static int no_exec(ssh_session, ssh_channel, const char *, void *) { return SSH_ERROR; }
    static int no_env(ssh_session, ssh_channel, const char *, const char *, void *) { return SSH_ERROR; }

    static int data(ssh_session, ssh_channel, void *data, uint32_t length, int is_stderr, void *userdata) {
        SshCaller &self = of(userdata);
        if (is_stderr)
            return static_cast<int>(length);
        const std::string_view bytes(static_cast<const char *>(data), length);
        if (self.bridge_)
            self.bridge_->typed(bytes);
        else if (self.typed_before_shell_.size() < 4096)
            self.typed_before_shell_.append(bytes);
        return static_cast<int>(length);
    }

    static void eof(ssh_session, ssh_channel, void *userdata) {
        SshCaller &self = of(userdata);
        if (self.loss_.empty())
            self.loss_ = "the caller closed the SSH channel";
    }
    static void closed(ssh_session, ssh_channel, void *userdata) { eof(nullptr, nullptr, userdata); }
};

SshCaller::SshCaller(int socket, const std::vector<HostKey> &keys, SshTimers timers, const SshAlgorithms &algorithms)
    : socket_(socket), timers_(timers), callbacks_(std::make_unique<Callbacks>()) {
    ssh_init();
    bind_ = ssh_bind_new();
    session_ = ssh_new();
    if (bind_ != nullptr) {
        // The keys the listener read at its start, copied (the bind frees what it is
        // given), so that a call neither opens nor parses a key file; by path only where
        // none was read.
        for (const HostKey &key : keys) {
            ssh_key copy = key.key ? ssh_key_dup(key.key.get()) : nullptr;
            if (copy == nullptr || ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, copy) != SSH_OK) {
                ssh_key_free(copy);
                ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, key.path.c_str());
            }
        }
        if (Status set = apply_ssh_algorithms(bind_, algorithms); !set)
            unusable_ = set.message();
    }

    Callbacks &c = *callbacks_;
    c.server.userdata = this;
    c.server.auth_password_function = &Callbacks::password;
    c.server.auth_none_function = &Callbacks::none;
    c.server.auth_pubkey_function = &Callbacks::public_key;
    c.server.channel_open_request_session_function = &Callbacks::open_session;
    ssh_callbacks_init(&c.server);
    c.channel.userdata = this;
    c.channel.channel_data_function = &Callbacks::data;
    c.channel.channel_eof_function = &Callbacks::eof;
    c.channel.channel_close_function = &Callbacks::closed;
    c.channel.channel_pty_request_function = &Callbacks::pty;
    c.channel.channel_pty_window_change_function = &Callbacks::window_change;
    c.channel.channel_shell_request_function = &Callbacks::shell;
    c.channel.channel_exec_request_function = &Callbacks::no_exec;
    c.channel.channel_subsystem_request_function = &Callbacks::no_exec;
    c.channel.channel_env_request_function = &Callbacks::no_env;
    ssh_callbacks_init(&c.channel);
}

SshCaller::~SshCaller() {
    close();
    if (event_ != nullptr) {
        if (session_ != nullptr)
            ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    if (session_ != nullptr)
        ssh_free(session_); // frees the channel, and closes the socket once it took it
    if (bind_ != nullptr)
        ssh_bind_free(bind_);
    if (socket_ >= 0)
        ::close(socket_);
}

Status SshCaller::fail(std::string reason) {
    if (loss_.empty())
        loss_ = reason;
    close();
    return Status::failure(std::move(reason));
}

void SshCaller::send_banner(const std::string &told) {
    if (told.empty())
        return;
    // A banner is UTF-8 text with CRLF line ends, whatever the caller's terminal.
    std::string text;
    for (const char c : utf8_from_cp437(told))
        text += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    ssh_string banner = ssh_string_from_char(text.c_str());
    if (banner != nullptr) {
        (void)ssh_send_issue_banner(session_, banner);
        ssh_string_free(banner);
    }
}

Status SshCaller::start() {
    if (!started_) {
        started_ = true;
        if (Status begun = begin_key_exchange(); !begun)
            start_failure_ = begun.message();
    }
    return start_failure_.empty() ? Status::success() : Status::failure(start_failure_);
}

Status SshCaller::begin_key_exchange() {
    if (bind_ == nullptr || session_ == nullptr)
        return Status::failure("libssh could not start a session");
    if (!unusable_.empty())
        return Status::failure(unusable_);
    if (ssh_bind_accept_fd(bind_, session_, socket_) != SSH_OK)
        return Status::failure(std::string("the SSH session could not start: ") + ssh_get_error(bind_));
    open_ = true; // the session closes the socket from here on
    exchange_socket_ = socket_;
    socket_ = -1;
    long timeout = timers_.send_timeout_seconds;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_set_server_callbacks(session_, &callbacks_->server);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
    ssh_set_blocking(session_, 0);
    const int no_delay = 1;
    (void)setsockopt(exchange_socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    // The identification goes out, and the algorithms with it once the client's own
    // identification is in, which it sends as soon as it connects.
    return step_key_exchange();
}

Status SshCaller::step_key_exchange() {
    acknowledge_at_once(exchange_socket_);
    const int exchanged = ssh_handle_key_exchange(session_);
    if (exchanged == SSH_ERROR)
        return fail(std::string("the SSH key exchange failed: ") + ssh_get_error(session_));
    exchanged_ = exchanged == SSH_OK;
    return Status::success();
}

void SshCaller::turn_away(std::string_view told) {
    if (!open_)
        return;
    if (access_ != nullptr) { // the login has run the key exchange on: libssh's own disconnect
        close();
        return;
    }
    // Before accept the key exchange has sent only the identification and the algorithms,
    // all in the clear: the disconnect packet follows them as the listener's turn-away does
    // (libssh would hold its own back until the exchange is done). The client's close is
    // waited for, so that what it sent meanwhile is read and no reset overtakes the reason.
    open_ = false;
    ssh_set_blocking(session_, 1);
    if (ssh_blocking_flush(session_, 2000) == SSH_OK) {
        const std::string packet = ssh_disconnect_packet(told, SshDisconnect::by_application);
        if (::send(exchange_socket_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
            (void)shutdown(exchange_socket_, SHUT_WR);
            const auto until = Clock::now() + std::chrono::seconds(2);
            char drain[4096];
            pollfd watch{exchange_socket_, POLLIN, 0};
            while (Clock::now() < until) {
                if (poll(&watch, 1, milliseconds_until(until)) > 0 &&
                    ::recv(exchange_socket_, drain, sizeof drain, MSG_DONTWAIT) <= 0)
                    break;
            }
        }
    }
    ssh_silent_disconnect(session_);
}

Status SshCaller::accept(const SshAccess &access, Clock::time_point deadline) {
    access_ = &access;
    if (Status started = start(); !started)
        return started;
    const int fd = exchange_socket_;

    const auto out_of_time = [&] { return Clock::now() >= deadline; };
    while (!exchanged_) {
        if (Status stepped = step_key_exchange(); !stepped)
            return stepped;
        if (exchanged_)
            break;
        if (out_of_time())
            return fail("no SSH login within the login time");
        if (access.carry_on && !access.carry_on())
            return fail("the system is stopping");
        pollfd watch{fd, POLLIN, 0};
        (void)poll(&watch, 1, milliseconds_until(deadline));
    }
    socket_ = fd;
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK)
        return fail("libssh could not wait for the caller");
    while (!(authenticated_ && shell_)) {
        if (ended_) {
            close(); // the refusal's words and the answer go out first
            return Status::failure("the login was refused");
        }
        if (!loss_.empty())
            return fail(loss_);
        if (out_of_time())
            return fail("no SSH login within the login time");
        if (access.carry_on && !access.carry_on())
            return fail("the system is stopping");
        acknowledge_at_once(socket_);
        pump(milliseconds_until(deadline));
    }
    // The session's bytes are now the telnet stream of the node's line.
    bridge_.emplace(terminal_type_, width_, height_);
    bridge_->typed(typed_before_shell_);
    typed_before_shell_.clear();
    last_heard_ = Clock::now();
    next_keepalive_ = last_heard_ + std::chrono::seconds(timers_.keepalive_seconds);
    return Status::success();
}

void SshCaller::pump(int milliseconds) {
    const int polled = ssh_event_dopoll(event_, milliseconds);
    if ((polled == SSH_ERROR || !ssh_is_connected(session_)) && loss_.empty())
        loss_ = describe_error(ssh_get_error(session_));
}

Status SshCaller::write(std::string_view bytes) {
    if (!open_ || !bridge_)
        return Status::success();
    bridge_->from_node(bytes);
    const std::string out = bridge_->take_for_caller();
    if (out.empty())
        return Status::success();
    ssh_set_blocking(session_, 1);
    std::size_t sent = 0;
    while (sent < out.size()) {
        const uint32_t piece = static_cast<uint32_t>(std::min<std::size_t>(out.size() - sent, 32768));
        const int written = ssh_channel_write(channel_, out.data() + sent, piece);
        if (written == SSH_ERROR) {
            ssh_set_blocking(session_, 0);
            return fail("the connection is gone (a write failed)");
        }
        if (written == 0) {
            ssh_set_blocking(session_, 0);
            return fail("the caller stopped taking output");
        }
        sent += static_cast<std::size_t>(written);
    }
    const int flushed = ssh_blocking_flush(session_, timers_.send_timeout_seconds * 1000);
    ssh_set_blocking(session_, 0);
    if (flushed == SSH_AGAIN)
        return fail("the caller stopped taking output");
    if (flushed != SSH_OK)
        return fail("the connection is gone (a write failed)");
    return Status::success();
}

Status SshCaller::read(std::string &bytes) {
    bytes.clear();
    if (!open_ || !bridge_)
        return Status::success();
    last_heard_ = Clock::now();
    if (!bridge_->has_for_node() && loss_.empty())
        pump(0);
    bytes = bridge_->take_for_node();
    if (bytes.empty() && !loss_.empty())
        return fail(loss_);
    return Status::success();
}

bool SshCaller::has_pending() const { return open_ && bridge_ && (bridge_->has_for_node() || !loss_.empty()); }

std::optional<CallerLink::Clock::time_point> SshCaller::wake_at() const {
    if (!open_ || !bridge_)
        return std::nullopt;
    return std::min(next_keepalive_, last_heard_ + std::chrono::seconds(timers_.silence_seconds));
}

Status SshCaller::tick(Clock::time_point now) {
    if (!open_ || !bridge_)
        return Status::success();
    if (now - last_heard_ >= std::chrono::seconds(timers_.silence_seconds))
        return fail("the caller's SSH client stopped answering: nothing heard for " +
                    std::to_string(timers_.silence_seconds) + " s");
    if (now >= next_keepalive_) {
        if (now - last_heard_ >= std::chrono::seconds(timers_.keepalive_seconds))
            (void)ssh_send_keepalive(session_);
        next_keepalive_ = now + std::chrono::seconds(timers_.keepalive_seconds);
    }
    return Status::success();
}

void SshCaller::end_now() {
    ssh_set_blocking(session_, 1);
    (void)ssh_blocking_flush(session_, 2000);
    ssh_disconnect(session_);
    ssh_set_blocking(session_, 0);
}

void SshCaller::close() {
    if (!open_)
        return;
    open_ = false;
    // The host hanging up waits a moment for its last words to go out; a connection already
    // lost is let go at once, so the modules hear of the loss without delay.
    const bool graceful = loss_.empty();
    ssh_set_blocking(session_, graceful ? 1 : 0);
    if (graceful) {
        if (channel_ != nullptr && ssh_channel_is_open(channel_)) {
            // How the call ended, then the end of the output, then the channel's close: the
            // order in which a client expects them to exit with that status.
            if (shell_)
                (void)ssh_channel_request_send_exit_status(channel_, exit_status_);
            ssh_channel_send_eof(channel_);
            ssh_channel_close(channel_);
        }
        (void)ssh_blocking_flush(session_, 2000);
    }
    ssh_disconnect(session_);
    socket_ = -1;
}

} // namespace pexhost
