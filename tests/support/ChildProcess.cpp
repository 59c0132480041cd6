// The child is forked with a pipe for its reports; the parent keeps the reading end only, so
// that the end of the child (however it ends) closes the pipe.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace test_support {

bool ChildProcess::Reporter::report(char byte) const { return ::write(descriptor_, &byte, 1) == 1; }

ChildProcess::ChildProcess(const std::function<int(const Reporter &)> &body) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of any program executed later. When the pipe fails, pid_ stays
    // -1 and started() is false.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ends[0]);
        // An exception must not unwind into the child's copy of the test, so it ends here as
        // status 1.
        int result = 1;
        try {
            result = body(Reporter(ends[1]));
        } catch (...) {
            result = 1;
        }
        ::_exit(result);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
        ::close(ends[0]);
        return;
    }
    reports_ = ends[0];
}

ChildProcess::~ChildProcess() {
    // Once the child is reaped its pid may belong to another process, so no signal is sent after
    // end_ is set.
    if (pid_ > 0 && !end_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (reports_ >= 0)
        ::close(reports_);
}

std::optional<char> ChildProcess::next_report() {
    if (reports_ < 0)
        return std::nullopt;
    char byte = 0;
    ssize_t got;
    // A signal may interrupt the read; a result of 0 means that no writing end is left open.
    while ((got = ::read(reports_, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1)
        return byte;
    return std::nullopt;
}

void ChildProcess::kill(int signal) const {
    if (pid_ > 0 && !end_)
        ::kill(pid_, signal);
}

ChildProcess::End ChildProcess::wait() {
    // A child can be reaped only once, so later calls return the stored end.
    if (end_)
        return *end_;
    End end;
    if (pid_ <= 0)
        return end;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        end.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    end_ = end;
    return end;
}

} // namespace test_support
