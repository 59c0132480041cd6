// The base as independent JAM software sees it: what this host posts read back through
// jamnntpd, and the bases crashmail tosses read by this host's reader and extended by its
// post.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/JamPeer.h"
#include "tests/support/ModuleVersion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using pexhost::BaseAppender;
using pexhost::BaseReader;
using pexhost::NewMessage;
using pexhost::StoredMessage;
using test_support::TemporaryDirectory;

// The sender and subject are compared with the message's own text decoded to UTF-8. The receiver
// needs an expected text of its own because a long one is cut on the way.
struct PeerCase {
    const char *name;
    NewMessage message;
    std::string shown_to; // UTF-8, as jamnntpd shows the receiver
};

// The last two values of each message are is_private and when; a when of 0 leaves out the date
// check.
std::vector<PeerCase> peer_cases() {
    return {
        {"worked example",
         {"SysOp", "John Caller", "Dropped carrier", {"Line one\n", QUENLOW_SIGNATURE_CP437}, true, 0x65E556BF},
         "John Caller"},
        {"public, empty line inside", {"John Caller", "All", "Hello", {"first\n", "\n", "third"}, false, 0}, "All"},
        {"CP437 box and letters",
         {"Frank \x81"
          "ber",
          "All",
          "Box \xC9\xCD\xBB",
          {"Box: \xC9\xCD\xBB umlaut: \x81 sharp s: \xE1"},
          false,
          0},
         "All"},
        {"receiver far over the limit is cut, not overflowed",
         {"SysOp", std::string(300, 'R'), "Long receiver", {"text"}, true, 0},
         std::string(99, 'R')}, // cut to 100 here; jamnntpd shows at most 99 bytes
        {"line with an LF inside", {"SysOp", "All", "Split", {"one\ntwo\n"}, false, 0}, "All"},
    };
}

TEST(jam_peer, jamnntpd_reads_what_we_post) {
    TemporaryDirectory directory;
    const std::string base_path = directory.file("area");
    BaseAppender base(base_path);
    const std::vector<PeerCase> cases = peer_cases();
    // One base takes the rows in order, so the row at index 0 becomes message 1, and index + 1 is
    // the number expected below.
    for (const PeerCase &test : cases) {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(test.message, number, repairs)) << test.name;
    }
    std::vector<json> shown;
    READ_THROUGH_JAMNNTPD(base_path, shown);
    ASSERT_EQ(shown.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const PeerCase &test = cases[index];
        const json &message = shown[index];
        SCOPED_TRACE(test.name);
        EXPECT_EQ(message["number"], index + 1);
        EXPECT_EQ(message["from"], jam_test::cp437_to_utf8(test.message.from));
        EXPECT_EQ(message["to"], test.shown_to);
        EXPECT_EQ(message["subject"], jam_test::cp437_to_utf8(test.message.subject));
        EXPECT_EQ(message["private"], test.message.is_private);
        // The expected body goes through the same steps as the posted one: "one\ntwo\n" is stored
        // as "one\rtwo\r" and shown as two lines with no line end after the last.
        EXPECT_EQ(message["body"], jam_test::peer_body(pexhost::jam_text_from_lines(test.message.lines)));
        if (test.message.when != 0) {
            // jamnntpd runs with TZ=UTC, so its Date header is the stored local clock.
            EXPECT_EQ(message["date_written"], pexhost::jam::jam_local_time(test.message.when));
        }
    }
}

// A thread as jamnntpd shows it: each reply's References names its original's Message-ID,
// and the MSGID and REPLYID subfields come through as written.
TEST(jam_peer, jamnntpd_threads_a_reply_under_its_original) {
    TemporaryDirectory directory;
    const std::string base_path = directory.file("area");
    BaseAppender base(base_path);
    // Position gives the number: messages 2 and 4 both reply to 1, 5 replies to 2 and so sits two
    // levels down, and 3 stands alone without a message ID.
    struct Post {
        uint32_t reply_to;
        bool with_message_id;
    } posts[] = {{0, true}, {1, true}, {0, false}, {1, true}, {2, true}};
    for (const Post &post : posts) {
        NewMessage message{"Sam Sysop", "John Caller", "Thread", {"text\n"}, false, 0};
        message.reply_to = post.reply_to;
        message.with_message_id = post.with_message_id;
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(message, number, repairs));
    }
    std::vector<json> shown;
    READ_THROUGH_JAMNNTPD(base_path, shown);
    ASSERT_EQ(shown.size(), std::size(posts));
    for (std::size_t index = 0; index < shown.size(); ++index) {
        const Post &post = posts[index];
        const json &message = shown[index];
        SCOPED_TRACE("message " + std::to_string(index + 1));
        // Even message 3, posted without an ID, must be shown with a Message-ID, so that header
        // does not depend on the MSGID subfield.
        ASSERT_TRUE(message["message_id"].is_string());
        if (post.reply_to == 0) {
            EXPECT_TRUE(message["references"].is_null()) << message["references"];
            EXPECT_TRUE(message["replyid"].is_null());
        } else {
            // reply_to counts from 1 and shown from 0, hence the - 1. A reply names its direct
            // original alone: message 5 refers to 2, not also to 1.
            EXPECT_EQ(message["references"], shown[post.reply_to - 1]["message_id"]);
            EXPECT_EQ(message["replyid"], shown[post.reply_to - 1]["msgid"]);
        }
        if (post.with_message_id) {
            EXPECT_EQ(message["msgid"], pexhost::message_id_of(base_path, static_cast<uint32_t>(index + 1)));
        } else {
            EXPECT_TRUE(message["msgid"].is_null());
        }
    }
}

// The crashmail bases are made once (crashwrite wants a second between packets, so that
// takes a few seconds) and copied per test.
class crashmail_reference : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A failure is kept as text and not asserted
    // here, so that SetUp can fail each test with the reason; an empty failure_ means the bases
    // are ready.
    static void SetUpTestSuite() {
        made_ = std::make_unique<TemporaryDirectory>("quenlow-crashmail");
        failure_ = test_support::make_crashmail_bases(made_->file("bases"));
        if (failure_.empty()) {
            // read_file gives empty text for a missing file, and that does not parse, so an absent
            // reference.json also ends up in failure_ and not as an exception out of the set-up.
            try {
                reference_ = json::parse(jam_test::read_file(made_->file("bases/reference.json")));
            } catch (const json::exception &error) {
                failure_ = std::string("reference.json does not parse: ") + error.what();
            }
        }
    }
    // Frees the directory when the suite ends, not during the destruction of static objects at
    // exit.
    static void TearDownTestSuite() { made_.reset(); }

    void SetUp() override {
        // A fatal failure here makes googletest skip the test body, so no test runs on bases that
        // were not made.
        ASSERT_TRUE(failure_.empty()) << failure_;
        // Each test works on its own copy, so the message one test posts cannot change the counts
        // another expects.
        std::filesystem::copy(made_->file("bases"), directory_.path(), std::filesystem::copy_options::recursive);
    }

    std::string base_path(const std::string &name) const { return directory_.file(name); }

    static std::unique_ptr<TemporaryDirectory> made_;
    static std::string failure_;
    static json reference_;
    TemporaryDirectory directory_;
};

std::unique_ptr<TemporaryDirectory> crashmail_reference::made_;
std::string crashmail_reference::failure_;
json crashmail_reference::reference_;

// True when the text's first lines are the expected ones (UTF-8 lines against CP437 text).
void expect_body_starts_with(const std::string &text, const json &lines) {
    // peer_body drops the last line end. Putting one back lets a text that consists of exactly the
    // expected lines match, since each of those is given an LF.
    std::string body = jam_test::peer_body(text) + "\n";
    std::string expected;
    for (const json &line : lines)
        expected += line.get<std::string>() + "\n";
    // The LF also makes the last expected line match as a whole, not as the start of a longer one.
    // A body shorter than expected is compared as it is and fails.
    EXPECT_EQ(body.substr(0, expected.size()), expected);
}

// crashmail's CRC fields are wrong (a signed-char table index), so nothing here may rely
// on ToCRC or MSGIDcrc: the reader finds messages through header offsets alone.
TEST_F(crashmail_reference, our_reader_reads_crashmail_bases) {
    for (const char *name : {"refecho", "netmail"}) {
        SCOPED_TRACE(name);
        const json &expected = reference_.at(name);
        // With no expected messages the loop below would check nothing, and an empty base would
        // pass.
        ASSERT_FALSE(expected.empty());
        const BaseReader base(base_path(name));
        std::vector<StoredMessage> messages;
        pexhost::Status status = base.read_all(messages);
        ASSERT_TRUE(status) << status.message();
        ASSERT_EQ(messages.size(), expected.size());
        pexhost::BaseHeader header{};
        ASSERT_TRUE(base.read_header(header));
        // The count stored in the header is checked against the messages really read, a second way
        // to the same number.
        EXPECT_EQ(header.active_messages, messages.size());
        for (std::size_t index = 0; index < messages.size(); ++index) {
            const json &want = expected[index];
            const StoredMessage &got = messages[index];
            SCOPED_TRACE(want["subject"].get<std::string>());
            EXPECT_EQ(got.number, want["number"].get<uint32_t>());
            EXPECT_EQ(jam_test::cp437_to_utf8(got.from), want["from"]);
            EXPECT_EQ(jam_test::cp437_to_utf8(got.to), want["to"]);
            EXPECT_EQ(jam_test::cp437_to_utf8(got.subject), want["subject"]);
            EXPECT_EQ((got.attribute & pexhost::jam::attribute_private) != 0, want["private"]);
            EXPECT_FALSE(got.deleted);
            expect_body_starts_with(got.text, want["body_starts_with"]);
        }
    }
}

TEST_F(crashmail_reference, our_post_extends_a_crashmail_base_for_jamnntpd) {
    BaseAppender base(base_path("refecho"));
    NewMessage message{"SysOp", "Alice Sender", "Local answer", {"Posted by the host.\n"}, false, 0};
    uint32_t number = 0;
    std::vector<std::string> repairs;
    pexhost::Status status = base.post(message, number, repairs);
    ASSERT_TRUE(status) << status.message();
    // refecho holds five messages before this, so the post gets 6 and is found at shown[5].
    EXPECT_EQ(number, 6u);
    // No repairs means that the post took crashmail's base as it stood. The streamed
    // repairs.front() is evaluated only if the check fails, when the list has an element.
    EXPECT_TRUE(repairs.empty()) << repairs.front();

    std::vector<json> shown;
    READ_THROUGH_JAMNNTPD(base_path("refecho"), shown);
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[2]["from"], "SysOp"); // crashmail's messages are still there
    EXPECT_EQ(shown[5]["from"], "SysOp");
    EXPECT_EQ(shown[5]["to"], "Alice Sender");
    EXPECT_EQ(shown[5]["subject"], "Local answer");
    EXPECT_EQ(shown[5]["body"], "Posted by the host.");
}

} // namespace
