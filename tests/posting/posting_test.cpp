// The posting path the session and the command line share: what each outcome says, and a
// reply whose base another program holds past LockWait, which waits in the outbox and is
// delivered once, into its thread, by the next post.
#include "pexhost/posting/Posting.h"
#include "tests/support/JamLock.h"
#include "tests/support/JamThread.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using pexhost::NewMessage;
using pexhost::PostOutcome;
using test_support::TemporaryDirectory;

// Members are initialised in the order they are declared: root is built from directory, and outbox
// and base from root, so moving one above the member it uses would read it before it is
// constructed. Each System has a temporary directory of its own, so tests and cases share no base
// or outbox.
struct System {
    TemporaryDirectory directory;
    std::string root = directory.path() + "/";
    pexhost::HostConfig config;
    pexhost::Outbox outbox{pexhost::outbox_folder(root)};
    std::string base = root + "msgbase/sysop";
    System() {
        config.areas.push_back({1, "Sysop", "msgbase/sysop"});
        // Short, so that a post to a base held by a lock gives up after about a tenth of a second.
        config.lock_wait_milliseconds = 100;
    }
    // Area 1 is the only one configured here, so another number takes the path for an unknown
    // area.
    PostOutcome post(const NewMessage &message, int16_t area = 1) {
        return pexhost::post_message(root, config, outbox, area, message);
    }
};

// A reply_to of 0 makes a message that answers nothing. The message id is asked for because the
// thread test compares a reply's REPLYID with the MSGID of its original.
NewMessage written(const std::string &subject, uint32_t reply_to = 0) {
    NewMessage message;
    message.from = "Sam Sysop";
    message.to = "John Caller";
    message.subject = subject;
    message.lines = {subject + "\n"};
    message.reply_to = reply_to;
    message.with_message_id = true;
    return message;
}

// Matches a part of a line, so the callers need not know what else the line holds.
bool has_line(const PostOutcome &outcome, const std::string &part) {
    return std::any_of(outcome.log_lines.begin(), outcome.log_lines.end(),
                       [&](const std::string &line) { return line.find(part) != std::string::npos; });
}

// A failed listing is reported as a test failure here, since an empty list alone would look like
// an outbox with nothing waiting.
std::size_t waiting_count(const pexhost::Outbox &outbox) {
    std::vector<pexhost::WaitingMessage> waiting;
    std::vector<std::string> problems;
    EXPECT_TRUE(outbox.list(waiting, problems));
    return waiting.size();
}

TEST(posting, each_outcome_says_what_became_of_the_post) {
    System system;
    PostOutcome outcome = system.post(written("First"));
    EXPECT_EQ(outcome.result, PostOutcome::Result::posted);
    EXPECT_EQ(outcome.number, 1u);
    EXPECT_TRUE(has_line(outcome, "message 1 posted in area 1 (Sysop) from Sam Sysop to John Caller"));
    EXPECT_TRUE(outcome.error.empty());

    outcome = system.post(written("Nowhere"), 9);
    EXPECT_EQ(outcome.result, PostOutcome::Result::refused);
    EXPECT_TRUE(has_line(outcome, "area 9 is not configured in pexhost.ini"));

    // The holder lives to the end of the test, so the lock is still held while the post below
    // runs.
    test_support::JamLockHolder holder(system.base + ".jhr", F_SETLK, F_WRLCK);
    ASSERT_TRUE(holder.locked());
    outcome = system.post(written("Held"));
    EXPECT_EQ(outcome.result, PostOutcome::Result::waiting);
    EXPECT_FALSE(outcome.outbox_name.empty());
    EXPECT_TRUE(has_line(outcome, "waits in the outbox as OUTBOX/" + outcome.outbox_name));
}

TEST(posting, a_reply_to_a_base_locked_past_lock_wait_waits_and_is_delivered_once_into_its_thread) {
    struct Case {
        const char *name;
        bool original_deleted; // by another tool, while the reply waits
    } cases[] = {{"the original stays", false}, {"the original deleted meanwhile", true}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        System system;
        ASSERT_EQ(system.post(written("Appeal")).number, 1u);
        {
            // The inner block bounds the lock: it has to end before the next post, which can
            // deliver the reply only once the base is free.
            test_support::JamLockHolder holder(system.base + ".jhr", F_SETLK, F_WRLCK);
            ASSERT_TRUE(holder.locked());
            const PostOutcome waiting = system.post(written("Re: Appeal", 1));
            ASSERT_EQ(waiting.result, PostOutcome::Result::waiting);
            std::vector<pexhost::WaitingMessage> listed;
            std::vector<std::string> problems;
            ASSERT_TRUE(system.outbox.list(listed, problems));
            ASSERT_EQ(listed.size(), 1u);
            // The link to the original has to survive the wait, as the thread is joined only at
            // delivery.
            EXPECT_EQ(listed[0].message.reply_to, 1u);
        }
        if (test.original_deleted) {
            // As JAM tools delete: the index record blanked.
            std::string index = test_support::read_file(system.base + ".jdx");
            // An index record is 8 bytes, so bytes 0 to 7 are those of message 1. The file keeps
            // its length, and the later messages keep their numbers.
            std::fill(index.begin(), index.begin() + 8, '\xFF');
            test_support::write_file(system.base + ".jdx", index);
        }

        const PostOutcome next = system.post(written("Later"));
        ASSERT_EQ(next.result, PostOutcome::Result::posted);
        // The waiting reply goes in first: the appeal is 1, the reply takes 2 and this post gets
        // 3.
        EXPECT_EQ(next.number, 3u);
        EXPECT_TRUE(has_line(next, "message 2 in area 1 from Sam Sysop to John Caller"));
        // Compared with the flag, so the line must be there when the original is gone and absent
        // when it stays.
        EXPECT_EQ(has_line(next, "message 2 in area 1: message 1, which it replies to, is not in the base"),
                  test.original_deleted);
        EXPECT_EQ(waiting_count(system.outbox), 0u);
        const test_support::ThreadFields reply = test_support::thread_fields(system.base, 2);
        ASSERT_TRUE(reply.present);
        if (test.original_deleted) {
            // With its original gone the reply is still delivered, but as a message that starts no
            // link to a missing one.
            EXPECT_EQ(reply.reply_to, 0u);
            EXPECT_FALSE(reply.has_replyid);
        } else {
            EXPECT_EQ(reply.reply_to, 1u);
            EXPECT_EQ(reply.replyid, test_support::thread_fields(system.base, 1).msgid);
            EXPECT_EQ(test_support::replies_to(system.base, 1), std::vector<uint32_t>{2});
        }

        // Delivered once: the next post finds nothing waiting, and the thread is unchanged.
        const PostOutcome again = system.post(written("Last"));
        // A second delivery of the reply would have taken number 4 and pushed this post to 5.
        EXPECT_EQ(again.number, 4u);
        EXPECT_FALSE(has_line(again, "delivered from the outbox"));
        if (!test.original_deleted) {
            EXPECT_EQ(test_support::replies_to(system.base, 1), std::vector<uint32_t>{2});
        }
        // Four records of 8 bytes, 32 in all: appeal, reply, "Later" and "Last". The blanked
        // record still counts, so the size is the same in both cases.
        EXPECT_EQ(test_support::read_file(system.base + ".jdx").size(), 4u * 8);
    }
}

} // namespace
