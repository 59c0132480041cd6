// `pexhost msgs post` as the sysop runs it: UTF-8 text from standard input or a file stored
// as CP437 from the sysop, a reply threaded to its original, the caller told of new mail,
// and every refusal said with nothing posted.
#include "tests/support/JamLock.h"
#include "tests/support/JamThread.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"

#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

namespace fs = std::filesystem;
using test_support::run_program;

namespace {

// Drives the built pexhost binary as a child process against a private copy of the demo system
// directory, then reads the message base back through the library, so the checks rest on what
// reached the files and not only on what the program said. The fixture prepares the directory with
// one user, runs a post with given options and text, and reads back what is stored. Each post is
// its own process, so what one leaves to the next is on disk, and expected message numbers follow
// from the order of the posts in a test.
const std::string pexhost_program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";

// The demo's system directory with John Caller in its user base.
struct message_post : testing::Test {
    // Members are initialised in the order they are declared: root reads directory, and base reads
    // root. Moving one above the member it needs would use it before it exists.
    test_support::TemporaryDirectory directory{"pexhost-post"};
    std::string root = directory.path();
    // The path of the base without an extension. The header file is this plus ".jhr", and the
    // thread helpers take the same stem.
    std::string base = root + "/msgbase/sysop";

    // A fatal failure in here keeps gtest from running the test body, so no test works on a
    // half-prepared directory.
    void SetUp() override {
        fs::copy(fs::path(QUENLOW_SOURCE_DIR) / "demo/sysdir", root, fs::copy_options::recursive);
        // The store is local to SetUp, so this process has closed the user base before a test
        // starts a pexhost that opens it.
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open(root + "/users.db", store).ok());
        pexhost::UserFields john;
        john.name = "John Caller";
        john.language = "English";
        john.level = 20;
        ASSERT_TRUE(store->add(john).ok());
    }
    // Posts to area 1. The options follow the fixed arguments, and text becomes the child's
    // standard input, even when the options name a file.
    test_support::ProgramRun post(std::vector<std::string> options, const std::string &text) {
        std::vector<std::string> args{"msgs", "post", "1", "--sysdir", root};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(pexhost_program, args, text);
    }
    // Takes a new snapshot at each call, so a test calls it again after each post. A header file
    // that does not exist counts as an empty base, not as a failure.
    std::vector<pexhost::StoredMessage> messages() {
        std::vector<pexhost::StoredMessage> all;
        if (fs::exists(base + ".jhr")) {
            EXPECT_TRUE(pexhost::BaseReader(base).read_all(all).ok());
        }
        return all;
    }
};

TEST_F(message_post, utf8_text_is_posted_from_the_sysop_in_cp437_and_the_caller_is_told) {
    // The text is split before the "e" because a hex escape takes in every hex digit that follows:
    // "\x9Fe" would be read as one escape. The expected text is split for the same reason.
    const test_support::ProgramRun posted = post(
        {"--to", "John Caller", "--subject", "Re: Your appeal \xC3\xA9t\xC3\xA9", "--private"},
        "Dear John,\r\n\r\nGr\xC3\xBC\xC3\x9F"
        "e \xE2\x96\xA0 \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n\tlast");
    ASSERT_EQ(posted.status, 0) << posted.err;
    EXPECT_EQ(posted.out, "message 1 posted in area 1 (Local sysop mail)\n");
    EXPECT_EQ(posted.err, "");
    std::vector<pexhost::StoredMessage> stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].from, "Sam Sysop");
    EXPECT_EQ(stored[0].to, "John Caller");
    // Each é is two bytes in UTF-8 and the single byte 0x82 in code page 437.
    EXPECT_EQ(stored[0].subject, "Re: Your appeal \x82t\x82");
    // CR LF and a bare LF both end up as one CR, the tab stays, and a last line without a line end
    // gets one. The characters shrink to a byte each: C3 BC becomes 81, C3 9F becomes E1, and the
    // three box-drawing characters go from nine bytes to three.
    EXPECT_EQ(stored[0].text, "Dear John,\r\rGr\x81\xE1"
                              "e \xFE \xC9\xCD\xBB\r\tlast\r");
    EXPECT_NE(stored[0].attribute & 0x4u, 0u) << "private";
    EXPECT_TRUE(test_support::thread_fields(base, 1).has_msgid);

    // The caller logs on in a process of its own, so the count of new mail can only come from what
    // the post left on disk.
    const test_support::ProgramRun logon = run_program(
        pexhost_program, {"session", "--sysdir", root, "--user", "John Caller", "--color", "never"}, "logoff\n");
    ASSERT_EQ(logon.status, 0) << logon.err;
    EXPECT_NE(logon.out.find("You have 1 new message"), std::string::npos) << logon.out;
}

TEST_F(message_post, a_reply_from_a_file_joins_its_original_s_thread) {
    ASSERT_EQ(post({"--to", "John Caller", "--subject", "Appeal"}, "First\n").status, 0);
    test_support::write_file(root + "/reply.txt", "Granted.\n");
    // Standard input is empty here, so the text found below must have come from the file.
    const test_support::ProgramRun reply = post(
        {"--to", "John Caller", "--subject", "Re: Appeal", "--reply", "1", "--file", root + "/reply.txt"}, "");
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, "message 2 posted in area 1 (Local sysop mail), a reply to message 1\n");
    // Fatal, because the next line indexes the second message.
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1].text, "Granted.\r");
    const test_support::ThreadFields fields = test_support::thread_fields(base, 2);
    EXPECT_EQ(fields.reply_to, 1u);
    // The link is kept in two ways: by message number, checked above, and by the original's
    // message id, which must be copied exactly.
    EXPECT_EQ(fields.replyid, test_support::thread_fields(base, 1).msgid);
    EXPECT_EQ(test_support::replies_to(base, 1), std::vector<uint32_t>{2});
    // The sysop sees which message it answers; the original names none.
    const test_support::ProgramRun shown = run_program(pexhost_program, {"msgs", "1", "2", "--sysdir", root});
    // The searched text runs over line ends, so it also pins which line follows which.
    EXPECT_NE(shown.out.find("Subject: Re: Appeal\nDate:    "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\nAnswers: message 1\nFlags:"), std::string::npos) << shown.out;
    EXPECT_EQ(run_program(pexhost_program, {"msgs", "1", "1", "--sysdir", root}).out.find("Answers:"), std::string::npos);
}

// Several sysop shells replying to one message at once, each its own process taking the
// base's lock in turn: every reply is in the original's chain once, in the order of their
// numbers.
TEST_F(message_post, replies_posted_at_once_by_separate_processes_all_join_the_thread) {
    // Message 1 is the original, so eight writers give replies 2 to 9.
    constexpr uint32_t writers = 8;
    ASSERT_EQ(post({"--to", "John Caller", "--subject", "Appeal"}, "First\n").status, 0);
    test_support::write_file(root + "/reply.txt", "Granted.\n");
    std::vector<test_support::RunningProgram> running;
    // All the children are started before the first is waited for. Starting and finishing them one
    // by one would never let two compete for the base.
    for (uint32_t writer = 0; writer < writers; ++writer)
        running.push_back(test_support::start_program(pexhost_program, {"msgs", "post", "1", "--sysdir", root, "--to",
                                                                        "John Caller", "--subject", "Re: Appeal",
                                                                        "--reply", "1", "--file", root + "/reply.txt"}));
    for (test_support::RunningProgram &program : running) {
        const test_support::ProgramRun run = test_support::finish_program(program, "");
        EXPECT_EQ(run.status, 0) << run.err;
    }
    // Serves as the list of numbers to look up and as the expected chain. A reply that overwrote
    // another's link would leave a number out of the chain and make the two lists differ.
    std::vector<uint32_t> numbers;
    for (uint32_t number = 2; number <= writers + 1; ++number) {
        numbers.push_back(number);
        EXPECT_EQ(test_support::thread_fields(base, number).reply_to, 1u) << number;
    }
    EXPECT_EQ(test_support::replies_to(base, 1), numbers);
}

// A reply posted while another program holds the base past LockWait waits in the outbox,
// and the next post delivers it first, still a reply, once.
TEST_F(message_post, a_reply_to_a_locked_base_waits_in_the_outbox_and_is_delivered_once) {
    std::string ini = test_support::read_file(root + "/pexhost.ini");
    // "[System]\n" is 9 characters, so the position found plus 9 is the start of the line below
    // the section's heading.
    ini.insert(ini.find("[System]\n") + 9, "LockWait = 100\n");
    test_support::write_file(root + "/pexhost.ini", ini);
    ASSERT_EQ(post({"--to", "John Caller", "--subject", "Appeal"}, "First\n").status, 0);
    {
        // This process holds the lock itself, and the block ends the holder's life before the next
        // post, which has to get the base.
        test_support::JamLockHolder holder(base + ".jhr", F_SETLK, F_WRLCK);
        ASSERT_TRUE(holder.locked());
        const test_support::ProgramRun waiting = post({"--to", "John Caller", "--subject", "Re: Appeal", "--reply", "1"},
                                                      "Granted.\n");
        // A message kept in the outbox counts as a success for the sysop, so the status is 0
        // although nothing is in the base yet.
        ASSERT_EQ(waiting.status, 0) << waiting.err;
        EXPECT_NE(waiting.out.find("the message waits in the outbox as OUTBOX/"), std::string::npos) << waiting.out;
        // This must stay below the post. Record locks belong to the process and go when it closes
        // any descriptor of the file, so reading the base here earlier could give up the lock
        // under test.
        EXPECT_EQ(messages().size(), 1u);
    }
    const test_support::ProgramRun next = post({"--to", "John Caller", "--subject", "Later"}, "Next\n");
    ASSERT_EQ(next.status, 0) << next.err;
    // Number 3 and not 2, because the waiting reply was delivered first and took 2.
    EXPECT_EQ(next.out, "message 3 posted in area 1 (Local sysop mail)\n");
    ASSERT_EQ(messages().size(), 3u);
    EXPECT_EQ(messages()[1].subject, "Re: Appeal");
    EXPECT_EQ(test_support::thread_fields(base, 2).reply_to, 1u);
    EXPECT_EQ(test_support::replies_to(base, 1), std::vector<uint32_t>{2});
    EXPECT_NE(test_support::read_file(root + "/PEXHOST.LOG").find("message 2 in area 1 from Sam Sysop to John Caller"),
              std::string::npos);
    // One more post makes four messages. A reply still left in the outbox after its delivery would
    // be posted again and make five.
    ASSERT_EQ(post({"--to", "John Caller", "--subject", "Last"}, "Last\n").status, 0);
    EXPECT_EQ(messages().size(), 4u) << "delivered once";
}

TEST_F(message_post, what_cannot_be_posted_is_refused_by_name_and_nothing_is_posted) {
    ASSERT_EQ(post({"--to", "John Caller", "--subject", "Kept"}, "There\n").status, 0);
    // The longest subject taken. One case below adds an "s" to reach 72 bytes, and the end of the
    // test posts these 71 as they are.
    const std::string subject_71(71, 's');
    const struct {
        const char *name;
        std::vector<std::string> options;
        // Columns count characters, not bytes: in the second line of the escape sequence case é
        // takes two bytes, yet the escape is at column 2. The NUL case gives its length of 5,
        // since a string made from a plain literal would end at the NUL.
        std::string text;
        // 2 is for a command line that is incomplete or malformed, as with a missing --to or a
        // reply to 0; 1 is for a well-formed one whose content, names or files are refused.
        int status;
        std::string said; // part of standard error
    } cases[] = {
        {"a character code page 437 lacks",
         {"--to", "John Caller", "--subject", "x"},
         "fine\nZo\xD1\x91 more\n",
         1,
         "standard input, line 2, column 3: \"Zo\xD1\x91 more\" has a character that code page 437 does not have "
         "(U+0451 at character 3)"},
        {"bytes that are not UTF-8", {"--to", "John Caller", "--subject", "x"}, "\x81\n", 1, "line 1, column 1:"},
        {"an escape sequence",
         {"--to", "John Caller", "--subject", "x"},
         "a\n\xC3\xA9\x1B[2J\n",
         1,
         "line 2, column 2: a control character (byte 0x1B)"},
        {"a NUL byte",
         {"--to", "John Caller", "--subject", "x"},
         std::string("ab\0c\n", 5),
         1,
         "line 1, column 3: a control character (byte 0x00)"},
        {"a CR inside a line", {"--to", "John Caller", "--subject", "x"}, "a\rb\n", 1, "line 1, column 2"},
        {"an empty text", {"--to", "John Caller", "--subject", "x"}, "", 1, "the text is empty"},
        {"blank lines only", {"--to", "John Caller", "--subject", "x"}, "\n \t\r\n", 1, "the text is empty"},
        {"a text past 1 MiB",
         {"--to", "John Caller", "--subject", "x"},
         std::string((1 << 20) + 1, 'x'),
         1,
         "standard input holds more than the 1048576 bytes a message takes"},
        {"a subject of 72 bytes",
         {"--to", "John Caller", "--subject", subject_71 + "s"},
         "x\n",
         1,
         "--subject is 72 bytes, more than the 71"},
        {"a subject code page 437 lacks",
         {"--to", "John Caller", "--subject", "\xE2\x82\xAC"},
         "x\n",
         1,
         "--subject: \"\xE2\x82\xAC\" has a character"},
        {"a name with an escape", {"--to", "John\x1B[H", "--subject", "x"}, "x\n", 1, "--to holds a control character"},
        {"a name too long for a user",
         {"--to", std::string(36, 'n'), "--subject", "x"},
         "x\n",
         1,
         "longer than a user's name can be"},
        {"a reply to a message not there",
         {"--to", "John Caller", "--subject", "x", "--reply", "9"},
         "x\n",
         1,
         "message 9 is not in area 1"},
        {"a file not there",
         {"--to", "John Caller", "--subject", "x", "--file", "/nonexistent/x"},
         "",
         1,
         "cannot read /nonexistent/x"},
        {"no --to", {"--subject", "x"}, "x\n", 2, "--to NAME is required"},
        {"no --subject", {"--to", "John Caller"}, "x\n", 2, "--subject TEXT is required"},
        {"a reply to 0", {"--to", "John Caller", "--subject", "x", "--reply", "0"}, "x\n", 2, "--reply takes a message number"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const test_support::ProgramRun run = post(test.options, test.text);
        EXPECT_EQ(run.status, test.status) << run.err;
        EXPECT_NE(run.err.find(test.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // Only the message posted at the top is there after each case, so the cases do not depend
        // on their order.
        EXPECT_EQ(messages().size(), 1u);
    }
    // 71 bytes are a subject, and a name no user has is posted, with a note.
    const test_support::ProgramRun longest = post({"--to", "Nobody Known", "--subject", subject_71}, "x\n");
    EXPECT_EQ(longest.status, 0) << longest.err;
    EXPECT_NE(longest.err.find("note: no user is named Nobody Known"), std::string::npos) << longest.err;
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1].subject, subject_71);
    // So is a text of exactly 1 MiB.
    const std::string longest_text = std::string((1 << 20) - 1, 'x') + "\n";
    EXPECT_EQ(post({"--to", "John Caller", "--subject", "Long"}, longest_text).status, 0);
    ASSERT_EQ(messages().size(), 3u);
    // The sizes agree because the one LF becomes one CR and no further line end is added.
    EXPECT_EQ(messages()[2].text.size(), longest_text.size());
}

} // namespace
