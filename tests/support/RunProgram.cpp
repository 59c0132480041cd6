// fork and exec with three pipes, read while the child runs so that it never blocks.
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace test_support {

// Starts a child process wired to three pipes, feeds it input while collecting both outputs, then
// reaps it and reports how it ended. start_program hands the parent's pipe ends and the pid to
// finish_program, which closes those descriptors and waits for the child. run_program joins the
// two, with a branch that feeds the child itself and kills it after a delay. A failed start
// travels as pid -1.
RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             std::optional<uint64_t> file_size_limit) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps a later child from inheriting this one's pipe ends; an inherited write
    // end would hold off end of file. The dup2 copies on 0, 1 and 2 lack the flag and survive
    // exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {-1, -1, -1, -1, program};
    // Writing to a child that has ended must fail with EPIPE, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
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
            const rlimit limit{*file_size_limit, *file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end of out or err, its reads would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0], program};
}

ProgramRun finish_program(RunningProgram child, const std::string &input) {
    const std::string &program = child.program;
    ProgramRun run;
    if (child.pid < 0) {
        run.err = "cannot start " + program;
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
        // Once input is closed this is -1, an entry poll skips.
        fds[2].fd = child.input;
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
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
            // A failed write drops the remaining input, but the outputs are still collected.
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

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &input,
                       const RunOptions &options) {
    RunningProgram child = start_program(program, args, options.file_size_limit);
    if (options.kill_after && child.pid >= 0) {
        if (write(child.input, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            kill(child.pid, SIGKILL);
        close(child.input);
        child.input = -1;
        usleep(static_cast<useconds_t>(options.kill_after->count()));
        // The child is not reaped until finish_program, so its pid cannot have passed to another
        // process even if it ended early.
        kill(child.pid, SIGKILL);
        return finish_program(child, "");
    }
    return finish_program(child, input);
}

} // namespace test_support
