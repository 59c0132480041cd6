// What the node's tests stand on: a scratch copy of the demo system directory, the real
// pexhost serve running on it on a free port of 127.0.0.1, and a caller that speaks
// telnet (or, when asked, nothing but bytes) over a real socket. Every wait has a
// deadline; nothing sleeps a fixed time.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/jam/Messages.h"
#include "tests/support/ScreenWait.h"
#include "tests/support/TemporaryDirectory.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace node_test {

using namespace std::chrono_literals;

// Polls the condition every few milliseconds until it holds or the time is up.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit = patience);

std::string read_text(const std::string &path);
int count_lines_containing(const std::string &path, const std::string &text);

// A network namespace of the test's own, loopback up, with an nft table "silent" whose input
// chain "in" the test fills with rules that drop a caller's packets; nothing outside the
// namespace is touched, and the table goes with this. Needs root: skip_reason() says why it
// could not be made (the test then skips), empty when it was.
class SilentNetwork {
public:
    SilentNetwork();
    ~SilentNetwork();
    SilentNetwork(const SilentNetwork &) = delete;
    SilentNetwork &operator=(const SilentNetwork &) = delete;
    const std::string &skip_reason() const { return skip_reason_; }

private:
    std::string skip_reason_;
};

class SystemCopy {
public:
    SystemCopy(); // demo/sysdir copied into a fresh temporary directory, msgbase/ made
    const std::string &path() const { return path_; } // ends in '/'
    std::string file(const std::string &name) const { return path_ + name; }
    // Replaces "Key = old value" in one of the INI files of the copy.
    void set_ini_value(const std::string &file_name, const std::string &key, const std::string &value);
    // A user with a password, written with the user base directly.
    void add_user(const std::string &name, const std::string &password, int level = 50, int expiry_level = 5,
                  const std::string &language = "English");

private:
    test_support::TemporaryDirectory directory_; // removed with the copy
    std::string path_;
};

// What the system directory holds now, as the tests look at it after a call: the level of
// the user of that name (-1 when there is none) and every message of the sysop area's base
// (none while the first post has not made it).
int stored_level(const SystemCopy &system, const std::string &name);
std::vector<pexhost::StoredMessage> stored_messages(const SystemCopy &system);

class Server {
public:
    // Starts build/pexhost serve on the system directory with the extra arguments and waits
    // for it to say where it listens.
    explicit Server(const SystemCopy &system, std::vector<std::string> arguments = {});
    ~Server(); // SIGTERM, then waits for the clean stop
    int port() const { return port_; }
    int ssh_port() const { return ssh_port_; } // with --ssh-listen 127.0.0.1:0 among the arguments
    pid_t pid() const { return pid_; }
    bool started() const { return port_ > 0; }
    const std::string &output() const { return output_; }
    // Sends SIGTERM and returns the exit status (or -1 when it did not stop in time).
    int stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int ssh_port_ = 0;
    std::string output_;
};

class Caller {
public:
    // negotiate: answer the node's telnet proposals as a real client would (WILL NAWS with
    // 80x25, WILL TTYPE with "ANSI"); false: a raw socket that sends and reads bytes only.
    // source: the loopback address the call comes from (127.0.0.2 ... as other callers), or an
    // IPv6 address of the test's own namespace, which then calls the listener at ::1;
    // columns: the window's width the caller reports by NAWS (1 to 254; set_window sets
    // both sizes).
    explicit Caller(int port, bool negotiate = true, const std::string &source = "127.0.0.1", int columns = 80);
    bool connected() const { return fd_.is_open(); }
    int local_port() const; // the port the call comes from
    // The window size the caller reports (NAWS) when the node asks; columns x 25 unless
    // set, and set before the first expect.
    void set_window(int width, int height) {
        width_ = width;
        height_ = height;
    }

    void send(const std::string &bytes);
    // Reads until text has arrived since the last expect (telnet commands removed), the
    // connection closed or the time is up.
    bool expect(const std::string &text, std::chrono::milliseconds limit = patience);
    // Reads until the node closes the connection.
    bool wait_closed(std::chrono::milliseconds limit = patience);
    void close_now(); // the caller's side closes: the loss of carrier
    // All data seen so far, and the raw telnet commands the node sent.
    const std::string &screen() const { return screen_; }
    const std::string &commands() const { return commands_; }
    // Logs in with name and password and waits for the first menu; with a mail notice
    // ("You have 1 new message"), waits for that first and presses a key past it.
    bool log_in(const std::string &name, const std::string &password, const std::string &mail_notice = "");

private:
    bool read_some(std::chrono::milliseconds limit);
    void take(const std::string &bytes);

    pexhost::FileDescriptor fd_;
    bool negotiate_;
    bool closed_ = false;
    std::string screen_, commands_, pending_;
    std::size_t seen_ = 0;
    int width_ = 80, height_ = 25;
};

// What fail2ban-regex finds in the log with the filter in contrib/fail2ban: one address
// per match.
std::vector<std::string> fail2ban_matches(const std::string &log_path);

// The program and the module as built.
std::string pexhost_program();

// Runs pexhost with the arguments and the given standard input; returns its standard
// output (and the exit status through status).
std::string run_pexhost(const std::vector<std::string> &arguments, const std::string &input, int &status);

} // namespace node_test
