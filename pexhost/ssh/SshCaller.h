// An SSH caller on a node: the key exchange with the system's host keys, the
// authentication (each try answered by the node's login), the one session channel with its
// PTY and shell, and then the channel as the node's caller link, speaking telnet to the
// node's line through a TelnetBridge. Keepalives go out while the caller is quiet, and a
// caller whose client stopped answering is a loss of carrier.
#pragma once

#include "pexhost/line/CallerLink.h"
#include "pexhost/ssh/HostKeys.h"
#include "pexhost/ssh/SshAlgorithms.h"
#include "pexhost/ssh/TelnetBridge.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ssh_session_struct;
struct ssh_event_struct;
struct ssh_channel_struct;
struct ssh_bind_struct;

namespace pexhost {

// The node's answer to one authentication try. told: host text (CP437, LF lines) for the
// caller, sent as an SSH banner (in UTF-8, CRLF lines) before the answer. End sends the
// banner and closes the connection at once, offering no other way to log in.
struct SshAnswer {
    enum class Kind { Accept, Deny, End } kind = Kind::Deny;
    std::string told;
};

// What the node decides during the authentication. Empty functions refuse their method.
struct SshAccess {
    std::function<SshAnswer(const std::string &user, std::string_view password)> password;
    // A public key offered (type such as "ssh-ed25519", and its base64); signed says the
    // client proved it holds the private key, else it only asks whether the key would do.
    std::function<SshAnswer(const std::string &user, const std::string &type, const std::string &base64, bool signed_try)>
        public_key;
    // The "none" method: only for the registration name.
    std::function<SshAnswer(const std::string &user)> none;
    // Asked between waits: false ends the login (the system is stopping).
    std::function<bool()> carry_on;
};

// A caller who types nothing is still heard: each keepalive is answered. Nothing heard for
// silence_seconds is a caller whose client or network has gone, noticed within 20 s as
// over telnet (the socket's own carrier watch ends a connection that stops acknowledging
// even sooner or later, whichever comes first).
struct SshTimers {
    int keepalive_seconds = 4;     // a keepalive after this much quiet
    int silence_seconds = 18;      // nothing heard for this long: the carrier is lost
    int send_timeout_seconds = 30; // a caller who stops taking output blocks no longer
};

class SshCaller : public CallerLink {
public:
    // Takes the connected socket, which it closes. The client chooses among algorithms
    // (choose_ssh_algorithms checked them).
    SshCaller(int socket, const std::vector<HostKey> &keys, SshTimers timers, const SshAlgorithms &algorithms);
    ~SshCaller() override;
    SshCaller(const SshCaller &) = delete;
    SshCaller &operator=(const SshCaller &) = delete;

    // Begins the key exchange at once: the identification and the algorithms go out, and
    // what the client has sent so far is taken, so that the client's own work overlaps the
    // node's before its login. Nothing the client asks of the login is answered before
    // accept. A failure says why the call cannot go on. Virtual, as accept.
    virtual Status start();
    // Key exchange (started here unless start did), authentication, the channel, its PTY
    // and the shell, all by deadline. A failure says why the call ended there (a refusal
    // included: its words were told). Virtual, so that the node reaches it in the SSH
    // side's shared object (SshSide.h).
    virtual Status accept(const SshAccess &access, Clock::time_point deadline);
    // Ends a started call before its login, with told (host text) as the SSH disconnect's
    // description, which the client shows.
    virtual void turn_away(std::string_view told);
    const std::string &user() const { return user_; }
    const std::string &terminal_type() const { return terminal_type_; }
    // The exit-status the shell's channel gets when the host closes it: 0 for a logoff;
    // until said otherwise, host_hang_up_status (the host ended the call).
    static constexpr int logoff_status = 0;
    static constexpr int host_hang_up_status = 1;
    void set_exit_status(int status) { exit_status_ = status; }

    // CallerLink.
    int descriptor() const override { return socket_; }
    bool open() const override { return open_; }
    Status write(std::string_view bytes) override;
    Status read(std::string &bytes) override;
    void close() override;
    bool has_pending() const override;
    std::optional<Clock::time_point> wake_at() const override;
    Status tick(Clock::time_point now) override;

private:
    struct Callbacks;
    friend struct Callbacks;
    Status fail(std::string reason);
    // start's work: the session on the socket, and the first turn of the key exchange.
    Status begin_key_exchange();
    // One turn of the key exchange with what the socket holds, never waiting.
    Status step_key_exchange();
    void send_banner(const std::string &told);
    // The refusal's last words out, then the SSH disconnect and the socket's close.
    void end_now();
    // Packets waiting on the socket, processed within milliseconds (0: only what is there).
    void pump(int milliseconds);

    int socket_ = -1;
    SshTimers timers_;
    ssh_bind_struct *bind_ = nullptr;
    ssh_session_struct *session_ = nullptr;
    ssh_event_struct *event_ = nullptr;
    ssh_channel_struct *channel_ = nullptr;
    std::unique_ptr<Callbacks> callbacks_;
    const SshAccess *access_ = nullptr;
    bool open_ = false;
    bool started_ = false;      // start ran (once, from the node or from accept)
    std::string start_failure_; // why it could not start, for accept to answer
    bool exchanged_ = false;    // the key exchange is done
    int exchange_socket_ = -1;  // the session's socket, from the start on
    bool authenticated_ = false;
    bool shell_ = false;
    bool ended_ = false; // an answer ended the call
    int exit_status_ = host_hang_up_status;
    std::string user_;
    std::string terminal_type_;
    int width_ = 0, height_ = 0;
    std::string typed_before_shell_;
    std::optional<TelnetBridge> bridge_;
    std::string loss_;     // the channel or the connection ended, for this reason
    std::string unusable_; // the bind could not be set up, for this reason
    Clock::time_point last_heard_;
    Clock::time_point next_keepalive_;
};

} // namespace pexhost
