// A caller's reading kept in a JAM base: where the .jlr record goes (a table over buffers),
// and record_reading on real files, read back from the format's facts alone (record and
// header offsets, the CRC of a name, the MSG_READ bit) with every other byte compared to
// what it was; then jamnntpd still reads every message.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/LastReadKeeper.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/JamPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jam_test::read_file;
using jam_test::u32_at;
using jam_test::write_file;
using pexhost::BaseAppender;
using pexhost::LastReadKeeper;
using pexhost::NewMessage;
using pexhost::ReadingChange;
using pexhost::ReadingMark;
using test_support::TemporaryDirectory;
using Kind = pexhost::jam::LastReadPlan::Kind;

// From the format's facts: the JAM CRC of "John Caller"; a freed record's user fields.
constexpr uint32_t john_crc = 0x5706A1FFu;
constexpr uint32_t freed = 0xFFFFFFFFu;
constexpr uint32_t msg_read = 0x00000008u;

// One 16-byte .jlr record: UserCRC, UserID, LastReadMsg, HighReadMsg, little-endian.
std::string record(uint32_t crc, uint32_t id, uint32_t last, uint32_t high) {
    std::string bytes;
    for (uint32_t value : {crc, id, last, high})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    return bytes;
}

TEST(last_read_plan, finds_reuses_or_adds_the_readers_record) {
    const std::string other = record(0x12345678u, 2, 9, 9);
    const std::string john = record(john_crc, 7, 3, 8);
    const std::string free_slot = record(freed, freed, 4, 4);
    struct Case {
        const char *name;
        std::string file;
        Kind kind;
        std::size_t offset;
        uint32_t last, high;
        bool problem;
    } cases[] = {
        {"empty file: added at the start", "", Kind::Added, 0, 5, 5, false},
        {"another user's record: added after it", other, Kind::Added, 16, 5, 5, false},
        {"own record: updated, HighReadMsg kept when higher", other + john, Kind::Updated, 16, 5, 8, false},
        {"freed record: reused", other + free_slot + other, Kind::Reused, 16, 5, 5, false},
        {"own record wins over a freed one before it", free_slot + john, Kind::Updated, 16, 5, 8, false},
        {"same CRC, another number: not the reader's", record(john_crc, 8, 1, 1), Kind::Added, 16, 5, 5, false},
        {"17 bytes with the own record: updated, damage told", john + "x", Kind::Updated, 0, 5, 8, true},
        {"17 bytes without it: no record added across the broken one", other + "x", Kind::NotKept, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pexhost::jam::LastReadPlan plan = pexhost::jam::plan_last_read(c.file, john_crc, 7, 5);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(!plan.problem.empty(), c.problem) << plan.problem;
        if (c.kind == Kind::NotKept)
            continue;
        EXPECT_EQ(plan.offset, c.offset);
        EXPECT_EQ(pexhost::jam::encode_last_read_record(plan.after), record(john_crc, 7, c.last, c.high));
    }
}

// A base with three messages: 1 private to John Caller, 2 to All, 3 private to John again.
class keeping_a_reading : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto &[to, is_private] :
             std::vector<std::pair<std::string, bool>>{{"John Caller", true}, {"All", false}, {"John Caller", true}}) {
            NewMessage message{"Sam Sysop", to, "Hello", {"Text"}, is_private, 1700000000};
            uint32_t number = 0;
            std::vector<std::string> repairs;
            ASSERT_TRUE(BaseAppender(directory.file("area")).post(message, number, repairs));
        }
    }
    std::string file(const char *extension) const { return read_file(directory.file("area") + extension); }
    // The offset of message n's header, from its .jdx record (HdrOffset at +4).
    uint32_t header_offset(uint32_t n) const { return u32_at(file(".jdx"), (n - 1) * 8 + 4); }
    ReadingChange read_as_john(uint32_t number, bool mark, std::time_t when = 1700001000) {
        ReadingChange change;
        EXPECT_TRUE(base.record_reading(ReadingMark{john_crc, 7, number, mark, when}, change));
        return change;
    }

    jam_test::TimeZone zone{"UTC"}; // DateReceived is then the moment itself
    TemporaryDirectory directory;
    LastReadKeeper base{directory.file("area")};
};

TEST_F(keeping_a_reading, moves_the_record_and_marks_only_the_private_message_read) {
    const std::string headers = file(".jhr"), texts = file(".jdt"), index = file(".jdx");
    ASSERT_EQ(file(".jlr"), "");

    read_as_john(1, true);
    EXPECT_EQ(file(".jlr"), record(john_crc, 7, 1, 1));
    std::string expected = headers;
    const uint32_t at = header_offset(1);
    const auto put = [&](std::size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            expected[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(8, u32_at(headers, 8) + 1); // ModCounter
    put(at + 40, 1700001000);       // DateReceived
    put(at + 52, u32_at(headers, at + 52) | msg_read);
    EXPECT_EQ(file(".jhr"), expected) << "only ModCounter, DateReceived and Attribute change";
    EXPECT_EQ(file(".jdt"), texts);
    EXPECT_EQ(file(".jdx"), index);

    // A message to All is never marked; reading backwards keeps HighReadMsg.
    read_as_john(2, false);
    EXPECT_EQ(file(".jhr"), expected);
    read_as_john(1, true);
    EXPECT_EQ(file(".jhr"), expected) << "marked once: the first DateReceived stays";
    EXPECT_EQ(file(".jlr"), record(john_crc, 7, 1, 2));

    std::vector<nlohmann::json> peer;
    READ_THROUGH_JAMNNTPD(directory.file("area"), peer);
    EXPECT_EQ(peer.size(), 3u);
}

TEST_F(keeping_a_reading, another_readers_record_and_a_freed_one_stay_theirs) {
    const std::string anna = record(0x0BADCAFEu, 3, 2, 2);
    write_file(directory.file("area.jlr"), anna + record(freed, freed, 0, 0));
    read_as_john(3, true);
    EXPECT_EQ(file(".jlr"), anna + record(john_crc, 7, 3, 3));
}

TEST_F(keeping_a_reading, a_damaged_or_missing_last_read_file) {
    // 17 bytes: the broken record is not written across, and the file stays as it was.
    const std::string broken = record(0x0BADCAFEu, 3, 2, 2) + "x";
    write_file(directory.file("area.jlr"), broken);
    ReadingChange change = read_as_john(2, false);
    EXPECT_FALSE(change.record_kept);
    ASSERT_EQ(change.problems.size(), 1u);
    EXPECT_NE(change.problems[0].find("17 bytes"), std::string::npos) << change.problems[0];
    EXPECT_EQ(file(".jlr"), broken);

    // Missing: made, with the reader's record alone.
    ASSERT_EQ(std::remove(directory.file("area.jlr").c_str()), 0);
    change = read_as_john(2, false);
    EXPECT_TRUE(change.last_read_created);
    EXPECT_EQ(file(".jlr"), record(john_crc, 7, 2, 2));
}

TEST_F(keeping_a_reading, a_plan_tells_the_change_and_writes_nothing) {
    const std::string headers = file(".jhr");
    ReadingChange change;
    ASSERT_TRUE(base.plan_reading(ReadingMark{john_crc, 7, 3, true, 1700001000}, change));
    EXPECT_TRUE(change.record_kept);
    EXPECT_EQ(change.high_read_after, 3u);
    EXPECT_TRUE(change.header_marked);
    EXPECT_EQ(file(".jhr"), headers);
    EXPECT_EQ(file(".jlr"), "");
}

TEST_F(keeping_a_reading, a_header_that_is_not_the_messages_is_never_marked) {
    // Message 3's index record pointed at message 1's header: the numbers disagree.
    std::string index = file(".jdx");
    index.replace(2 * 8 + 4, 4, index.substr(4, 4));
    write_file(directory.file("area.jdx"), index);
    const std::string headers = file(".jhr");
    ReadingChange change;
    EXPECT_FALSE(base.record_reading(ReadingMark{john_crc, 7, 3, true, 1700001000}, change));
    EXPECT_EQ(file(".jhr"), headers);
    EXPECT_EQ(file(".jlr"), "");
}

} // namespace
