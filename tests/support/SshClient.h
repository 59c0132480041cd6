// An SSH caller for the tests, on libssh's client side: it connects from a loopback address,
// logs in by password, by key or as the registration name, asks for a PTY and a shell, and
// then reads the screen and types as the telnet test caller does. It can also change the
// window size, close the channel, or drop the connection without a word.
#pragma once

#include "tests/support/ScreenWait.h"

#include <chrono>
#include <string>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace node_test {

class SshClient {
public:
    SshClient(int port, const std::string &source = "127.0.0.1");
    ~SshClient();
    SshClient(const SshClient &) = delete;
    SshClient &operator=(const SshClient &) = delete;

    bool connected() const { return connected_; }
    int local_port() const; // the port the call comes from
    // "SHA256:..." of the host key the server showed.
    std::string host_key_fingerprint() const;

    // True when the server let the caller in; banner() then holds what it told before.
    bool password(const std::string &user, const std::string &password);
    bool none(const std::string &user);
    bool key(const std::string &user, const std::string &private_key_file);
    std::string banner() const;
    // Whether the connection is still up (a refusal ends it); before a login, it asks the
    // server with the "none" method, which no name but the registration one passes.
    bool still_connected() const;

    bool open_shell(const std::string &terminal = "xterm", int width = 80, int height = 25);
    void send(const std::string &bytes);
    bool expect(const std::string &text, std::chrono::milliseconds limit = node_test::patience);
    bool wait_closed(std::chrono::milliseconds limit = node_test::patience);
    // Takes what has come without waiting for more. The server counts a client that answers
    // none of its keepalives for a while as a lost carrier, and this client answers only
    // while it reads: a test that attends to other callers keeps this one heard with it.
    void keep_up();
    void window_change(int width, int height);
    void close_channel(); // EOF and CLOSE on the channel, the connection left up
    void close_now();     // the socket closed under the session: no SSH goodbye
    const std::string &screen() const { return screen_; }

private:
    bool read_some(std::chrono::milliseconds limit);

    ssh_session_struct *session_ = nullptr;
    ssh_channel_struct *channel_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    std::string screen_;
    std::size_t seen_ = 0;
};

// The caller's name and password logged in over SSH, and the first menu shown; with a
// mail_notice ("You have 2 new messages"), that notice answered with a key on the way.
bool ssh_log_in(SshClient &client, const std::string &name, const std::string &password,
                const std::string &mail_notice = "");

} // namespace node_test
