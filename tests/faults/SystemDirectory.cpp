// Running pexhost for the fault tests: fork and exec with pipes read while the child runs,
// the file-size limit set in the child only, and many sessions released at one moment.
#include "tests/faults/SystemDirectory.h"

#include "pexhost/users/UserStore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace faults {
namespace {

// Runs the built pexhost as a child process for the tests and builds throwaway system directories
// for it to work on. A run passes through start, which forks and hands back the pipe ends, and
// finish, which feeds input, drains both outputs and reaps, so a started child must reach finish
// once. The killed and simultaneous runs write and close the input themselves between those two
// steps. A SystemDirectory owns its tree on disk, and its sessions run against that root.
const std::string pexhost_program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";

// A pid of -1 means nothing was started, and a descriptor of -1 means that end is closed. The
// descriptors are the test's own ends of the pipes.
struct Child {
    pid_t pid = -1;
    int input = -1, output = -1, errors = -1;
};

Child start(const std::vector<std::string> &args, std::optional<uint64_t> file_size_limit) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of children started later. In drop_sessions_at_once a
    // later child would otherwise hold an earlier one's input open, and that session would never
    // see its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    // A child may exit before it has read its input; the write then fails with EPIPE instead of
    // killing the test program.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char *> argv{const_cast<char *>(pexhost_program.c_str())};
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (file_size_limit) {
            std::signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
            // With the signal ignored, a write past the limit fails with EFBIG and the child lives
            // on.
            const rlimit limit{*file_size_limit, *file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execv(pexhost_program.c_str(), argv.data());
        _exit(127);
    }
    // The test must give up the child's ends: while it held a write end of an output pipe, finish
    // would never read end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

// Feeds input, collects both outputs until they close, then reaps the child.
ProgramRun finish(Child child, const std::string &input) {
    ProgramRun run;
    if (child.pid < 0) {
        run.err = "cannot start " + pexhost_program;
        return run;
    }
    std::size_t written = 0;
    if (input.empty() && child.input >= 0) {
        close(child.input);
        child.input = -1;
    }
    pollfd fds[3] = {{child.output, POLLIN, 0}, {child.errors, POLLIN, 0}, {child.input, POLLOUT, 0}};
    int open_outputs = 2;
    while (open_outputs > 0) {
        // poll passes over a negative descriptor and clears its revents, so a closed pipe drops
        // out of the round.
        fds[2].fd = child.input;
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read too; only a
            // read of zero or an error closes the output.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_outputs;
                } else {
                    (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        if (child.input >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = write(child.input, input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            if (put <= 0 || written == input.size()) {
                close(child.input);
                child.input = -1;
            }
        }
    }
    if (child.input >= 0)
        close(child.input);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

} // namespace

ProgramRun run_pexhost(const std::vector<std::string> &args, const std::string &input,
                std::optional<uint64_t> file_size_limit) {
    return finish(start(args, file_size_limit), input);
}

ProgramRun run_pexhost_killed(const std::vector<std::string> &args, const std::string &input,
                       std::chrono::microseconds delay) {
    Child child = start(args, std::nullopt);
    if (child.pid >= 0) {
        if (write(child.input, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            kill(child.pid, SIGKILL);
        close(child.input);
        child.input = -1;
        usleep(static_cast<useconds_t>(delay.count()));
        // A child that has already ended stays a zombie until finish reaps it, so its pid cannot
        // belong to another process and the kill changes nothing: the run then shows the child's
        // own exit status.
        kill(child.pid, SIGKILL);
    }
    return finish(child, "");
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Splits at newlines and keeps blank lines. "a\nb" gives a and b with unterminated true, "a\n"
// gives a alone with false, and an empty or missing file gives no lines and false.
std::vector<std::string> file_lines(const fs::path &path, bool *unterminated) {
    const std::string text = read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (unterminated != nullptr)
        *unterminated = !text.empty() && text.back() != '\n';
    return lines;
}

// Whatever is at root is deleted first, so a test begins with a fresh copy of the demo directory.
SystemDirectory::SystemDirectory(fs::path root) : root_(std::move(root)) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::copy(fs::path(QUENLOW_SOURCE_DIR) / "demo/sysdir", root_, fs::copy_options::recursive);
    fs::create_directories(root_ / "msgbase");
}

SystemDirectory::~SystemDirectory() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void SystemDirectory::add_user(const std::string &name, uint16_t level, uint16_t expiry_level,
                               const std::string &city) {
    std::unique_ptr<pexhost::UserStore> store;
    if (!pexhost::UserStore::open(file("users.db").string(), store))
        return;
    pexhost::UserFields user;
    user.name = name;
    user.city = city;
    user.language = "English";
    user.level = level;
    user.expiry_level = expiry_level;
    (void)store->add(user);
}

// Empty when the store does not open, the search fails or there is no such user; comparing the
// result with a number is then false.
std::optional<uint16_t> SystemDirectory::level(const std::string &name) const {
    std::unique_ptr<pexhost::UserStore> store;
    std::optional<pexhost::UserFields> user;
    if (!pexhost::UserStore::open(file("users.db").string(), store) || !store->find(name, user) ||
        !user)
        return std::nullopt;
    return user->level;
}

void SystemDirectory::set_module_setting(const std::string &key, const std::string &value) {
    std::string ini = read_file(file("QUENLOW.INI"));
    // The leading newline ties the key to the start of a line, so the end of a longer key does not
    // match.
    const auto at = ini.find("\n" + key + " =");
    if (at == std::string::npos)
        return;
    const auto end = ini.find('\n', at + 1);
    // The newline at position at stays. For "\nA = 1\n", at is 0 and end is 6, so the five
    // characters from position 1 are replaced.
    ini.replace(at + 1, end - at - 1, key + " = " + value);
    write_file(file("QUENLOW.INI"), ini);
}

ProgramRun SystemDirectory::session(const std::string &user, const std::string &script,
                             std::optional<uint64_t> file_size_limit) const {
    return run_pexhost({"session", "--sysdir", root_.string(), "--user", user, "--color", "never"},
                       script, file_size_limit);
}

void drop_sessions_at_once(const SystemDirectory &system, const std::vector<std::string> &names,
                           std::vector<std::string> &failures) {
    std::vector<Child> children;
    for (const auto &name : names) {
        // A failed start is kept too, so that children and names share their indexes.
        children.push_back(start({"session", "--sysdir", system.root().string(), "--user", name,
                                  "--menu", "FILES", "--color", "never"},
                                 std::nullopt));
        if (children.back().pid < 0)
            failures.push_back(name + ": cannot start pexhost");
    }
    // A session reads its whole script before it starts, so every one waits on its input
    // until its "drop" is written; the writes go out back to back, then the outputs are read.
    for (Child &child : children) {
        if (child.pid < 0)
            continue;
        if (write(child.input, "drop\n", 5) != 5)
            failures.push_back("cannot write to a session's input");
        close(child.input);
        // finish gets a copy of this Child and must see the input as closed, or it would close
        // that number again.
        child.input = -1;
    }
    for (std::size_t index = 0; index < children.size(); ++index) {
        if (children[index].pid < 0)
            continue;
        // Sessions are drained one by one; one whose output pipe fills up meanwhile waits in its
        // write until its turn.
        ProgramRun run = finish(children[index], "");
        if (run.status != 0)
            failures.push_back(names[index] + ": exit " + std::to_string(run.status) + ": " + run.err);
        else if (!run.err.empty())
            failures.push_back(names[index] + ": " + run.err);
    }
}

} // namespace faults
