// Running pexhost for the fault tests: as a sysop runs it, under a file-size limit, killed
// mid-session, or as many sessions released at one moment.
#include "tests/support/SystemDirectory.h"

#include "pexhost/users/UserStore.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace faults {
namespace {

// Sets up a scratch system on disk, changes its user base and settings from the test process, and
// runs the pexhost program on it as child processes. A SystemDirectory is ready once its
// constructor has called lay_out(); add_user() and set_module_setting() then change files under
// root_, and session() or drop_sessions_at_once() point children at the same root with --sysdir.
// Test and child share state through those files, as no object here keeps the user base open
// between calls. The destructor deletes the tree, so a test reads its results while the object
// lives.
const std::string pexhost_program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";

} // namespace

ProgramRun run_pexhost(const std::vector<std::string> &args, const std::string &input,
                       std::optional<uint64_t> file_size_limit) {
    // The braces hold a file-size limit and a kill delay, in that order; an empty slot leaves that
    // one off.
    return test_support::run_program(pexhost_program, args, input, {file_size_limit, std::nullopt});
}

ProgramRun run_pexhost_killed(const std::vector<std::string> &args, const std::string &input,
                              std::chrono::microseconds delay) {
    return test_support::run_program(pexhost_program, args, input, {std::nullopt, delay});
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // When the file is missing or empty nothing is inserted, and str() gives an empty string in
    // both cases, so a caller cannot tell the two apart.
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path &path, const std::string &bytes) {
    // The stream is a temporary that closes at the end of the statement, so its buffer is flushed
    // before a child started next can open the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Text "a\nb" gives the lines a and b with unterminated true; "a\n" gives a with false; an empty
// or missing file gives no lines and false.
std::vector<std::string> file_lines(const fs::path &path, bool *unterminated) {
    const std::string text = read_file(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // After a final LF start equals text.size(), so the loop ends without adding an empty last
    // line.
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

// The optional scratch_ is filled here and stays empty in the other constructor, where the test
// names the place itself.
SystemDirectory::SystemDirectory() {
    scratch_.emplace("pexhost-faults");
    root_ = scratch_->path();
    lay_out();
}

SystemDirectory::SystemDirectory(fs::path root) : root_(std::move(root)) {
    // Whatever stands at root is deleted, so it must be a path the test can spare. The copy in
    // lay_out() has no overwrite option and would throw on a file left there.
    fs::remove_all(root_);
    fs::create_directories(root_);
    lay_out();
}

void SystemDirectory::lay_out() const {
    // The contents of demo/sysdir land directly in root_, which exists by now, and not in a sysdir
    // folder below it.
    fs::copy(fs::path(QUENLOW_SOURCE_DIR) / "demo/sysdir", root_, fs::copy_options::recursive);
    fs::create_directories(root_ / "msgbase");
    // No SSH on the demo's fixed port: the programs of every test run at once.
    const fs::path ini = root_ / "pexhost.ini";
    std::string text;
    {
        std::ifstream in(ini, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The search starts with the LF before the key, so it matches at a line's start. The erased
    // count takes in the line's own LF: in "a\nListen = 1\nb" at is 1 and the next LF is at 12, so
    // 11 characters go and "a\nb" stays. With no closing LF the count is huge and erase stops at
    // the end of the text.
    if (const std::size_t at = text.find("\nListen = "); at != std::string::npos)
        text.erase(at + 1, text.find('\n', at + 1) - at);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
}

// In a temporary directory scratch_ removes the same path again after this body, which is no error
// for a path already gone. The error_code form keeps a failed removal from throwing out of the
// destructor.
SystemDirectory::~SystemDirectory() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void SystemDirectory::add_user(const std::string &name, uint16_t level, uint16_t expiry_level, const std::string &city) {
    std::unique_ptr<pexhost::UserStore> store;
    if (pexhost::Status opened = pexhost::UserStore::open(file("users.db").string(), store); !opened)
        throw std::runtime_error("cannot open the user base: " + opened.message());
    pexhost::UserFields user;
    user.name = name;
    user.city = city;
    user.language = "English";
    user.level = level;
    user.expiry_level = expiry_level;
    if (pexhost::Status added = store->add(user); !added)
        throw std::runtime_error("cannot add " + name + ": " + added.message());
}

std::optional<uint16_t> SystemDirectory::level(const std::string &name) const {
    std::unique_ptr<pexhost::UserStore> store;
    std::optional<pexhost::UserFields> user;
    // The order matters: find() runs on a store that opened, and the last test covers a find()
    // that succeeds but leaves user empty.
    if (!pexhost::UserStore::open(file("users.db").string(), store) || !store->find(name, user) || !user)
        return std::nullopt;
    return user->level;
}

void SystemDirectory::set_module_setting(const std::string &key, const std::string &value) {
    std::string ini = read_file(file("QUENLOW.INI"));
    const auto at = ini.find("\n" + key + " =");
    if (at == std::string::npos)
        return;
    const auto end = ini.find('\n', at + 1);
    // Unlike the erase in lay_out(), this leaves the line's LF in place. For "\nA = 1\n" at is 0
    // and end is 6, so the 5 characters of "A = 1" are replaced.
    ini.replace(at + 1, end - at - 1, key + " = " + value);
    write_file(file("QUENLOW.INI"), ini);
}

ProgramRun SystemDirectory::session(const std::string &user, const std::string &script,
                                    std::optional<uint64_t> file_size_limit) const {
    return run_pexhost({"session", "--sysdir", root_.string(), "--user", user, "--color", "never"}, script,
                       file_size_limit);
}

void drop_sessions_at_once(const SystemDirectory &system, const std::vector<std::string> &names,
                           std::vector<std::string> &failures) {
    // Three pipes to each session, all open at once: hundreds of sessions need more
    // descriptors than the usual soft limit of 1024, so it goes up to the hard limit.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    std::vector<test_support::RunningProgram> children;
    for (const auto &name : names) {
        // A child that failed to start is kept in the list too, so children[index] belongs to
        // names[index] in the last loop.
        children.push_back(
            test_support::start_program(pexhost_program, {"session", "--sysdir", system.root().string(), "--user", name,
                                                          "--menu", "FILES", "--color", "never"}));
        if (children.back().pid < 0)
            failures.push_back(name + ": cannot start pexhost");
    }
    // A session reads its whole script before it starts, so every one waits on its input
    // until its "drop" is written; the writes go out back to back, then the outputs are read.
    for (auto &child : children) {
        if (child.pid < 0)
            continue;
        if (write(child.input, "drop\n", 5) != 5)
            failures.push_back("cannot write to a session's input");
        // Closing the pipe ends the script, which the session waits for. The -1 keeps the old
        // number from being used again, since a later open may be given it.
        close(child.input);
        child.input = -1;
    }
    for (std::size_t index = 0; index < children.size(); ++index) {
        if (children[index].pid < 0)
            continue;
        // The input is empty because the script has already been sent. Below, text on standard
        // error counts as a failure even when the exit status is 0.
        ProgramRun run = test_support::finish_program(children[index], "");
        if (run.status != 0)
            failures.push_back(names[index] + ": exit " + std::to_string(run.status) + ": " + run.err);
        else if (!run.err.empty())
            failures.push_back(names[index] + ": " + run.err);
    }
}

} // namespace faults
