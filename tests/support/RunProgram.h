// Runs a program as a sysop would from a shell: arguments, text on standard input, and its
// exit status, standard output and standard error collected. Optionally under a file-size
// limit (a disk that fills at a chosen byte), or killed with SIGKILL after a delay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProgramRun {
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, if one did
    std::string out, err;
};

struct RunOptions {
    // RLIMIT_FSIZE of that many bytes in the child, with SIGXFSZ ignored, so every write past
    // the limit is cut short or fails with EFBIG, as on a disk that is full.
    std::optional<uint64_t> file_size_limit;
    // SIGKILL once this long has passed after the input was written (or sooner, when the
    // program ends first).
    std::optional<std::chrono::microseconds> kill_after;
};

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args, const std::string &input = {},
                       const RunOptions &options = {});

// The same in two steps, for starting many programs before any of them is fed or read.
struct RunningProgram {
    pid_t pid = -1;
    int input = -1, output = -1, errors = -1;
    std::string program;
};
RunningProgram start_program(const std::string &program, const std::vector<std::string> &args,
                             std::optional<uint64_t> file_size_limit = std::nullopt);
// Feeds input (closing the program's standard input after it), collects both outputs
// until they close, then reaps the program.
ProgramRun finish_program(RunningProgram program, const std::string &input);

} // namespace test_support
