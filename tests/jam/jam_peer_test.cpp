// The base as independent JAM software sees it: what this host posts read back through
// jamnntpd, and the bases crashmail tosses read by this host's reader and extended by its
// post.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/MessageBase.h"
#include "tests/jam/JamTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using jam_test::Json;
using jam_test::PeerOutcome;
using jam_test::TempDir;
using pexhost::MessageBase;
using pexhost::NewMessage;
using pexhost::StoredMessage;

// Reads the base through the peer, or ends the test as skipped when the peer cannot run.
#define READ_THROUGH_PEER_OR_SKIP(base, messages)                                       \
    do {                                                                                 \
        std::string peer_detail;                                                         \
        PeerOutcome peer_outcome = jam_test::read_through_peer(base, messages, peer_detail); \
        if (peer_outcome == PeerOutcome::skipped)                                        \
            GTEST_SKIP() << peer_detail;                                                 \
        ASSERT_EQ(peer_outcome, PeerOutcome::read) << peer_detail;                       \
    } while (false)

struct PeerCase {
    const char *name;
    NewMessage message;
    std::string shown_to;   // UTF-8, as jamnntpd shows the receiver
};

std::vector<PeerCase> peer_cases() {
    return {
        {"worked example",
         {"SysOp", "John Caller", "Dropped carrier", {"Line one\n", "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE"}, true, 0x65E556BF},
         "John Caller"},
        {"public, empty line inside",
         {"John Caller", "All", "Hello", {"first\n", "\n", "third"}, false, 0},
         "All"},
        {"CP437 box and letters",
         {"Frank \x81" "ber", "All", "Box \xC9\xCD\xBB", {"Box: \xC9\xCD\xBB umlaut: \x81 sharp s: \xE1"}, false, 0},
         "All"},
        {"receiver far over the limit is cut, not overflowed",
         {"SysOp", std::string(300, 'R'), "Long receiver", {"text"}, true, 0},
         std::string(99, 'R')},   // cut to 100 here; jamnntpd shows at most 99 bytes
        {"line with an LF inside",
         {"SysOp", "All", "Split", {"one\ntwo\n"}, false, 0},
         "All"},
    };
}

TEST(jam_peer, jamnntpd_reads_what_we_post) {
    TempDir directory;
    const std::string base_path = directory.file("area");
    MessageBase base(base_path);
    const std::vector<PeerCase> cases = peer_cases();
    for (const PeerCase &test : cases) {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(test.message, number, repairs)) << test.name;
    }
    std::vector<Json> shown;
    READ_THROUGH_PEER_OR_SKIP(base_path, shown);
    ASSERT_EQ(shown.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const PeerCase &test = cases[index];
        const Json &message = shown[index];
        SCOPED_TRACE(test.name);
        EXPECT_EQ(message["number"].number, static_cast<double>(index + 1));
        EXPECT_EQ(message["from"].text, jam_test::cp437_to_utf8(test.message.from));
        EXPECT_EQ(message["to"].text, test.shown_to);
        EXPECT_EQ(message["subject"].text, jam_test::cp437_to_utf8(test.message.subject));
        EXPECT_EQ(message["private"].boolean, test.message.is_private);
        EXPECT_EQ(message["body"].text, jam_test::peer_body(pexhost::jam_text_from_lines(test.message.lines)));
        if (test.message.when != 0) {
            // jamnntpd runs with TZ=UTC, so its Date header is the stored local clock.
            EXPECT_EQ(message["date_written"].number,
                      static_cast<double>(pexhost::jam::jam_local_time(test.message.when)));
        }
    }
}

// The crashmail bases are made once (the script takes a few seconds) and copied per test.
class CrashmailReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        made_ = std::make_unique<TempDir>();
        std::string output;
        int code = jam_test::run_command(
            "bash '" + std::string(QUENLOW_SOURCE_DIR) + "/../shared/tools/make_reference_jam.sh' '" +
                made_->path() + "/bases' 2>&1",
            output);
        if (code == 2 || code == 127)
            skip_reason_ = "crashmail is not installed (Debian package crashmail): " + output;
        else if (code != 0)
            failure_ = "make_reference_jam.sh exited with " + std::to_string(code) + ": " + output;
        else if (!jam_test::parse_json(jam_test::read_file(made_->path() + "/bases/reference.json"), reference_))
            failure_ = "reference.json does not parse";
    }
    static void TearDownTestSuite() { made_.reset(); }

    void SetUp() override {
        if (!skip_reason_.empty())
            GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        std::filesystem::copy(made_->path() + "/bases", directory_.path(),
                              std::filesystem::copy_options::recursive);
    }

    std::string base_path(const std::string &name) const { return directory_.file(name); }

    static std::unique_ptr<TempDir> made_;
    static std::string skip_reason_, failure_;
    static Json reference_;
    TempDir directory_;
};

std::unique_ptr<TempDir> CrashmailReference::made_;
std::string CrashmailReference::skip_reason_, CrashmailReference::failure_;
Json CrashmailReference::reference_;

// True when the text's first lines are the expected ones (UTF-8 lines against CP437 text).
void expect_body_starts_with(const std::string &text, const Json &lines) {
    std::string body = jam_test::peer_body(text) + "\n";
    std::string expected;
    for (const Json &line : lines.items)
        expected += line.text + "\n";
    EXPECT_EQ(body.substr(0, expected.size()), expected);
}

// crashmail's CRC fields are wrong (a signed-char table index), so nothing here may rely
// on ToCRC or MSGIDcrc: the reader finds messages through header offsets alone.
TEST_F(CrashmailReference, our_reader_reads_crashmail_bases) {
    for (const char *name : {"refecho", "netmail"}) {
        SCOPED_TRACE(name);
        const Json &expected = reference_["bases"][name];
        ASSERT_FALSE(expected.items.empty());
        MessageBase base(base_path(name));
        std::vector<StoredMessage> messages;
        pexhost::Status status = base.read_all(messages);
        ASSERT_TRUE(status) << status.message();
        ASSERT_EQ(messages.size(), expected.items.size());
        pexhost::BaseHeader header{};
        ASSERT_TRUE(base.read_header(header));
        EXPECT_EQ(header.active_messages, messages.size());
        for (std::size_t index = 0; index < messages.size(); ++index) {
            const Json &want = expected.items[index];
            const StoredMessage &got = messages[index];
            SCOPED_TRACE(want["subject"].text);
            EXPECT_EQ(got.number, static_cast<uint32_t>(want["number"].number));
            EXPECT_EQ(jam_test::cp437_to_utf8(got.from), want["from"].text);
            EXPECT_EQ(jam_test::cp437_to_utf8(got.to), want["to"].text);
            EXPECT_EQ(jam_test::cp437_to_utf8(got.subject), want["subject"].text);
            EXPECT_EQ((got.attribute & pexhost::jam::attribute_private) != 0, want["private"].boolean);
            EXPECT_FALSE(got.deleted);
            expect_body_starts_with(got.text, want["body_starts_with"]);
        }
    }
}

TEST_F(CrashmailReference, our_post_extends_a_crashmail_base_for_jamnntpd) {
    MessageBase base(base_path("refecho"));
    NewMessage message{"SysOp", "Alice Sender", "Local answer", {"Posted by the host.\n"}, false, 0};
    uint32_t number = 0;
    std::vector<std::string> repairs;
    pexhost::Status status = base.post(message, number, repairs);
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(number, 6u);
    EXPECT_TRUE(repairs.empty()) << repairs.front();

    std::vector<Json> shown;
    READ_THROUGH_PEER_OR_SKIP(base_path("refecho"), shown);
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[2]["from"].text, "SysOp");   // crashmail's messages are still there
    EXPECT_EQ(shown[5]["from"].text, "SysOp");
    EXPECT_EQ(shown[5]["to"].text, "Alice Sender");
    EXPECT_EQ(shown[5]["subject"].text, "Local answer");
    EXPECT_EQ(shown[5]["body"].text, "Posted by the host.");
}

} // namespace
