// Callers reading their mail in one area at the same moment as other callers' drops post
// into it, each a real pexhost process: no last-read record, read mark or post is lost.
#include "tests/support/JamPeer.h"
#include "tests/support/SystemDirectory.h"

#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace faults;

namespace {

// Forty readers: enough that, without the lock, two of them add their first record at the
// same offset in every run tried.
constexpr int readers = 40, droppers = 12;

std::string name(const char *kind, int index) { return std::string(kind) + " " + std::to_string(index); }

TEST(mail_concurrency, readers_and_posting_drops_at_once_lose_nothing) {
    SystemDirectory system;
    system.set_module_setting("AddToTrashcan", "No");
    std::map<std::string, uint32_t> message_of; // reader -> the message waiting for them
    pexhost::BaseAppender base(system.base().string());
    const pexhost::BaseReader reader(system.base().string());
    for (int index = 1; index <= readers; ++index) {
        system.add_user(name("Reader", index));
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post({"Sam Sysop", name("Reader", index), "For you", {"Text"}, true, 0}, number, repairs));
        message_of[name("Reader", index)] = number;
    }
    for (int index = 1; index <= droppers; ++index)
        system.add_user(name("Dropper", index));

    std::vector<test_support::RunningProgram> children;
    std::vector<std::string> scripts;
    const std::string program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";
    for (int index = 1; index <= readers + droppers; ++index) {
        const bool reads = index <= readers;
        const std::string user = reads ? name("Reader", index) : name("Dropper", index - readers);
        std::vector<std::string> args{"session", "--sysdir", system.root().string(), "--user", user,
                                      "--color", "never"};
        if (!reads)
            args.insert(args.end(), {"--menu", "FILES"});
        children.push_back(test_support::start_program(program, args));
        ASSERT_GE(children.back().pid, 0);
        scripts.push_back(reads ? "menu MESSAGES\nmail\ntype q\nlogoff\n" : "drop\n");
    }
    // Each session waits for its whole script: written back to back, they run together.
    for (std::size_t index = 0; index < children.size(); ++index) {
        ASSERT_EQ(write(children[index].input, scripts[index].data(), scripts[index].size()),
                  static_cast<ssize_t>(scripts[index].size()));
        close(children[index].input);
        children[index].input = -1;
    }
    for (std::size_t index = 0; index < children.size(); ++index) {
        const test_support::ProgramRun run = test_support::finish_program(children[index], "");
        EXPECT_EQ(run.status, 0) << run.err;
        if (index < static_cast<std::size_t>(readers)) {
            EXPECT_NE(run.out.find("You have 1 new message"), std::string::npos) << run.out;
        }
    }

    // Every reader's record, each once, at their message; every private message marked read.
    std::unique_ptr<pexhost::UserStore> users;
    ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db").string(), users));
    const std::string records = read_file(system.base().string() + ".jlr");
    EXPECT_EQ(records.size(), readers * pexhost::jam::last_read_record_size);
    std::vector<pexhost::StoredMessage> messages;
    ASSERT_TRUE(reader.read_all(messages));
    for (const auto &[reader, number] : message_of) {
        SCOPED_TRACE(reader);
        std::optional<pexhost::UserFields> user;
        ASSERT_TRUE(users->find(reader, user));
        ASSERT_TRUE(user);
        const auto found = pexhost::jam::find_last_read(records, pexhost::jam_crc(reader), user->number);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->last_read, number);
        EXPECT_EQ(found->high_read, number);
        EXPECT_EQ(messages.at(number - 1).attribute & pexhost::jam::attribute_read, pexhost::jam::attribute_read);
    }
    // Every drop's post, each once.
    std::set<std::string> posted_to;
    for (const auto &message : messages)
        if (message.to.rfind("Dropper ", 0) == 0) {
            EXPECT_TRUE(posted_to.insert(message.to).second) << message.to;
        }
    EXPECT_EQ(posted_to.size(), static_cast<std::size_t>(droppers));
    pexhost::BaseHeader header{};
    ASSERT_TRUE(reader.read_header(header));
    EXPECT_EQ(header.active_messages, static_cast<uint32_t>(readers + droppers));

    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(system.base().string(), peer);
    EXPECT_EQ(peer.size(), static_cast<std::size_t>(readers + droppers));
}

} // namespace
