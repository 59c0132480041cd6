// A second process for the tests that race one: a writer beside the test, the holder of a
// lock, a node killed at a moment the test chooses. The child runs a function of the test and
// exits with what it returns; it tells the parent of its progress one byte at a time through
// a pipe, so the parent waits on what the child has done, never on a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace test_support {

class ChildProcess {
public:
    // What the child is given to tell the parent: report() sends one byte (false when the
    // parent's end is gone).
    class Reporter {
    public:
        explicit Reporter(int descriptor) : descriptor_(descriptor) {}
        bool report(char byte = 'r') const;

    private:
        int descriptor_;
    };

    // Forks; the child runs body and _exits with its result (nothing of the parent's, such
    // as the test framework's checks or destructors, runs in the child). started() is false
    // when no child could be made.
    explicit ChildProcess(const std::function<int(const Reporter &)> &body);
    ~ChildProcess(); // a child still running is killed and reaped
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next byte the child reported, waiting for it; nullopt once the child has closed
    // its end (it ended) without another.
    std::optional<char> next_report();

    // Sends the signal to the child.
    void kill(int signal) const;

    // Waits for the child's end. exit_status is its exit status, or -1 when a signal ended
    // it, and signal that signal (0 when it exited).
    struct End {
        int exit_status = -1;
        int signal = 0;
        bool exited(int status) const { return signal == 0 && exit_status == status; }
    };
    End wait();

private:
    pid_t pid_ = -1;
    int reports_ = -1;
    std::optional<End> end_;
};

} // namespace test_support
