// The real pexhost serve against Debian's OpenSSH client, as callers meet it: a refusal told
// in UTF-8 that ends the connection before any password is asked for, and a call's end
// given to the client as an exit-status before the channel's EOF and close, so ssh exits
// with it. The client's password comes from an askpass program that notes every time it
// is asked.
#include "tests/support/NodeFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace node_test {
namespace {

// OpenSSH's ssh as a caller, its standard input a pipe the test types into, its output and
// its messages read as they come.
class OpenSsh {
public:
    OpenSsh(const SystemCopy &system, int port, const std::string &user, const std::string &password,
            const std::vector<std::string> &options)
        : asked_(system.file("askpass.asked")) {
        const std::string askpass = system.file("askpass");
        unlink(asked_.c_str()); // a client before this one's prompts
        std::ofstream(askpass) << "#!/bin/sh\necho asked >> '" << asked_ << "'\nprintf '%s\\n' '" << password << "'\n";
        chmod(askpass.c_str(), 0700);
        std::vector<std::string> words{"ssh",
                                       "-o",
                                       "StrictHostKeyChecking=no",
                                       "-o",
                                       "UserKnownHostsFile=/dev/null",
                                       "-o",
                                       "PubkeyAuthentication=no",
                                       "-F",
                                       "/dev/null"};
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {"-p", std::to_string(port), "-l", user, "127.0.0.1"});
        int input[2], output[2], errors[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            setenv("SSH_ASKPASS", askpass.c_str(), 1);
            setenv("SSH_ASKPASS_REQUIRE", "force", 1);
            std::vector<char *> argv;
            for (std::string &word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp("ssh", argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        close(errors[1]);
        input_ = input[1];
        streams_[0] = output[0];
        streams_[1] = errors[0];
    }
    ~OpenSsh() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {input_, streams_[0], streams_[1]})
            if (fd >= 0)
                close(fd);
    }
    OpenSsh(const OpenSsh &) = delete;
    OpenSsh &operator=(const OpenSsh &) = delete;

    void send(const std::string &bytes) { ASSERT_EQ(write(input_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Reads until the screen has shown text since the last expect, or both streams closed.
    bool expect(const std::string &text, std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen_.find(text, seen_) == std::string::npos)
            if (!read_some(deadline))
                return false;
        seen_ = screen_.find(text, seen_) + text.size();
        return true;
    }
    // The exit status once ssh has closed its output and ended; -1 when it did not in time.
    int wait_exit(std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(deadline)) {
        }
        int status = 0;
        if (streams_[0] >= 0 || streams_[1] >= 0 || waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &messages() const { return messages_; }
    // How many times the client asked for a password.
    int password_prompts() const { return count_lines_containing(asked_, "asked"); }

private:
    // One read of whichever stream has something; false once both closed or time is up.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        pollfd watch[2] = {{streams_[0], POLLIN, 0}, {streams_[1], POLLIN, 0}};
        if (streams_[0] < 0 && streams_[1] < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(watch, 2, static_cast<int>(left.count())) <= 0)
            return false;
        for (int which = 0; which < 2; ++which) {
            if (watch[which].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(streams_[which], buffer, sizeof buffer);
            if (got <= 0) {
                close(streams_[which]);
                streams_[which] = -1;
            } else {
                (which == 0 ? screen_ : messages_).append(buffer, static_cast<std::size_t>(got));
            }
        }
        return true;
    }

    std::string asked_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int streams_[2] = {-1, -1};
    std::string screen_, messages_;
    std::size_t seen_ = 0;
};

class openssh : public NodeFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v ssh >/dev/null"), 0) << "OpenSSH's client is missing (scripts/install-deps)";
        add_caller();
    }
};

TEST_F(openssh, a_refusal_is_told_in_utf8_and_ends_the_call_before_a_password_is_asked) {
    // Zoë in TRASHCAN.CTL is code page 437 (0x89); the client is sent her name in UTF-8.
    std::ofstream(system.file("TRASHCAN.CTL"), std::ios::app) << "Zo\x89 Nieuw\n";
    Server server(system, {"--ssh-listen", "127.0.0.1:0"});
    struct Case {
        std::string name, told;
        std::vector<std::string> options;
    } cases[] = {
        {"Zo\xC3\xAB Nieuw", "Sorry, Zo\xC3\xAB Nieuw may not log in here.", {"-o", "BatchMode=yes"}},
        {"Zo\xC3\xAB Nieuw", "Sorry, Zo\xC3\xAB Nieuw may not log in here.", {}},
        {"Nobody Known", "Nobody Known is not known here; to register, log in as new.", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + (c.options.empty() ? "" : " " + c.options.back()));
        OpenSsh client(system, server.ssh_port(), c.name, "whatever1", c.options);
        EXPECT_EQ(client.wait_exit(), 255);
        EXPECT_NE(client.messages().find(c.told), std::string::npos) << client.messages();
        EXPECT_EQ(client.messages().find("Zo\x89"), std::string::npos) << client.messages();
        // Nothing more was offered: no method listed, no password asked for.
        EXPECT_EQ(client.messages().find("Permission denied"), std::string::npos) << client.messages();
        EXPECT_EQ(client.password_prompts(), 0);
    }
    EXPECT_EQ(log_lines("Zo\xC3\xAB Nieuw refused: the name is on the list of refused names"), 2) << log();
    EXPECT_EQ(log_lines("login failed from 127.0.0.1: unknown name Nobody Known"), 1) << log();
}

TEST_F(openssh, the_end_of_a_call_is_its_exit_status_then_eof_then_close) {
    Server server(system, {"--ssh-listen", "127.0.0.1:0"});
    struct Case {
        std::string name;
        std::function<void(OpenSsh &)> end;
        int status;
    } cases[] = {
        {"logoff",
         [](OpenSsh &client) {
             client.send("g");
             ASSERT_TRUE(client.expect("Leave Harbour Light?"));
             client.send("y");
         },
         0},
        {"the sysop hangs up",
         [&](OpenSsh &) {
             int status = 0;
             run_pexhost({"console", "--sysdir", system.path(), "1"}, "\x1bh", status); // Alt-H
             EXPECT_EQ(status, 0);
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The call before has ended, so that this one is on node 1, where the console looks.
        std::string nodes;
        ASSERT_TRUE(wait_until([&] {
            int status = 0;
            nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
            return nodes.find("   1  free") != std::string::npos &&
                   nodes.find("calls logging in: 0 ") != std::string::npos;
        })) << nodes;
        OpenSsh client(system, server.ssh_port(), caller_name, caller_password, {"-tt", "-vv"});
        ASSERT_TRUE(client.expect("Your choice: ", std::chrono::seconds(20))) << client.messages();
        c.end(client);
        EXPECT_EQ(client.wait_exit(), c.status) << client.messages();
        EXPECT_EQ(client.password_prompts(), 1);
        const std::string &said = client.messages();
        const std::size_t status = said.find("rtype exit-status reply 0");
        const std::size_t eof = said.find("channel 0: rcvd eof");
        const std::size_t closed = said.find("channel 0: rcvd close");
        EXPECT_NE(status, std::string::npos) << said;
        EXPECT_TRUE(status < eof && eof < closed && closed != std::string::npos) << said;
    }
}

} // namespace
} // namespace node_test
