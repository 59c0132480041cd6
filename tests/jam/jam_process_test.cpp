// Writers as separate processes: two posting into one base at once, and one SIGKILLed in
// the middle of a post, at each write of the append and at random moments. Each child
// reports the numbers its returned posts received through a pipe; the parent then checks
// the base with the reader and posts once more itself.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/JamPeer.h"
#include "tests/support/JamThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pexhost::AppendWrite;
using pexhost::BaseAppender;
using pexhost::BaseHeader;
using pexhost::BaseReader;
using pexhost::NewMessage;
using pexhost::StoredMessage;
using test_support::TemporaryDirectory;

// Message `sequence` of writer `writer`; its subject names both, so any stored message can
// be checked against what it must hold. Texts differ in length from message to message.
NewMessage writer_message(uint32_t writer, uint32_t sequence) {
    NewMessage message;
    message.from = "Writer " + std::to_string(writer);
    message.to = sequence % 2 ? "All" : "SysOp";
    message.subject = std::to_string(writer) + "/" + std::to_string(sequence);
    for (uint32_t line = 0; line <= sequence % 6; ++line)
        message.lines.push_back("line " + std::to_string(line) + " of " + message.subject + " \xFE\n");
    message.is_private = sequence % 3 == 0;
    message.when = 1700000000 + sequence;
    return message;
}

// Checks a stored message against the message its subject names; false if the subject
// names none.
bool matches_its_subject(const StoredMessage &stored) {
    unsigned writer = 0, sequence = 0;
    char rest = 0;
    if (std::sscanf(stored.subject.c_str(), "%u/%u%c", &writer, &sequence, &rest) != 2)
        return false;
    NewMessage sent = writer_message(writer, sequence);
    return stored.from == sent.from && stored.to == sent.to && stored.subject == sent.subject &&
           stored.text == pexhost::jam_text_from_lines(sent.lines) && !stored.deleted &&
           ((stored.attribute & pexhost::jam::attribute_private) != 0) == sent.is_private;
}

// What a child tells the parent after each post that returned.
struct Report {
    uint32_t sequence;
    uint32_t number;
    uint32_t ok;
};

std::vector<Report> read_reports(int descriptor) {
    std::vector<Report> reports;
    Report report{};
    while (read(descriptor, &report, sizeof report) == static_cast<ssize_t>(sizeof report))
        reports.push_back(report);
    return reports;
}

// Posts `count` of writer's messages, reporting each; pause_between lets another writer
// get the lock between two posts, as posts from different nodes come spaced out. With
// reply_to, each is a reply to that message.
[[noreturn]] void child_posts(const std::string &base_path, uint32_t writer, uint32_t count, int report,
                              std::function<void(AppendWrite)> hook = {}, std::chrono::microseconds pause_between = {},
                              uint32_t reply_to = 0) {
    BaseAppender base(base_path);
    base.set_after_write(std::move(hook));
    for (uint32_t sequence = 0; sequence < count; ++sequence) {
        if (sequence != 0 && pause_between.count() != 0)
            std::this_thread::sleep_for(pause_between);
        uint32_t number = 0;
        std::vector<std::string> repairs;
        NewMessage message = writer_message(writer, sequence);
        message.reply_to = reply_to;
        message.with_message_id = reply_to != 0;
        bool ok = static_cast<bool>(base.post(message, number, repairs));
        Report line{sequence, number, ok ? 1u : 0u};
        if (write(report, &line, sizeof line) != static_cast<ssize_t>(sizeof line) || !ok)
            _exit(1);
    }
    _exit(0);
}

// The whole base reads, numbered 1..N, every message what its subject says.
void expect_base_whole(const BaseReader &base, std::vector<StoredMessage> &messages) {
    pexhost::Status status = base.read_all(messages);
    ASSERT_TRUE(status) << status.message();
    for (std::size_t index = 0; index < messages.size(); ++index) {
        ASSERT_EQ(messages[index].number, index + 1);
        ASSERT_TRUE(matches_its_subject(messages[index])) << "message " << index + 1 << " is damaged";
    }
}

// Starts one child per writer, all let go at once, each posting per_writer messages (replies
// to reply_to when it is not 0); returns every report with its writer, once all have exited.
std::vector<std::pair<uint32_t, Report>> run_writers_at_once(const std::string &base_path, uint32_t writers,
                                                             uint32_t per_writer, uint32_t reply_to) {
    std::vector<std::pair<uint32_t, Report>> returned;
    int start[2];
    EXPECT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (uint32_t writer = 1; writer <= writers; ++writer) {
        int report[2];
        EXPECT_EQ(pipe(report), 0);
        pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            close(start[1]);
            close(report[0]);
            char ignored;
            (void)!read(start[0], &ignored, 1); // all wait here until the parent lets go
            child_posts(base_path, writer, per_writer, report[1], {}, std::chrono::microseconds(100), reply_to);
        }
        close(report[1]);
        children.push_back(child);
        reports.push_back(report[0]);
    }
    close(start[0]);
    close(start[1]); // all children start now
    for (std::size_t index = 0; index < children.size(); ++index) {
        for (const Report &report : read_reports(reports[index]))
            returned.emplace_back(static_cast<uint32_t>(index + 1), report);
        close(reports[index]);
        int status = 0;
        EXPECT_EQ(waitpid(children[index], &status, 0), children[index]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return returned;
}

TEST(jam_writers, two_processes_posting_at_once_leave_every_message_intact) {
    constexpr uint32_t per_writer = 200;
    TemporaryDirectory directory;
    const std::string base_path = directory.file("area");
    const std::vector<std::pair<uint32_t, Report>> returned = run_writers_at_once(base_path, 2, per_writer, 0);
    std::set<uint32_t> numbers;
    for (const auto &[writer, report] : returned) {
        EXPECT_EQ(report.ok, 1u);
        numbers.insert(report.number);
    }
    ASSERT_EQ(returned.size(), 2 * per_writer);
    EXPECT_EQ(numbers.size(), 2 * per_writer) << "two posts got the same number";
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), 2 * per_writer);

    const BaseReader base(base_path);
    std::vector<StoredMessage> messages;
    expect_base_whole(base, messages);
    ASSERT_EQ(messages.size(), 2 * per_writer);
    for (const auto &[writer, report] : returned) {
        const StoredMessage &stored = messages[report.number - 1];
        EXPECT_EQ(stored.subject, writer_message(writer, report.sequence).subject);
    }
    int switches = 0;
    for (std::size_t index = 1; index < messages.size(); ++index)
        switches += messages[index].from != messages[index - 1].from;
    std::cout << "note: the writers took turns " << switches << " times\n";
    BaseHeader header{};
    ASSERT_TRUE(base.read_header(header));
    EXPECT_EQ(header.active_messages, 2 * per_writer);
    EXPECT_EQ(header.mod_counter, 2 * per_writer);
}

// Two callers replying to one message at once, as two processes: every reply is in the
// original's chain once, in the order the lock let them in (their numbers), each naming the
// original, and the chain ends with the last.
TEST(jam_writers, two_processes_replying_to_one_message_at_once_both_stay_in_its_thread) {
    constexpr uint32_t per_writer = 60;
    TemporaryDirectory directory;
    const std::string base_path = directory.file("area");
    BaseAppender base(base_path);
    uint32_t original = 0;
    std::vector<std::string> repairs;
    NewMessage first = writer_message(0, 0);
    first.with_message_id = true;
    ASSERT_TRUE(base.post(first, original, repairs));
    const std::vector<std::pair<uint32_t, Report>> returned = run_writers_at_once(base_path, 2, per_writer, original);
    ASSERT_EQ(returned.size(), 2 * per_writer);
    std::vector<uint32_t> numbers;
    for (const auto &[writer, report] : returned) {
        EXPECT_EQ(report.ok, 1u);
        numbers.push_back(report.number);
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(test_support::replies_to(base_path, original), numbers);
    const std::string original_id = test_support::thread_fields(base_path, original).msgid;
    for (uint32_t number : numbers) {
        SCOPED_TRACE("reply " + std::to_string(number));
        const test_support::ThreadFields reply = test_support::thread_fields(base_path, number);
        EXPECT_EQ(reply.reply_to, original);
        EXPECT_EQ(reply.replyid, original_id);
    }
    std::vector<StoredMessage> messages;
    expect_base_whole(BaseReader(base_path), messages);
    EXPECT_EQ(messages.size(), 2 * per_writer + 1);
}

// Runs a child that posts one message (a reply to reply_to, when not 0) and SIGKILLs itself
// the moment the given write of the append is done; fails unless it died so, unreported.
void kill_child_posting_after(const std::string &base_path, AppendWrite killed_after, uint32_t reply_to) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        child_posts(
            base_path, 1, 1, report[1],
            [killed_after](AppendWrite write) {
                if (write == killed_after)
                    kill(getpid(), SIGKILL);
            },
            {}, reply_to);
    }
    close(report[1]);
    EXPECT_TRUE(read_reports(report[0]).empty()) << "the post returned before its last write";
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Kills a child that posts one message the moment the given write of the append is done.
TEST(jam_crash, killed_after_each_write_of_a_post_loses_nothing) {
    struct Case {
        const char *name;
        AppendWrite killed_after;
        uint32_t messages_before;
        bool message_stored; // the index record was written: the message exists
        const char *repair;  // what the next post repairs, or null
    } cases[] = {
        {"base created", AppendWrite::base_created, 0, false, nullptr},
        {"text", AppendWrite::text, 3, false, nullptr},
        {"message header", AppendWrite::message_header, 3, false, nullptr},
        {"index record", AppendWrite::index_record, 3, true, "cut off before its counters; counted message 4"},
        {"base header", AppendWrite::base_header, 3, true, nullptr},
        {"text, first message", AppendWrite::text, 0, false, nullptr},
        {"index record, first message", AppendWrite::index_record, 0, true,
         "cut off before its counters; counted message 1"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string base_path = directory.file("area");
        BaseAppender base(base_path);
        const BaseReader reader(base_path);
        for (uint32_t sequence = 0; sequence < test.messages_before; ++sequence) {
            uint32_t number = 0;
            std::vector<std::string> repairs;
            ASSERT_TRUE(base.post(writer_message(0, sequence), number, repairs));
        }
        kill_child_posting_after(base_path, test.killed_after, 0);
        if (HasFatalFailure())
            return;

        const uint32_t stored = test.messages_before + (test.message_stored ? 1 : 0);
        std::vector<StoredMessage> messages;
        expect_base_whole(reader, messages);
        ASSERT_EQ(messages.size(), stored);

        uint32_t number = 0;
        std::vector<std::string> repairs;
        pexhost::Status posted = base.post(writer_message(2, 0), number, repairs);
        ASSERT_TRUE(posted) << posted.message();
        EXPECT_EQ(number, stored + 1);
        if (test.repair == nullptr) {
            EXPECT_TRUE(repairs.empty()) << repairs.front();
        } else {
            ASSERT_EQ(repairs.size(), 1u);
            EXPECT_NE(repairs[0].find(test.repair), std::string::npos) << repairs[0];
        }
        expect_base_whole(reader, messages);
        ASSERT_EQ(messages.size(), stored + 1);
        BaseHeader header{};
        ASSERT_TRUE(reader.read_header(header));
        EXPECT_EQ(header.active_messages, stored + 1);
    }
}

// Kills a child posting a reply to message 1 the moment the given write is done. Before it,
// message 2 replies to 1 and 3 does not. A reply stored (index record written) is in the
// chain after the next post, exactly once, whether or not its link was written; one not
// stored is not; the next reply then joins the end.
TEST(jam_crash, a_reply_killed_after_each_write_is_threaded_once) {
    struct Case {
        const char *name;
        AppendWrite killed_after;
        bool stored;
        std::vector<const char *> repairs; // what the next post repairs
    } cases[] = {
        {"post record", AppendWrite::post_record, false, {}},
        {"text", AppendWrite::text, false, {}},
        {"message header", AppendWrite::message_header, false, {}},
        {"index record",
         AppendWrite::index_record,
         true,
         {"counted message 4", "put message 4, whose post was cut off, at the end of the replies to message 1"}},
        {"reply linked", AppendWrite::reply_linked, true, {"counted message 4"}},
        {"base header", AppendWrite::base_header, true, {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string base_path = directory.file("area");
        BaseAppender base(base_path);
        for (uint32_t reply_to : {0u, 1u, 0u}) {
            NewMessage message = writer_message(0, reply_to + 10);
            message.reply_to = reply_to;
            message.with_message_id = true;
            uint32_t number = 0;
            std::vector<std::string> repairs;
            ASSERT_TRUE(base.post(message, number, repairs));
        }
        kill_child_posting_after(base_path, test.killed_after, 1);
        if (HasFatalFailure())
            return;

        // The next post, a message of its own, repairs; then another reply joins the end.
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(writer_message(2, 0), number, repairs));
        ASSERT_EQ(repairs.size(), test.repairs.size());
        for (std::size_t index = 0; index < repairs.size(); ++index)
            EXPECT_NE(repairs[index].find(test.repairs[index]), std::string::npos) << repairs[index];
        NewMessage last = writer_message(2, 1);
        last.reply_to = 1;
        ASSERT_TRUE(base.post(last, number, repairs));
        std::vector<uint32_t> chain{2};
        if (test.stored)
            chain.push_back(4);
        chain.push_back(number);
        EXPECT_EQ(test_support::replies_to(base_path, 1), chain);
        std::vector<StoredMessage> messages;
        expect_base_whole(BaseReader(base_path), messages);
        EXPECT_EQ(messages.size(), test.stored ? 6u : 5u);
        BaseHeader header{};
        ASSERT_TRUE(BaseReader(base_path).read_header(header));
        EXPECT_EQ(header.active_messages, messages.size());
    }
}

// A child posts a few messages (replies to message 1, once there is one) in a loop and is
// killed after a random short delay (fixed seed), round after round. Every post that
// returned must be there and intact, every reply stored in message 1's chain once, the base
// must read whole, and the parent's next post must succeed with the next number. The base
// starts afresh every few rounds (so kills also land in its creation) and stays small
// enough for jamnntpd, which needs tens of milliseconds per message, to read the last one.
TEST(jam_crash, killed_at_random_moments_the_base_stays_whole) {
    constexpr int rounds = 240;
    constexpr int rounds_per_base = 16;
    constexpr uint32_t posts_per_child = 3;
    std::mt19937 random(20240304);
    std::uniform_int_distribution<int> delay_microseconds(0, 400);
    std::unique_ptr<TemporaryDirectory> directory;
    std::string base_path;
    std::vector<StoredMessage> messages;
    uint32_t parent_sequence = 0;
    int killed_while_posting = 0, repaired = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % rounds_per_base == 0) {
            directory = std::make_unique<TemporaryDirectory>();
            base_path = directory->file("area");
        }
        BaseAppender base(base_path);
        const BaseReader reader(base_path);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            // Once the base has a message 1, the children's posts reply to it.
            child_posts(base_path, static_cast<uint32_t>(round) + 1000, posts_per_child, report[1], {}, {},
                        round % rounds_per_base == 0 ? 0 : 1);
        }
        close(report[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_microseconds(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<Report> returned = read_reports(report[0]);
        close(report[0]);
        if (WIFSIGNALED(status) && returned.size() < posts_per_child)
            ++killed_while_posting;

        // A child killed before the first post of a fresh base returned may have left
        // no base, or a half-created one, for the reader; the next post completes it.
        const bool maybe_no_base = round % rounds_per_base == 0 && returned.empty();
        if (maybe_no_base && !reader.read_all(messages))
            messages.clear();
        else
            expect_base_whole(reader, messages); // reads again, and checks every message
        for (const Report &line : returned) {
            ASSERT_EQ(line.ok, 1u);
            ASSERT_GE(messages.size(), line.number);
            EXPECT_EQ(messages[line.number - 1].subject,
                      writer_message(static_cast<uint32_t>(round) + 1000, line.sequence).subject);
        }
        uint32_t number = 0;
        std::vector<std::string> repairs;
        pexhost::Status posted = base.post(writer_message(1, parent_sequence++), number, repairs);
        ASSERT_TRUE(posted) << posted.message();
        ASSERT_EQ(number, messages.size() + 1);
        repaired += repairs.empty() ? 0 : 1;
        BaseHeader header{};
        ASSERT_TRUE(reader.read_header(header));
        ASSERT_EQ(header.active_messages, number);
        // Every reply stored is in message 1's chain once, in order, however its writer ended.
        std::vector<uint32_t> replies;
        for (uint32_t reply = 2; reply <= number; ++reply)
            if (test_support::thread_fields(base_path, reply).reply_to == 1)
                replies.push_back(reply);
        ASSERT_EQ(test_support::replies_to(base_path, 1), replies);
    }
    std::cout << "note: " << killed_while_posting << " of " << rounds
              << " children were killed before their last post returned; " << repaired << " next posts made a repair\n";

    const BaseReader base(base_path);
    expect_base_whole(base, messages);
    std::vector<nlohmann::json> shown;
    READ_THROUGH_JAMNNTPD(base_path, shown);
    ASSERT_EQ(shown.size(), messages.size());
    for (std::size_t index = 0; index < messages.size(); ++index) {
        EXPECT_EQ(shown[index]["subject"], messages[index].subject);
        EXPECT_EQ(shown[index]["body"], jam_test::peer_body(messages[index].text));
    }
}

} // namespace
