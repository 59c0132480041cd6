// The test's SSH caller with libssh's client functions; every wait has a deadline.
#include "tests/support/SshClient.h"
#include "tests/support/ScreenWait.h"

#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace node_test {

using Clock = std::chrono::steady_clock;

// Drives one SSH call from connection through login to an interactive shell, gathering what the
// host sends into a screen the tests search. The constructor connects, one of the authentication
// methods logs in, and open_shell creates the channel that sending and reading need. The waits
// pull data in through read_some, which alone fills screen_ and notices that the line has closed.
// A failed step shows as false or an empty result, and connected_ guards the steps that need a
// live session.
SshClient::SshClient(int port, const std::string &source) {
    session_ = ssh_new();
    if (session_ == nullptr)
        return;
    unsigned int port_number = static_cast<unsigned int>(port);
    // Each step of the protocol (a password check under load included) may take seconds.
    long timeout = 60;
    int no = 0;
    ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port_number);
    ssh_options_set(session_, SSH_OPTIONS_BINDADDR, source.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    // Without this libssh would apply the machine's own ssh configuration files, and the outcome
    // could differ between machines.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    int yes = 1; // as OpenSSH does for an interactive session
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
    // On failure the object stays usable: later logins and open_shell just return false.
    connected_ = ssh_connect(session_) == SSH_OK;
}

SshClient::~SshClient() {
    // The channel belongs to the session, so it is released first.
    if (channel_ != nullptr)
        ssh_channel_free(channel_);
    if (session_ != nullptr) {
        if (connected_)
            ssh_disconnect(session_);
        ssh_free(session_);
    }
}

int SshClient::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // 0 stands for no port, when the call is not connected or the socket cannot be asked.
    if (!connected_ || getsockname(ssh_get_fd(session_), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

std::string SshClient::host_key_fingerprint() const {
    ssh_key key = nullptr;
    if (!connected_ || ssh_get_server_publickey(session_, &key) != SSH_OK)
        return {};
    unsigned char *hash = nullptr;
    size_t length = 0;
    std::string text;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
        char *shown = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        text = shown;
        ssh_string_free_char(shown);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return text;
}

bool SshClient::password(const std::string &user, const std::string &password) {
    if (!connected_)
        return false;
    // The null user name in the next call makes libssh take the name from this option, so it must
    // be set first.
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    // Only full success counts; a denial, a partial success that asks for another method, and an
    // error all give false.
    return ssh_userauth_password(session_, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
}

bool SshClient::none(const std::string &user) {
    if (!connected_)
        return false;
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    return ssh_userauth_none(session_, nullptr) == SSH_AUTH_SUCCESS;
}

bool SshClient::key(const std::string &user, const std::string &private_key_file) {
    if (!connected_)
        return false;
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(private_key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
        return false;
    ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
    const int answer = ssh_userauth_publickey(session_, nullptr, key);
    ssh_key_free(key);
    return answer == SSH_AUTH_SUCCESS;
}

// An SSH server sends this banner during authentication, so it is empty until a login has been
// tried.
std::string SshClient::banner() const {
    char *text = ssh_get_issue_banner(session_);
    if (text == nullptr)
        return {};
    std::string banner = text;
    ssh_string_free_char(text);
    return banner;
}

bool SshClient::still_connected() const {
    if (!connected_ || ssh_is_connected(session_) == 0)
        return false;
    // Before the login, a "none" try (which counts for nothing) answers or finds the
    // connection gone.
    if (channel_ == nullptr)
        return ssh_userauth_none(session_, nullptr) != SSH_AUTH_ERROR && ssh_is_connected(session_) != 0;
    return true;
}

bool SshClient::open_shell(const std::string &terminal, int width, int height) {
    if (!connected_)
        return false;
    channel_ = ssh_channel_new(session_);
    // The order matters: the session must be open before the terminal is requested, and the
    // terminal before the shell. The first failure stops the chain, and the destructor still frees
    // the channel.
    return channel_ != nullptr && ssh_channel_open_session(channel_) == SSH_OK &&
           ssh_channel_request_pty_size(channel_, terminal.c_str(), width, height) == SSH_OK &&
           ssh_channel_request_shell(channel_) == SSH_OK;
}

void SshClient::send(const std::string &bytes) {
    if (channel_ != nullptr && !closed_)
        ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool SshClient::read_some(std::chrono::milliseconds limit) {
    if (channel_ == nullptr || closed_)
        return false;
    char buffer[4096];
    const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, static_cast<int>(limit.count()));
    // Data is taken before the end of the line is checked, so the host's last words reach screen_
    // even when it hangs up right after them.
    if (n > 0) {
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == SSH_ERROR || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(session_)) {
        closed_ = true;
        return false;
    }
    // A timeout with nothing read is still true, meaning the line is open; the wait loops then go
    // on until their own deadline.
    return true;
}

bool SshClient::expect(const std::string &text, std::chrono::milliseconds limit) {
    // Text already matched is not matched again: with seen_ at 0 and "Name: " at the start of the
    // screen, seen_ becomes 6 and the next search begins there.
    return wait_for_text(screen_, seen_, text, limit, [this](std::chrono::milliseconds part) { return read_some(part); });
}

// A zero limit takes what is already there without waiting.
void SshClient::keep_up() { (void)read_some(std::chrono::milliseconds(0)); }

bool SshClient::wait_closed(std::chrono::milliseconds limit) {
    // closed_ goes in by reference, so the loop's result reflects what read_some sets during the
    // wait.
    return wait_for_close(closed_, limit, [this](std::chrono::milliseconds part) { return read_some(part); });
}

void SshClient::window_change(int width, int height) {
    if (channel_ != nullptr)
        ssh_channel_change_pty_size(channel_, width, height);
}

void SshClient::close_channel() {
    if (channel_ == nullptr)
        return;
    // Ends only the channel, in the protocol's own order; the session stays connected.
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
}

void SshClient::close_now() {
    if (!connected_)
        return;
    const int fd = ssh_get_fd(session_);
    // Cuts the TCP connection without any SSH goodbye. The descriptor is shut down, not closed,
    // because the session still owns it until ssh_free.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    // Keeps the destructor from sending a disconnect over the dead socket.
    connected_ = false;
    closed_ = true;
}

bool ssh_log_in(SshClient &client, const std::string &name, const std::string &password, const std::string &mail_notice) {
    if (!client.password(name, password) || !client.open_shell())
        return false;
    if (!mail_notice.empty()) {
        // The key is sent only after the full prompt has shown; an empty mail_notice skips this
        // step, and an unexpected notice would leave the menu wait to time out.
        if (!client.expect(mail_notice + ". Press a key to go on."))
            return false;
        client.send(" ");
    }
    return client.expect("Your choice: ");
}

} // namespace node_test
