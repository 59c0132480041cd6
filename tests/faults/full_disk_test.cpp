// A full disk and a read-only system directory under a real `pexhost session`: whatever
// cannot be written fails cleanly and is said on standard error or in the log, nothing
// already stored is damaged, the session ends normally, and the next one works again.
#include "tests/support/SystemDirectory.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/BaseReader.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace faults;

namespace {

const std::string signature = QUENLOW_SIGNATURE_CP437 "\r";

void expect_whole_log_lines(const fs::path &log) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node \d+ .*)");
    bool unterminated = false;
    for (const auto &line : file_lines(log, &unterminated))
        EXPECT_TRUE(std::regex_match(line, stamp)) << "a log line that is not whole: " << line;
    EXPECT_FALSE(unterminated) << "the log ends in a partial line";
}

// The messages of the base, each checked whole; a base that does not read is a failure.
std::vector<pexhost::StoredMessage> whole_messages(const SystemDirectory &system) {
    std::vector<pexhost::StoredMessage> messages;
    const pexhost::Status read = pexhost::BaseReader(system.base().string()).read_all(messages);
    EXPECT_TRUE(read) << read.message();
    for (const auto &message : messages)
        EXPECT_NE(message.text.find(signature), std::string::npos)
            << "message " << message.number << " to " << message.to << " is not whole";
    return messages;
}

bool posted_to(const std::vector<pexhost::StoredMessage> &messages, const std::string &name) {
    for (const auto &message : messages)
        if (message.to == name)
            return true;
    return false;
}

// A system directory in which First Caller has dropped once: a log, a base with one
// message, a user base with three callers.
void prepare(SystemDirectory &system) {
    for (const char *name : {"First Caller", "John Caller", "Anna de Vries"})
        system.add_user(name);
    // The list of refused names has a test of its own; here it would only mix the module's
    // appends into the host's guarantees.
    system.set_module_setting("AddToTrashcan", "No");
    ASSERT_EQ(system.session("First Caller", "menu FILES\ndrop\n").status, 0);
}

// The disk fills at every interesting byte: around the size of each file of the system
// directory, so that each write of the drop is cut short or refused in its turn.
TEST(full_disk, a_disk_full_at_any_byte_fails_cleanly_and_the_next_session_works) {
    std::set<uint64_t> limits{0, 1};
    {
        SystemDirectory sizes;
        prepare(sizes);
        for (const auto &entry : fs::recursive_directory_iterator(sizes.root()))
            if (entry.is_regular_file() && entry.file_size() > 0)
                for (uint64_t beyond : {0, 1, 20, 60, 120, 300, 700})
                    limits.insert(entry.file_size() + beyond);
    }
    for (const uint64_t limit : limits) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        SystemDirectory system;
        prepare(system);

        const ProgramRun full = system.session("John Caller", "menu FILES\ndrop\n", limit);
        if (full.status == 1) {
            EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
        }
        ASSERT_EQ(full.signal, 0);
        // The session runs, or is refused before it starts because the user base cannot
        // be opened; either way it says why, and never calls a full disk a bad file.
        EXPECT_TRUE(full.status == 0 || full.status == 1) << full.err;
        if (full.status == 1) {
            EXPECT_NE(full.err.find("cannot open the user base"), std::string::npos) << full.err;
        }
        const auto after_full = whole_messages(system);
        EXPECT_TRUE(posted_to(after_full, "First Caller")) << "a stored message was lost";
        if (!posted_to(after_full, "John Caller")) {
            EXPECT_NE(full.err.find("pexhost: "), std::string::npos) << "a lost post went unsaid";
        }
        if (system.level("John Caller") != 5) {
            EXPECT_NE(full.err.find("pexhost: "), std::string::npos) << "a lost update went unsaid";
        }
        EXPECT_TRUE(system.level("John Caller") == 20 || system.level("John Caller") == 5);
        // The drop's line, where the log took it, tells what the user base holds.
        if (system.level("John Caller") == 20) {
            const std::string log = read_file(system.file("PEXHOST.LOG"));
            EXPECT_FALSE(std::regex_search(log, std::regex("John Caller: carrier lost[^\n]*-> 5"))) << log;
        }

        const ProgramRun next = system.session("Anna de Vries", "menu FILES\ndrop\n");
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        const auto messages = whole_messages(system);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().to, "Anna de Vries");
        EXPECT_EQ(system.level("Anna de Vries"), 5);
        expect_whole_log_lines(system.file("PEXHOST.LOG"));
    }
}

TEST(full_disk, a_log_on_a_full_device_is_reported_and_the_session_goes_on) {
    SystemDirectory system;
    prepare(system);
    std::string ini = read_file(system.file("pexhost.ini"));
    ini.replace(ini.find("LogFile = PEXHOST.LOG"), 21, "LogFile = /dev/full");
    write_file(system.file("pexhost.ini"), ini);

    const ProgramRun run = system.session("John Caller", "menu FILES\ndrop\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cannot write the log file /dev/full: No space left on device"), std::string::npos) << run.err;
    EXPECT_EQ(system.level("John Caller"), 5);
    EXPECT_TRUE(posted_to(whole_messages(system), "John Caller"));
}

// A small tmpfs of the test's own (root only), filled up or made read-only under a system
// directory that was working.
class mounted_system : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        system = std::make_unique<SystemDirectory>(mount_point / "sysdir");
        prepare(*system);
    }
    void TearDown() override {
        system.reset();
        if (mounted)
            umount2(mount_point.c_str(), MNT_DETACH);
    }
    // Fills what is left of the tmpfs, a page at a time, until the device refuses.
    void fill_up() {
        std::FILE *filler = std::fopen((mount_point / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string page(4096, 'f');
        while (std::fwrite(page.data(), 1, page.size(), filler) == page.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::recursive_directory_iterator(system->root()))
            if (entry.is_regular_file())
                files[entry.path().string()] = read_file(entry.path());
        return files;
    }

    test_support::TemporaryDirectory mount_directory{"pexhost-tmpfs"};
    fs::path mount_point = mount_directory.path();
    bool mounted = false;
    std::unique_ptr<SystemDirectory> system;
};

TEST_F(mounted_system, a_full_tmpfs_fails_cleanly_and_frees_up_for_the_next_session) {
    fill_up();
    const ProgramRun full = system->session("John Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(full.signal, 0);
    // The user base may not even open on a full disk: the session is then refused, saying so.
    EXPECT_TRUE(full.status == 0 || full.status == 1) << full.err;
    if (full.status == 1) {
        EXPECT_NE(full.err.find("cannot open the user base"), std::string::npos) << full.err;
    }
    const auto messages = whole_messages(*system);
    EXPECT_TRUE(posted_to(messages, "First Caller"));
    if (!posted_to(messages, "John Caller") || system->level("John Caller") != 5) {
        EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    }

    fs::remove(mount_point / "filler");
    const ProgramRun next = system->session("Anna de Vries", "menu FILES\ndrop\n");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(whole_messages(*system).back().to, "Anna de Vries");
    EXPECT_EQ(system->level("Anna de Vries"), 5);
    expect_whole_log_lines(system->file("PEXHOST.LOG"));
}

TEST_F(mounted_system, a_read_only_system_directory_is_said_and_left_as_it_was) {
    const auto before = snapshot();
    ASSERT_EQ(mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    const ProgramRun run = system->session("John Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(run.signal, 0);
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    EXPECT_NE(run.err.find("cannot open the user base"), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    const ProgramRun next = system->session("Anna de Vries", "menu FILES\ndrop\n");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(system->level("Anna de Vries"), 5);
}

} // namespace
