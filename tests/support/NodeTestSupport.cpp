// The node tests' system directory copy, server process and telnet caller.
#include "tests/support/NodeTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScreenWait.h"

#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace node_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The condition is called repeatedly, so it must bear being run again. It is tested before the
// clock, and once more when the time is up, so a condition that came true just before the deadline
// still counts.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A file that cannot be opened reads as empty text, so callers that poll for a file or a log line
// need no separate test for its existence.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each step runs only if the ones before it succeeded, and the first failure leaves its reason.
// The order matters: the commands run by std::system inherit the new namespace, so unshare must
// come first, and loopback in a new namespace starts out down.
SilentNetwork::SilentNetwork() {
    if (geteuid() != 0)
        skip_reason_ = "a network namespace and a firewall rule need root";
    else if (unshare(CLONE_NEWNET) != 0)
        skip_reason_ = std::string("no network namespace here: ") + std::strerror(errno);
    else if (std::system("ip link set lo up") != 0)
        skip_reason_ = "cannot bring up loopback in the namespace";
    else if (std::system("nft add table inet silent && nft add chain inet silent in "
                         "'{ type filter hook input priority 0; }'") != 0)
        skip_reason_ = "nft cannot make a table here";
}

SilentNetwork::~SilentNetwork() {
    // The namespace stays the process's: the table goes with the test.
    if (skip_reason_.empty())
        (void)std::system("nft delete table inet silent");
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. A missing file gives 0.
int count_lines_containing(const std::string &path, const std::string &text) {
    std::istringstream in(read_text(path));
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

// What fail2ban-regex finds in the log with the shipped filter: one address per match.
std::vector<std::string> fail2ban_matches(const std::string &log_path) {
    // The 2>&1 puts the program's error output into the same pipe, so a complaint from it shows up
    // as an entry among the addresses.
    const std::string command = "fail2ban-regex -o ip '" + log_path + "' '" + QUENLOW_SOURCE_DIR +
                                "/contrib/fail2ban/filter.d/pexhost.conf' 2>&1";
    std::vector<std::string> addresses;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return addresses;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        addresses.push_back(text);
    }
    pclose(pipe);
    return addresses;
}

std::string pexhost_program() { return std::string(QUENLOW_BINARY_DIR) + "/pexhost"; }

SystemCopy::SystemCopy() : directory_("pexhost-node-test"), path_(directory_.path() + "/") {
    fs::copy(std::string(QUENLOW_SOURCE_DIR) + "/demo/sysdir", path_, fs::copy_options::recursive);
    fs::create_directories(path_ + "msgbase");
    // The demo's fixed SSH port would be one for every test at once: a test that wants SSH
    // gives --ssh-listen 127.0.0.1:0.
    set_ini_value("pexhost.ini", "Listen", "");
}

void SystemCopy::set_ini_value(const std::string &file_name, const std::string &key, const std::string &value) {
    std::istringstream in(read_text(file(file_name)));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        // Only a line that starts with the key, one space and the equals sign is replaced, and
        // each such line is. A key the file does not have is not added, and the file is then
        // written back with its lines as they were.
        if (line.rfind(key + " =", 0) == 0)
            line = key + " = " + value;
        out += line + "\n";
    }
    std::ofstream(file(file_name), std::ios::binary | std::ios::trunc) << out;
}

void SystemCopy::add_user(const std::string &name, const std::string &password, int level, int expiry_level,
                          const std::string &language) {
    std::unique_ptr<pexhost::UserStore> store;
    if (!pexhost::UserStore::open(file("users.db"), store))
        throw std::runtime_error("cannot open the user base");
    pexhost::UserFields user;
    user.name = name;
    user.language = language;
    user.level = static_cast<uint16_t>(level);
    user.expiry_level = static_cast<uint16_t>(expiry_level);
    // The password is set only once the user has been added. A failure of either throws, so a test
    // does not go on without its user.
    if (!store->add(user) || !store->set_password(name, password))
        throw std::runtime_error("cannot add " + name);
}

Server::Server(const SystemCopy &system, std::vector<std::string> arguments) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    // Port 0 lets the system pick a free port, so servers of several tests can run at once. The
    // real port is read from the server's output below.
    std::vector<std::string> words{pexhost_program(), "serve", "--sysdir", system.path(), "--listen", "127.0.0.1:0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
        // The copy that dup2 makes does not carry the close-on-exec flag, so standard output
        // survives execv while both original pipe ends are closed by it.
        dup2(out[1], STDOUT_FILENO);
        std::vector<char *> argv;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves the child without running the exit handlers
        // and stream flushes it copied from the test process.
        _exit(127);
    }
    // The parent must give up its write end: otherwise read would never report the end of the
    // output if the server died early, and the loop would run to the deadline.
    close(out[1]);
    // A loaded machine may take seconds to start a program and open its base.
    const auto deadline = Clock::now() + 2 * patience;
    // With SSH, two more lines follow: where SSH listens and the host key's fingerprint.
    const bool ssh = std::find(arguments.begin(), arguments.end(), "--ssh-listen") != arguments.end();
    const auto lines_wanted = static_cast<std::ptrdiff_t>(ssh ? 3 : 1);
    while (Clock::now() < deadline && std::count(output_.begin(), output_.end(), '\n') < lines_wanted) {
        pollfd fd{out[0], POLLIN, 0};
        // The short poll lets the loop look at the deadline again even when the server prints
        // nothing.
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // "listening on ADDR:PORT with N nodes", ADDR 127.0.0.1 or, given --listen, another.
    if (const std::size_t at = output_.find("listening on "); at != std::string::npos)
        if (const std::size_t with = output_.find(" with ", at); with != std::string::npos)
            if (const std::size_t colon = output_.rfind(':', with); colon != std::string::npos && colon > at)
                port_ = std::atoi(output_.c_str() + colon + 1);
    // The searched text is 17 characters long, so atoi starts at the first digit of the port.
    if (const std::size_t at = output_.find("SSH on 127.0.0.1:"); at != std::string::npos)
        ssh_port_ = std::atoi(output_.c_str() + at + 17);
}

// Asks the server to end and returns its exit status, or -1 if it was not running, had to be
// killed or was ended by a signal. The child is reaped and pid_ cleared, so the destructor's call
// after an explicit stop does nothing.
int Server::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running. Any other result, an error
    // included, ends the wait, and done is then compared with pid_.
    wait_until([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, 30s);
    if (done != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Server::~Server() { stop(); }

int stored_level(const SystemCopy &system, const std::string &name) {
    std::unique_ptr<pexhost::UserStore> store;
    std::optional<pexhost::UserFields> user;
    // A failed lookup and a name that is not in the base are separate conditions here, and both
    // give -1.
    if (!pexhost::UserStore::open(system.file("users.db"), store) || !store->find(name, user) || !user)
        return -1;
    return user->level;
}

std::vector<pexhost::StoredMessage> stored_messages(const SystemCopy &system) {
    std::vector<pexhost::StoredMessage> found;
    // Polled before the first post creates the base: a base not there yet is no messages.
    (void)pexhost::BaseReader(system.file("msgbase/sysop")).read_all(found);
    return found;
}

// A colon in source selects IPv6. Binding to source before connecting makes the server see the
// call come from that address, with a port the system picks. If any step fails fd_ is reset, after
// which send does nothing and read_some returns false.
Caller::Caller(int port, bool negotiate, const std::string &source, int columns)
    : fd_(socket(source.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      negotiate_(negotiate), width_(columns) {
    if (source.find(':') != std::string::npos) {
        // An IPv6 caller (in a test's own namespace) calls the listener at ::1.
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        to.sin6_addr = in6addr_loopback;
        if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
            bind(fd_.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd_.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            fd_.reset();
        return;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd_.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        fd_.reset();
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fd_.reset();
}

int Caller::local_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (!fd_.is_open() || getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void Caller::close_now() { fd_.reset(); }

void Caller::send(const std::string &bytes) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
    // SIGPIPE that would end the test process.
    if (fd_.is_open())
        ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Splits the incoming bytes into screen text and telnet commands, and answers the commands. A
// command may be cut anywhere between two reads, so each break below leaves the incomplete rest in
// pending_ for the next call: FF FD alone waits until its option byte arrives. Without negotiate_,
// the raw bytes go to the screen and nothing is answered.
void Caller::take(const std::string &bytes) {
    if (!negotiate_) {
        screen_ += bytes;
        return;
    }
    pending_ += bytes;
    std::size_t i = 0;
    std::string reply;
    while (i < pending_.size()) {
        const auto c = static_cast<unsigned char>(pending_[i]);
        if (c != 0xFF) {
            screen_ += pending_[i++];
            continue;
        }
        if (i + 1 >= pending_.size())
            break;
        const auto verb = static_cast<unsigned char>(pending_[i + 1]);
        // A doubled FF is telnet's escape for one data byte FF, so a single one goes to the
        // screen.
        if (verb == 0xFF) {
            screen_ += '\xFF';
            i += 2;
            continue;
        }
        if (verb >= 0xFB && verb <= 0xFE) {
            if (i + 2 >= pending_.size())
                break;
            const char option = pending_[i + 2];
            commands_ += pending_.substr(i, 3);
            // DO is answered with WILL and WILL with DO, whatever the option. WONT and DONT are
            // only noted in commands_. For a window of 80x25 the size that follows is FF FA 1F 00
            // 50 00 19 FF F0.
            if (verb == 0xFD) { // DO x: we will
                reply += std::string{'\xFF', '\xFB', option};
                if (option == 31) // NAWS: the window, 80x25 unless set (sizes below 255)
                    reply += std::string{
                        '\xFF', '\xFA', '\x1F', '\0', static_cast<char>(width_), '\0', static_cast<char>(height_),
                        '\xFF', '\xF0'};
            } else if (verb == 0xFB) { // WILL x: please do
                reply += std::string{'\xFF', '\xFD', option};
            }
            i += 3;
            continue;
        }
        if (verb == 0xFA) {
            const std::size_t end = pending_.find("\xFF\xF0", i);
            if (end == std::string::npos)
                break;
            commands_ += pending_.substr(i, end + 2 - i);
            // This is the server's request to send the terminal type. The first part of the answer
            // is built with an explicit length of 4, since its last byte is zero and would
            // otherwise be dropped as the string's end.
            if (pending_.compare(i, 4, "\xFF\xFA\x18\x01") == 0)
                reply += std::string("\xFF\xFA\x18\x00", 4) + "ANSI" + "\xFF\xF0";
            i = end + 2;
            continue;
        }
        commands_ += pending_.substr(i, 2);
        i += 2;
    }
    // Only what has been handled is removed, and the replies go out together in the order of the
    // commands.
    pending_.erase(0, i);
    send(reply);
}

// True means the call is still up, not that bytes came: a timeout returns true as well. False
// means the connection was never open, has ended or failed.
bool Caller::read_some(std::chrono::milliseconds limit) {
    if (!fd_.is_open() || closed_)
        return false;
    pollfd fd{fd_.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) <= 0)
        return true;
    char buffer[8192];
    const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    take(std::string(buffer, static_cast<std::size_t>(n)));
    return true;
}

bool Caller::expect(const std::string &text, std::chrono::milliseconds limit) {
    return wait_for_text(screen_, seen_, text, limit, [this](std::chrono::milliseconds part) { return read_some(part); });
}

bool Caller::wait_closed(std::chrono::milliseconds limit) {
    return wait_for_close(closed_, limit, [this](std::chrono::milliseconds part) { return read_some(part); });
}

// Each answer is sent only after its prompt has appeared. The first prompt that does not come ends
// the log-in with false and leaves the call at that point. A mail_notice that is not empty adds a
// pause that takes one key before the menu.
bool Caller::log_in(const std::string &name, const std::string &password, const std::string &mail_notice) {
    if (!expect("Your name: "))
        return false;
    send(name + "\r\n");
    if (!expect("Password: "))
        return false;
    send(password + "\r\n");
    if (!mail_notice.empty()) {
        if (!expect(mail_notice + ". Press a key to go on.", 20s))
            return false;
        send(" ");
    }
    return expect("Your choice: ", 20s);
}

// Only standard output is returned, so a caller that parses the result does not find error
// messages mixed into it.
std::string run_pexhost(const std::vector<std::string> &arguments, const std::string &input, int &status) {
    const test_support::ProgramRun run = test_support::run_program(pexhost_program(), arguments, input);
    // What it says on its standard error stays in the test's output, as a sysop would see it.
    std::cerr << run.err;
    status = run.status;
    return run.out;
}

} // namespace node_test
