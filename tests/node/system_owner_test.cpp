// pexhost run as root on a system directory that belongs to the service's user (the sysop in
// a root shell): each command becomes that user before it touches a file, so nothing it
// writes is root's, and a list rewritten by rename keeps the owner, group and mode of the
// list it replaces. Needs root and the user nobody.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace node_test {
namespace {

namespace fs = std::filesystem;

class system_owner : public NodeFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "running pexhost as root on a folder of another user needs root";
        const passwd *user = getpwnam("nobody");
        ASSERT_NE(user, nullptr);
        nobody = user->pw_uid;
        nobody_group = user->pw_gid;
        ASSERT_EQ(chmod(system.path().c_str(), 0755), 0);
        system.add_user("Sam Caller", "harbour42");
        std::ofstream(system.file("TRASHCAN.CTL")) << "Sam Caller\n";
        ASSERT_EQ(chmod(system.file("TRASHCAN.CTL").c_str(), 0640), 0);
    }
    test_support::ProgramRun pexhost(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--sysdir", system.path()});
        return test_support::run_program(pexhost_program(), arguments, "");
    }
    // Every file and folder of the system directory, with its owner, that nobody does not own.
    std::vector<std::string> not_nobodys() const {
        std::vector<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(system.path())) {
            struct stat info {};
            if (lstat(entry.path().c_str(), &info) == 0 && (info.st_uid != nobody || info.st_gid != nobody_group))
                found.push_back(entry.path().filename().string() + " (uid " + std::to_string(info.st_uid) + ")");
        }
        return found;
    }
    uid_t nobody = 0;
    gid_t nobody_group = 0;
};

TEST_F(system_owner, root_becomes_the_owner_of_the_system_directory_before_it_touches_a_file) {
    for (const auto &entry : fs::recursive_directory_iterator(system.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody_group), 0) << entry.path();
    ASSERT_EQ(chown(system.path().c_str(), nobody, nobody_group), 0);
    const struct {
        std::vector<std::string> command;
        const char *said;
    } commands[] = {
        {{"user", "set", "Sam Caller", "level=30"}, ""},
        {{"user", "add", "Anna Nieuw"}, ""},
        {{"refusals", "add", "Spam Bot"}, "Spam Bot refused by the sysop"},
        {{"refusals", "lift", "Sam Caller", "--keep-level"}, "taken out of TRASHCAN.CTL"},
        {{"session", "--user", "Anna Nieuw", "--script", "/dev/null"}, ""},
    };
    for (const auto &run : commands) {
        SCOPED_TRACE(run.command[0] + " " + run.command[1]);
        const test_support::ProgramRun done = pexhost(run.command);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_NE(done.out.find(run.said), std::string::npos) << done.out;
        EXPECT_EQ(not_nobodys(), std::vector<std::string>{});
    }
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Spam Bot\n");
    struct stat list {};
    ASSERT_EQ(stat(system.file("TRASHCAN.CTL").c_str(), &list), 0);
    EXPECT_EQ(list.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::exists(system.file("users.db-wal")));
}

TEST_F(system_owner, a_list_rewritten_by_rename_keeps_its_owner_group_and_mode) {
    // A system directory of root's own, with a list the sysop gave to another user.
    ASSERT_EQ(chown(system.file("TRASHCAN.CTL").c_str(), nobody, nobody_group), 0);
    const test_support::ProgramRun lifted = pexhost({"refusals", "lift", "Sam Caller", "--keep-level"});
    ASSERT_EQ(lifted.status, 0) << lifted.err;
    struct stat list {};
    ASSERT_EQ(stat(system.file("TRASHCAN.CTL").c_str(), &list), 0);
    EXPECT_EQ(list.st_uid, nobody);
    EXPECT_EQ(list.st_gid, nobody_group);
    EXPECT_EQ(list.st_mode & 07777, 0640u);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
}

} // namespace
} // namespace node_test
