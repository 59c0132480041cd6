// The outbox: its file format from buffers, and writers SIGKILLed while they add a message
// and while they deliver waiting ones. Whatever moment the kill lands on, each message that
// reached the outbox is stored exactly once, in order, and the base reads whole for pexhost
// and for jamnntpd.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/Outbox.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JamPeer.h"
#include "tests/support/ModuleVersion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using pexhost::AppendWrite;
using pexhost::BaseAppender;
using pexhost::BaseReader;
using pexhost::BaseWriter;
using pexhost::NewMessage;
using pexhost::Outbox;
using pexhost::OutboxWrite;
using pexhost::StoredMessage;
using pexhost::WaitingMessage;
using test_support::TemporaryDirectory;

// Checks the outbox in two ways: messages encoded and decoded as buffers, and child processes that
// SIGKILL themselves from an after-write hook. In the crash tests the child works on an outbox in
// a temporary directory; the parent then opens the same paths, delivers what waits through
// post_after_delivery and reads the base back. This helper derives recipient, subject, text,
// privacy and time from the sequence number, so 2 gives the private "Waiting 2", and a lost,
// doubled or misplaced message shows in the subjects. The refusal cases search for its literal
// values, so changing them here means changing those cases too.
WaitingMessage waiting_message(int sequence, const std::string &base) {
    WaitingMessage waiting;
    waiting.area = 7;
    waiting.base = base;
    waiting.message.from = "Sam Sysop";
    waiting.message.to = "Caller " + std::to_string(sequence);
    waiting.message.subject = "Waiting " + std::to_string(sequence);
    waiting.message.lines = {"Line one of " + std::to_string(sequence) + "\n", "", QUENLOW_SIGNATURE_CP437};
    waiting.message.is_private = sequence % 2 == 0;
    waiting.message.when = 1700000000 + sequence;
    return waiting;
}

// Runs work in a child that is expected to die of SIGKILL inside it.
void expect_killed_in(const std::function<void()> &work) {
    // The work runs in a process of its own, so what it changes in captured variables does not
    // come back; the parent judges the result by the files left behind.
    test_support::ChildProcess child([&](const auto &) {
        work();
        return 0; // the kill never came: the parent sees a normal exit and fails
    });
    ASSERT_TRUE(child.started());
    // A failed ASSERT leaves this helper but not the test that called it, which goes on to its own
    // checks.
    ASSERT_EQ(child.wait().signal, SIGKILL) << "the child was not killed";
}

// Takes the lock, delivers what waits, and posts one message of its own, as a post does.
void post_after_delivery(BaseAppender &base, const Outbox &outbox, const std::string &key, const NewMessage &message) {
    BaseWriter writer;
    std::vector<std::string> repairs;
    pexhost::Status status = base.open_for_writing(writer, repairs);
    ASSERT_TRUE(status) << status.message();
    pexhost::DeliveryReport report;
    // Delivery uses the same writer as the append below and comes first, so messages that were
    // already waiting get lower numbers than the new one.
    status = pexhost::deliver_waiting(writer, outbox, key, report);
    ASSERT_TRUE(status) << status.message();
    // The streamed front() is evaluated only when the check fails, which is when the list has an
    // element to show.
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    uint32_t number = 0;
    status = writer.append(message, number);
    ASSERT_TRUE(status) << status.message();
}

TEST(outbox_format, a_message_reads_back_as_it_was_written) {
    struct Case {
        const char *name;
        // 0 stands for no reply. 4000000000 is above 2147483647, so a number squeezed through a
        // signed 32-bit integer would not come back equal.
        uint32_t reply_to;
        bool with_message_id;
    } cases[] = {
        {"a message of the module", 0, false}, {"a message with a MSGID", 0, true}, {"a reply", 4000000000u, true}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        WaitingMessage waiting = waiting_message(3, "msgbase/sysop");
        // The newline and the "end 5" inside the subject look like the format's own lines. They
        // survive only if values are taken by their stored length instead of being split at
        // newlines.
        waiting.message.subject = "two\nlines \x8E\x99 and end 5\n"; // values may hold anything
        waiting.message.lines.push_back("");
        // An empty line and one reading "end" close the text, where a decoder that looks for an
        // end marker by its content would stop too early.
        waiting.message.lines.push_back("end\n");
        waiting.message.reply_to = test.reply_to;
        waiting.message.with_message_id = test.with_message_id;
        const std::string bytes = pexhost::encode_waiting_message(waiting);
        // What the module posts is written as it always was: older readers of the outbox keep up.
        EXPECT_EQ(bytes.find("\nreply ") == std::string::npos, test.reply_to == 0);
        // Both sides are booleans, so one check covers presence and absence: the first case must
        // have neither field, the second only msgid, the third both.
        EXPECT_EQ(bytes.find("\nmsgid ") == std::string::npos, !test.with_message_id);
        WaitingMessage read;
        pexhost::Status status = pexhost::decode_waiting_message(bytes, read);
        ASSERT_TRUE(status) << status.message();
        EXPECT_EQ(read.area, waiting.area);
        EXPECT_EQ(read.base, waiting.base);
        EXPECT_EQ(read.message.from, waiting.message.from);
        EXPECT_EQ(read.message.to, waiting.message.to);
        EXPECT_EQ(read.message.subject, waiting.message.subject);
        EXPECT_EQ(read.message.lines, waiting.message.lines);
        EXPECT_EQ(read.message.is_private, waiting.message.is_private);
        EXPECT_EQ(read.message.when, waiting.message.when);
        EXPECT_EQ(read.message.reply_to, waiting.message.reply_to);
        EXPECT_EQ(read.message.with_message_id, waiting.message.with_message_id);
    }
}

TEST(outbox_format, anything_but_a_whole_file_is_refused) {
    // Each case damages its own copy of this one valid encoding, so a refusal comes from that
    // single change.
    const std::string whole = pexhost::encode_waiting_message(waiting_message(1, "msgbase/sysop"));
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut after the first line", whole.substr(0, whole.find('\n') + 1)},
        {"cut inside a line", whole.substr(0, whole.rfind("line ") + 8)},
        {"cut before the end", whole.substr(0, whole.size() - 4)},
        {"bytes after the end", whole + "x"},
        {"another first line", "pexhost outbox 2" + whole.substr(whole.find('\n'))},
        {"a length past the end", std::string(whole).replace(whole.find("from 9"), 6, "from 99")},
        {"a count of lines too high", std::string(whole).replace(whole.find("lines 1\n3"), 9, "lines 1\n4")},
        {"a number written with a leading zero", std::string(whole).replace(whole.find("area 1\n7"), 8, "area 2\n07")},
        {"a length written with a leading zero", std::string(whole).replace(whole.find("from 9"), 6, "from 09")},
        {"a reply to message 0", std::string(whole).insert(whole.find("lines "), "reply 1\n0\n")},
        {"a reply past the numbers JAM has", std::string(whole).insert(whole.find("lines "), "reply 10\n4294967296\n")},
        {"a MSGID field other than 1", std::string(whole).insert(whole.find("lines "), "msgid 1\n0\n")},
        {"the reply after the MSGID field", std::string(whole).insert(whole.find("lines "), "msgid 1\n1\nreply 1\n5\n")},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        WaitingMessage read;
        EXPECT_FALSE(pexhost::decode_waiting_message(test.bytes, read));
    }
}

// A writer killed at each step of adding a message: before the rename there is no message
// (a temporary file at most, which nobody lists), after it there is one, delivered once.
TEST(outbox_crash, killed_while_adding_a_message_it_waits_whole_or_not_at_all) {
    struct Case {
        const char *name;
        OutboxWrite killed_after;
        // Whether the message counts as added when the kill lands: false up to the rename, true
        // from the rename on, even before the folder is synced.
        bool waits;
    } cases[] = {
        {"temporary written", OutboxWrite::temporary_written, false},
        {"temporary synced", OutboxWrite::temporary_synced, false},
        {"renamed", OutboxWrite::renamed, true},
        {"folder synced", OutboxWrite::folder_synced, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string base_path = directory.file("area");
        expect_killed_in([&] {
            Outbox outbox(directory.file("OUTBOX"));
            // The hook runs after the named step is done, so the kill leaves that step's result on
            // disk and nothing of the next one.
            outbox.set_after_write([&](OutboxWrite write) {
                if (write == test.killed_after)
                    kill(getpid(), SIGKILL);
            });
            WaitingMessage waiting = waiting_message(1, "area");
            (void)outbox.add(waiting);
        });
        // A new Outbox over the same folder sees just what the dead child left there.
        const Outbox outbox(directory.file("OUTBOX"));
        std::vector<WaitingMessage> waiting;
        std::vector<std::string> problems;
        ASSERT_TRUE(outbox.list(waiting, problems));
        EXPECT_TRUE(problems.empty()) << problems.front();
        ASSERT_EQ(waiting.size(), test.waits ? 1u : 0u);

        BaseAppender base(base_path);
        // Sequence 9 gives the parent's own posts a subject that differs from the waiting "Waiting
        // 1".
        NewMessage own = waiting_message(9, "area").message;
        post_after_delivery(base, outbox, "area", own);
        // The second round shows that delivery also took the message out of the outbox. With one
        // waiting message the total is 1 + 2 = 3; a repeated delivery would make it 4.
        post_after_delivery(base, outbox, "area", own); // nothing more to deliver
        std::vector<StoredMessage> messages;
        ASSERT_TRUE(BaseReader(base_path).read_all(messages));
        ASSERT_EQ(messages.size(), test.waits ? 3u : 2u);
        if (test.waits) {
            EXPECT_EQ(messages[0].subject, "Waiting 1");
        }
        // The vector may still hold the entry listed before, so the check below also needs list to
        // replace old contents, not add to them.
        ASSERT_TRUE(outbox.list(waiting, problems));
        EXPECT_TRUE(waiting.empty());
    }
}

// A writer delivering three waiting messages is killed at every step of the second one's
// delivery, up to the removal of its outbox file and the clearing of the post record. The
// next post delivers what is left and its own message: each waiting message once, in order.
TEST(outbox_crash, killed_while_delivering_each_message_is_stored_exactly_once) {
    struct Case {
        const char *name;
        AppendWrite killed_after; // in the second delivery; or, for removed, none
        // True moves the kill from the base's hook to the outbox's hook, at the removal of the
        // second file; killed_after is then ignored.
        bool at_removal;
    } cases[] = {
        {"post record", AppendWrite::post_record, false},
        {"text", AppendWrite::text, false},
        {"message header", AppendWrite::message_header, false},
        {"index record", AppendWrite::index_record, false},
        {"counters, before the outbox file is removed", AppendWrite::base_header, false},
        {"outbox file removed, before the record is cleared", AppendWrite::base_header, true},
        {"post record cleared", AppendWrite::post_record_cleared, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string base_path = directory.file("area");
        BaseAppender base(base_path);
        const BaseReader reader(base_path);
        // Two messages already in the base make the delivered ones start at number 3, so recovery
        // has earlier messages to leave intact.
        for (int sequence = 100; sequence < 102; ++sequence) {
            uint32_t number = 0;
            std::vector<std::string> repairs;
            ASSERT_TRUE(base.post(waiting_message(sequence, "area").message, number, repairs));
        }
        Outbox outbox(directory.file("OUTBOX"));
        for (int sequence = 1; sequence <= 3; ++sequence) {
            WaitingMessage waiting = waiting_message(sequence, "area");
            ASSERT_TRUE(outbox.add(waiting));
        }

        expect_killed_in([&] {
            // The child opens the base through an appender of its own, so the killing hook is not
            // set on the one the parent uses afterwards.
            BaseAppender killed(base_path);
            int appends = 0;
            killed.set_after_write([&](AppendWrite write) {
                // Each append announces itself by its post_record write, so this counts
                // deliveries. It must count before the test below: counting afterwards would let
                // the second post_record pass with appends at 1 and kill in the third delivery
                // instead.
                appends += write == AppendWrite::post_record;
                if (appends == 2 && write == test.killed_after && !test.at_removal)
                    kill(getpid(), SIGKILL);
            });
            Outbox killed_outbox(directory.file("OUTBOX"));
            int removals = 0;
            killed_outbox.set_after_write([&](OutboxWrite write) {
                // The && stops at other writes, so removals advances only when a file has been
                // removed, and the second removal is the one that matches.
                if (write == OutboxWrite::removed && ++removals == 2 && test.at_removal)
                    kill(getpid(), SIGKILL);
            });
            BaseWriter writer;
            std::vector<std::string> repairs;
            pexhost::DeliveryReport report;
            // If the base does not open, the child ends normally and expect_killed_in reports it.
            if (killed.open_for_writing(writer, repairs))
                (void)pexhost::deliver_waiting(writer, killed_outbox, "area", report);
        });

        // Recovery happens in here: opening has to deal with the half-done second delivery, then
        // delivery must store message 2 if it is missing and skip it if it is already in the base.
        post_after_delivery(base, outbox, "area", waiting_message(4, "area").message);
        std::vector<StoredMessage> messages;
        pexhost::Status status = reader.read_all(messages);
        ASSERT_TRUE(status) << status.message();
        // The two stored at the start, the three that waited, then the parent's own post: 2 + 3 +
        // 1 = 6 in every case, wherever the kill landed.
        const std::vector<std::string> expected = {"Waiting 100", "Waiting 101", "Waiting 1",
                                                   "Waiting 2",   "Waiting 3",   "Waiting 4"};
        ASSERT_EQ(messages.size(), expected.size());
        for (std::size_t index = 0; index < expected.size(); ++index) {
            // Numbers must run 1 to 6 without a gap, so a half-written message may not leave a
            // used-up number behind.
            EXPECT_EQ(messages[index].number, index + 1);
            EXPECT_EQ(messages[index].subject, expected[index]);
            EXPECT_FALSE(messages[index].deleted);
        }
        pexhost::BaseHeader header{};
        ASSERT_TRUE(reader.read_header(header));
        // The counter in the header is kept apart from the messages, so a kill between the index
        // record and the counters could leave it one short.
        EXPECT_EQ(header.active_messages, expected.size());
        std::vector<WaitingMessage> waiting;
        std::vector<std::string> problems;
        ASSERT_TRUE(outbox.list(waiting, problems));
        EXPECT_TRUE(waiting.empty()) << waiting.size() << " messages still wait";

        std::vector<nlohmann::json> shown;
        READ_THROUGH_JAMNNTPD(base_path, shown);
        ASSERT_EQ(shown.size(), expected.size());
        for (std::size_t index = 0; index < expected.size(); ++index) {
            EXPECT_EQ(shown[index]["subject"], expected[index]);
            // The text is compared with what BaseReader returned, so both readers must agree on
            // the same stored bytes.
            EXPECT_EQ(shown[index]["body"], jam_test::peer_body(messages[index].text));
        }
    }
}

} // namespace
