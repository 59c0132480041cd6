// A system directory for the fault tests and the load benchmark: a copy of the demo system
// with callers in its user base, and pexhost run on it as a sysop runs it, optionally under
// a file-size limit (a disk that fills at a chosen byte) or as many sessions at once.
#pragma once

#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace faults {

using test_support::ProgramRun;

// Runs build/pexhost with args and input on standard input. With file_size_limit, the child
// runs under RLIMIT_FSIZE of that many bytes with SIGXFSZ ignored, so every write past the
// limit is cut short or fails with EFBIG, as on a disk that is full.
ProgramRun run_pexhost(const std::vector<std::string> &args, const std::string &input = {},
                       std::optional<uint64_t> file_size_limit = std::nullopt);

// The same, killed with SIGKILL once delay has passed after the input was written (or
// sooner, when the program ends first).
ProgramRun run_pexhost_killed(const std::vector<std::string> &args, const std::string &input,
                              std::chrono::microseconds delay);

// Whole-file read (empty when missing) and write.
std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &bytes);
// The lines of a file, each without its LF; a last line without LF is returned too and
// flagged through unterminated.
std::vector<std::string> file_lines(const std::filesystem::path &path, bool *unterminated = nullptr);

class SystemDirectory {
public:
    // A fresh copy of demo/sysdir, with an empty msgbase/, in a temporary directory of its own.
    SystemDirectory();
    // The same at root, a place the test chose (such as a small tmpfs); removed first.
    explicit SystemDirectory(std::filesystem::path root);
    ~SystemDirectory();
    SystemDirectory(const SystemDirectory &) = delete;
    SystemDirectory &operator=(const SystemDirectory &) = delete;

    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path file(const std::string &name) const { return root_ / name; }

    // Adds a caller to the user base (English, level 20, expiry level 5 unless given). A
    // caller that cannot be added throws, which fails the test that needed them.
    void add_user(const std::string &name, uint16_t level = 20, uint16_t expiry_level = 5,
                  const std::string &city = "Rotterdam");
    // The caller's level, or nullopt when the user base has no such caller or cannot be read.
    std::optional<uint16_t> level(const std::string &name) const;
    // Sets KEY = VALUE in QUENLOW.INI (the key must be there).
    void set_module_setting(const std::string &key, const std::string &value);

    // `pexhost session --sysdir ROOT --user NAME --color never` with the script as input.
    ProgramRun session(const std::string &user, const std::string &script,
                       std::optional<uint64_t> file_size_limit = std::nullopt) const;
    std::filesystem::path base() const { return root_ / "msgbase/sysop"; }

private:
    void lay_out() const;

    std::optional<test_support::TemporaryDirectory> scratch_;
    std::filesystem::path root_;
};

// Starts `pexhost session` for every name at once, each in menu FILES, and when all are
// running drops every carrier in the same moment (their standard input gets "drop" and
// ends). Returns once all have exited; failures collects what went wrong with any of them.
void drop_sessions_at_once(const SystemDirectory &system, const std::vector<std::string> &names,
                           std::vector<std::string> &failures);

} // namespace faults
