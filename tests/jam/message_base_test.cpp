// The append and the reader on real files in a temporary directory: the byte-exact worked example, read
// back of what was posted, the lock, repairs of a torn tail, deleted messages, refusals,
// and the reader on damaged bases.
#include "pexhost/common/FileDescriptor.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/LastReadFiles.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JamLock.h"
#include "tests/support/ModuleVersion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using jam_test::read_file;
using jam_test::u32_at;
using jam_test::write_file;
using pexhost::BaseAppender;
using pexhost::BaseHeader;
using pexhost::BaseReader;
using pexhost::NewMessage;
using pexhost::StoredMessage;
using test_support::TemporaryDirectory;

// Pairs hex digits into bytes and skips everything else, so the expected dumps can be spaced and
// split over lines at will. "4a 41" gives the two bytes 0x4A 0x41. An unpaired last digit adds no
// byte, because a byte is pushed only at the second digit.
std::string from_hex(const std::string &hex) {
    std::string bytes;
    unsigned value = 0;
    int digits = 0;
    for (char character : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(character)))
            continue;
        // The high digit comes first: for "4a" value is 4 after one step, then 4 * 16 + 10 = 74,
        // which is 0x4A.
        value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, character), nullptr, 16));
        if (++digits == 2) {
            bytes.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return bytes;
}

// Overwrites four bytes in place, low byte first as JAM stores its numbers, by reading the whole
// file and writing it back. 0x12345678 goes out as 78 56 34 12. The file keeps its length: at()
// throws when the offset does not lie inside it, so a wrong offset in a test shows up instead of
// growing the file.
void put_u32_at(const std::string &path, std::size_t offset, uint32_t value) {
    std::string bytes = read_file(path);
    for (int index = 0; index < 4; ++index)
        bytes.at(offset + static_cast<std::size_t>(index)) = static_cast<char>((value >> (8 * index)) & 0xFF);
    write_file(path, bytes);
}

// An ASSERT in a helper leaves only the helper. A failed truncate marks the test as failed, but
// the caller runs on.
void cut_file(const std::string &path, std::size_t size) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// A message whose every field follows from its index, so that expect_numbered can build it again
// and compare without the test keeping what it sent. Index 3 gives "Writer 3" to "All", private;
// index 4 gives "Writer 4" to "SysOp", public.
NewMessage numbered_message(int index) {
    NewMessage message;
    message.from = "Writer " + std::to_string(index);
    message.to = index % 2 ? "All" : "SysOp";
    message.subject = "Subject " + std::to_string(index);
    // Three kinds of line in one text: one that brings its own newline, an empty one, and one
    // without a newline at the end.
    message.lines = {"Text of message " + std::to_string(index) + "\n", "", "last line"};
    message.is_private = index % 3 == 0;
    // One second apart per index, so a date read from the wrong message does not match.
    message.when = 1700000000 + index;
    return message;
}

// What numbered_message(index) must read back as.
void expect_numbered(const StoredMessage &stored, int index) {
    NewMessage sent = numbered_message(index);
    EXPECT_EQ(stored.from, sent.from);
    EXPECT_EQ(stored.to, sent.to);
    EXPECT_EQ(stored.subject, sent.subject);
    // Both sides go through the same line conversion, so this proves that the text was stored and
    // found again, not that the conversion is right. The worked example checks the converted bytes
    // themselves.
    EXPECT_EQ(stored.text, pexhost::jam_text_from_lines(sent.lines));
    EXPECT_EQ((stored.attribute & pexhost::jam::attribute_private) != 0, sent.is_private);
    EXPECT_FALSE(stored.deleted);
}

// A base in a temporary directory.
class jam_base : public ::testing::Test {
public:
    // The path without an extension, which is what the appender and the reader take; file() adds
    // the extension for tests that touch one file directly.
    std::string base_path() const { return directory_.file("area"); }
    std::string file(const char *extension) const { return base_path() + extension; }

    // Posts first to last through one appender. Each post must get its own index as its number and
    // need no repair, so first has to be one above the last number in the base: 1 for a new base.
    // The damage cases rely on this to start from a base known to be good.
    void post_numbered(int first, int last) {
        BaseAppender base(base_path());
        for (int index = first; index <= last; ++index) {
            uint32_t number = 0;
            std::vector<std::string> repairs;
            pexhost::Status status = base.post(numbered_message(index), number, repairs);
            ASSERT_TRUE(status) << status.message();
            ASSERT_EQ(number, static_cast<uint32_t>(index));
            ASSERT_TRUE(repairs.empty());
        }
    }

    // The four files of the base in one string, for comparing before and after a post that must
    // write nothing. The post record (.pxpost) is not part of it.
    std::string snapshot() const {
        return read_file(file(".jhr")) + "|" + read_file(file(".jdt")) + "|" + read_file(file(".jdx")) + "|" +
               read_file(file(".jlr"));
    }

    // googletest builds a new fixture for each test, so each test starts in an empty directory.
    // The cases of a table share one fixture, which is why those loops remove the base's files
    // themselves.
    TemporaryDirectory directory_;
};

TEST_F(jam_base, worked_example_is_written_byte_for_byte) {
    // Stored dates are local wall time. In UTC that equals the value in message.when, so the
    // expected bytes do not depend on where the test runs.
    jam_test::TimeZone zone("UTC");
    // Creation modes pass through the process's umask. With 022 the expected mode below is fixed;
    // the old mask is put back right after the post, before an ASSERT can leave the test early.
    mode_t old_mask = umask(022);
    NewMessage message;
    message.from = "SysOp";
    message.to = "John Caller";
    message.subject = "Dropped carrier";
    message.lines = {"Line one\n", QUENLOW_SIGNATURE_CP437};
    message.is_private = true;
    message.when = 0x65E556BF; // 2024-03-04 05:06:07
    uint32_t number = 0;
    std::vector<std::string> repairs;
    pexhost::Status status = BaseAppender(base_path()).post(message, number, repairs);
    umask(old_mask);
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(number, 1u);
    EXPECT_TRUE(repairs.empty());

    // Signature, creation date, ModCounter 1, ActiveMsgs 1, the password CRC for no password (all
    // ones) and base message number 1. That is 24 bytes; the resize below fills up to the 1024 a
    // JAM base header takes. The creation date is the date of the first message, not the time of
    // the run.
    std::string base_header = from_hex("4a 41 4d 00 bf 56 e5 65 01 00 00 00 01 00 00 00"
                                       "ff ff ff ff 01 00 00 00");
    base_header.resize(1024, '\0');
    // The message header has 76 fixed bytes and then 0x37 = 55 bytes of subfields: three heads of
    // 8 bytes plus 5 for the sender, 11 for the receiver and 15 for the subject. 1024 + 76 + 55
    // gives the 1155 asserted below. The attribute 0x00800005 joins local (1), private (4) and
    // type local (0x00800000).
    const std::string headers = base_header + from_hex("4a 41 4d 00 01 00 00 00 37 00 00 00 00 00 00 00"
                                                       "ff ff ff ff ff ff ff ff 00 00 00 00 00 00 00 00"
                                                       "00 00 00 00 bf 56 e5 65 00 00 00 00 bf 56 e5 65"
                                                       "01 00 00 00 05 00 80 00 00 00 00 00 00 00 00 00"
                                                       "1d 00 00 00 ff ff ff ff 00 00 00 00 02 00 00 00"
                                                       "05 00 00 00 53 79 73 4f 70 03 00 00 00 0b 00 00"
                                                       "00 4a 6f 68 6e 20 43 61 6c 6c 65 72 06 00 00 00"
                                                       "0f 00 00 00 44 72 6f 70 70 65 64 20 63 61 72 72"
                                                       "69 65 72");
    ASSERT_EQ(headers.size(), 1155u);
    EXPECT_EQ(read_file(file(".jhr")), headers);
    // One index record: the CRC of the receiver's name, then the header's offset, 0x400 = 1024,
    // directly behind the base header.
    EXPECT_EQ(read_file(file(".jdx")), from_hex("ff a1 06 57 00 04 00 00"));
    // Each line ends in a single carriage return: the newline of the first became one, and the
    // second, which had none, got one. 9 + 20 bytes make the 29 (0x1d) that the header gives as
    // text length.
    EXPECT_EQ(read_file(file(".jdt")), from_hex("4c 69 6e 65 20 6f 6e 65 0d fe fe fe 20 51 75 65"
                                                "6e 6c 6f 77 20 31 2e 32 20 fe fe fe 0d"));
    // The existence check is separate because an empty string alone would not show that the file
    // was made.
    EXPECT_TRUE(jam_test::file_exists(file(".jlr")));
    EXPECT_EQ(read_file(file(".jlr")), "");
    for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"}) {
        SCOPED_TRACE(extension);
        struct stat info {};
        ASSERT_EQ(stat(file(extension).c_str(), &info), 0);
        // The mask drops the file type bits that stat puts into st_mode. 0666 under umask 022
        // leaves 0644.
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

TEST_F(jam_base, posted_messages_read_back_with_counters_and_numbers) {
    // Makes sure the posts below also create the base, so the header values that follow are those
    // of a new base.
    ASSERT_FALSE(jam_test::file_exists(file(".jhr")));
    post_numbered(1, 5);

    const BaseReader base(base_path());
    BaseHeader header{};
    ASSERT_TRUE(base.read_header(header));
    EXPECT_EQ(header.active_messages, 5u);
    // Each post moves ModCounter by one, so five posts on a new base leave 5.
    EXPECT_EQ(header.mod_counter, 5u);
    EXPECT_EQ(header.base_message_number, 1u);
    EXPECT_EQ(header.password_crc, 0xFFFFFFFFu);
    EXPECT_NE(header.date_created, 0u);

    std::vector<StoredMessage> messages;
    pexhost::Status status = base.read_all(messages);
    ASSERT_TRUE(status) << status.message();
    ASSERT_EQ(messages.size(), 5u);
    for (int index = 1; index <= 5; ++index) {
        SCOPED_TRACE(index);
        const StoredMessage &stored = messages[static_cast<std::size_t>(index - 1)];
        EXPECT_EQ(stored.number, static_cast<uint32_t>(index));
        expect_numbered(stored, index);
        // Private is masked out because it changes with the index and expect_numbered has checked
        // it; the remaining bits must be exactly these two, with no stray one set.
        EXPECT_EQ(stored.attribute & ~pexhost::jam::attribute_private,
                  pexhost::jam::attribute_local | pexhost::jam::attribute_type_local);
        // The date was given as Unix time but is stored as local time, so the expected value needs
        // the same conversion.
        EXPECT_EQ(stored.date_written, pexhost::jam::jam_local_time(1700000000 + index));
        // Reading one message by number must give the same text as the walk over all of them.
        StoredMessage single;
        ASSERT_TRUE(base.read(static_cast<uint32_t>(index), single));
        EXPECT_EQ(single.text, stored.text);
        // The index names the receiver by its checksum.
        EXPECT_EQ(u32_at(read_file(file(".jdx")), static_cast<std::size_t>(index - 1) * 8), pexhost::jam_crc(stored.to));
    }
    // Numbers start at 1 and end at the last index record, so 0 and 6 are the nearest numbers
    // outside a base of five.
    StoredMessage none;
    EXPECT_FALSE(base.read(0, none));
    EXPECT_FALSE(base.read(6, none));
}

TEST_F(jam_base, long_fields_are_cut_to_one_hundred_bytes) {
    // The length that goes in and the length that must come back. 100 and 101 sit on both sides of
    // the limit; 5 shows that a short field is not padded.
    struct Case {
        const char *name;
        std::size_t length, stored;
    } cases[] = {{"short", 5, 5}, {"at the limit", 100, 100}, {"one over", 101, 100}, {"far over", 300, 100}};
    BaseAppender base(base_path());
    const BaseReader reader(base_path());
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        NewMessage message;
        message.from = std::string(test.length, 'f');
        message.to = std::string(test.length, 'T');
        message.subject = std::string(test.length, 's');
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(message, number, repairs));
        StoredMessage stored;
        ASSERT_TRUE(reader.read(number, stored));
        EXPECT_EQ(stored.from, std::string(test.stored, 'f'));
        EXPECT_EQ(stored.to, std::string(test.stored, 'T'));
        EXPECT_EQ(stored.subject, std::string(test.stored, 's'));
        // The CRC in the index must be that of the name as stored, after the cut. With the CRC of
        // the full 300 bytes, a search by the name that the header shows would miss the message.
        EXPECT_EQ(u32_at(read_file(file(".jdx")), (number - 1) * 8), pexhost::jam_crc(stored.to));
    }
}

TEST_F(jam_base, the_first_post_makes_the_folder_the_base_lives_in) {
    // None of the three folders below the temporary directory exists yet, so the post has to make
    // the whole path and not just the last folder.
    const std::string nested = directory_.path() + "/areas/local/sysop";
    NewMessage message;
    message.from = "a";
    uint32_t number = 0;
    std::vector<std::string> repairs;
    BaseAppender base(nested);
    ASSERT_TRUE(base.post(message, number, repairs));
    EXPECT_EQ(number, 1u);
    StoredMessage stored;
    EXPECT_TRUE(BaseReader(nested).read(1, stored));
}

TEST_F(jam_base, when_zero_means_now) {
    // The stored date is compared with a range and not with one value, since the clock may tick
    // between the post and the check. Both ends are converted as the stored date is, or they would
    // be off by the zone's offset.
    const uint32_t before = pexhost::jam::jam_local_time(std::time(nullptr));
    NewMessage message;
    message.from = "a";
    uint32_t number = 0;
    std::vector<std::string> repairs;
    BaseAppender base(base_path());
    const BaseReader reader(base_path());
    ASSERT_TRUE(base.post(message, number, repairs));
    const uint32_t after = pexhost::jam::jam_local_time(std::time(nullptr));
    StoredMessage stored;
    ASSERT_TRUE(reader.read(number, stored));
    EXPECT_GE(stored.date_written, before);
    EXPECT_LE(stored.date_written, after);
    // No lines were given, and a message without text must read back as such and not as an error.
    EXPECT_TRUE(stored.text.empty());
}

// The post waits for the lock, gives up with a clear error naming who holds it and writes
// nothing; once the lock is free it goes through. A reader's shared lock stops it too.
TEST_F(jam_base, post_gives_up_on_a_lock_held_elsewhere_without_writing) {
    // The holder sits in another process. POSIX record locks belong to a process and never
    // conflict within it, so a lock taken here would not stop the post. An open file description
    // lock has no owning process that the kernel could report, so for that case the message names
    // the kind of lock instead of an id.
    struct Case {
        const char *name;
        int command;
        short type;
        const char *holder; // how the failure names the holder; "process " is followed by its id
    } cases[] = {{"POSIX record lock", F_SETLK, F_WRLCK, "process "},
                 {"POSIX read lock", F_SETLK, F_RDLCK, "process "},
                 {"open file description lock", F_OFD_SETLK, F_WRLCK, "an open file description lock"}};
    // The last number in the base. Each case ends with one successful post after the release, so
    // the three cases get the numbers 2, 3 and 4.
    uint32_t expected_number = 1;
    post_numbered(1, 1);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        test_support::JamLockHolder holder(file(".jhr"), test.command, test.type);
        ASSERT_TRUE(holder.locked());
        std::string named = test.holder;
        // The id is known only once the holder runs, so the table holds the fixed part and the
        // rest is added here, for example "process 4711 (a read lock)".
        if (named == "process ")
            named += std::to_string(holder.process());
        named += test.type == F_RDLCK ? " (a read lock)" : "";

        const std::string before = snapshot();
        BaseAppender base(base_path());
        // The post is expected to use up its whole waiting time in each case, so a short one keeps
        // the test quick.
        base.set_lock_timeout(std::chrono::milliseconds(50));
        // Starts at a value no post here would return, so the check for 0 below proves that a
        // failed post resets the number.
        uint32_t number = 99;
        std::vector<std::string> repairs;
        pexhost::Status status = base.post(numbered_message(2), number, repairs);
        EXPECT_FALSE(status);
        EXPECT_NE(status.message().find("stays locked by " + named), std::string::npos) << status.message();
        EXPECT_EQ(number, 0u);
        EXPECT_EQ(snapshot(), before);

        holder.release();
        // The same appender is used again, so a timeout must leave it able to post. The text is
        // that of message 2 in every case; only the number moves on.
        status = base.post(numbered_message(2), number, repairs);
        ASSERT_TRUE(status) << status.message();
        EXPECT_EQ(number, ++expected_number);
    }
}

// What an interrupted post (or an interrupted creation) can leave, and what the next post
// must make of it: a base that reads right, the new message numbered after the last
// indexed one, and a line for each repair.
TEST_F(jam_base, post_repairs_a_torn_tail_first) {
    // damage changes a sound base of two messages, messages_before is how many survive it, and
    // repair is a part of the line that the next post must report. Bytes that no index record
    // points to, such as a text or header without its record, are harmless and expect no line at
    // all.
    struct Case {
        const char *name;
        std::function<void(const jam_base &)> damage;
        int messages_before; // intact messages the damaged base holds
        std::string repair;  // text of the one repair line, or empty for none
    } cases[] = {
        {"partial index record",
         [](const jam_base &b) { write_file(b.file(".jdx"), read_file(b.file(".jdx")) + "\x12\x34\x56"); }, 2,
         ".jdx: dropped 3 bytes"},
        {"text without header",
         [](const jam_base &b) { write_file(b.file(".jdt"), read_file(b.file(".jdt")) + "half a te"); }, 2, ""},
        {"header without index record",
         [](const jam_base &b) {
             // 1024 is where the first message header starts. Its size here is 76 + 44 = 120
             // bytes, so 100 bytes of it make a header that was itself cut short.
             std::string headers = read_file(b.file(".jhr"));
             write_file(b.file(".jhr"), headers + headers.substr(1024, 100));
         },
         2, ""},
        {"counters not bumped, no post record",
         [](const jam_base &b) {
             // The post record has to go, because after a completed post it vouches for the
             // counters and a count that is too low is then trusted. The next case leaves the
             // record alone: a count of 9 is more than two index records can hold and must be
             // noticed all the same.
             std::remove(b.file(".pxpost").c_str());
             put_u32_at(b.file(".jhr"), 12, 1);
         },
         2, "ActiveMsgs was 1 but the index holds 2"},
        {"counters too high", [](const jam_base &b) { put_u32_at(b.file(".jhr"), 12, 9); }, 2,
         "ActiveMsgs was 9 but the index holds 2"},
        // As a process finds it that has not seen it, or whose reader saw it go; this one has
        // seen it, by its posts (see a_post_looks_for_the_last_read_file_until_it_has_seen_it).
        {"missing last-read file",
         [](const jam_base &b) {
             std::remove(b.file(".jlr").c_str());
             pexhost::jam::note_last_read_missing(b.base_path());
         },
         2, "created the missing last-read file"},
        {"creation cut inside the base header",
         [](const jam_base &b) {
             // The header file alone exists, with 300 of its 1024 bytes: the post must take this
             // for an unfinished creation and start over, since no message is indexed.
             for (const char *extension : {".jdt", ".jdx", ".jlr"})
                 std::remove(b.file(extension).c_str());
             cut_file(b.file(".jhr"), 300);
         },
         0, "finished creating the base"},
        {"creation cut before the base header",
         [](const jam_base &b) {
             // Here three files exist but are empty, and the last-read file was never made.
             // Creation has to go on from there and still report a single line.
             std::remove(b.file(".jlr").c_str());
             cut_file(b.file(".jdx"), 0);
             cut_file(b.file(".jdt"), 0);
             cut_file(b.file(".jhr"), 0);
         },
         0, "finished creating the base"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"})
            std::remove(file(extension).c_str());
        post_numbered(1, 2);
        // Kept for the ModCounter check at the end, and read before the damage since some cases
        // leave no readable header.
        BaseHeader before{};
        ASSERT_TRUE(BaseReader(base_path()).read_header(before));
        test.damage(*this);

        BaseAppender base(base_path());
        const BaseReader reader(base_path());
        // The reader has to cope with the torn tail without waiting for a post to repair it. The
        // cases cut during creation hold no complete base header, so there is nothing to read in
        // them yet.
        if (test.messages_before > 0) {
            std::vector<StoredMessage> readable;
            pexhost::Status status = reader.read_all(readable);
            ASSERT_TRUE(status) << "the damaged base still reads: " << status.message();
            EXPECT_EQ(readable.size(), static_cast<std::size_t>(test.messages_before));
        }
        // The number follows the intact messages: 3 after the cases that keep two, 1 where the
        // creation starts over.
        const int next = test.messages_before + 1;
        uint32_t number = 0;
        std::vector<std::string> repairs;
        pexhost::Status status = base.post(numbered_message(next), number, repairs);
        ASSERT_TRUE(status) << status.message();
        EXPECT_EQ(number, static_cast<uint32_t>(next));
        if (test.repair.empty()) {
            // The streamed front() runs only when the expectation fails, and then the list has an
            // element.
            EXPECT_TRUE(repairs.empty()) << repairs.front();
        } else {
            ASSERT_EQ(repairs.size(), 1u);
            EXPECT_NE(repairs[0].find(test.repair), std::string::npos) << repairs[0];
        }

        std::vector<StoredMessage> messages;
        status = reader.read_all(messages);
        ASSERT_TRUE(status) << status.message();
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(next));
        // The old messages are checked along with the new one, so a repair that shifts or
        // overwrites them is caught.
        for (int index = 1; index <= next; ++index) {
            SCOPED_TRACE(index);
            expect_numbered(messages[static_cast<std::size_t>(index - 1)], index);
        }
        BaseHeader after{};
        ASSERT_TRUE(reader.read_header(after));
        EXPECT_EQ(after.active_messages, static_cast<uint32_t>(next));
        // Other programs watch ModCounter to see that a base changed, so it must not stand still
        // or fall back. A base created anew starts its count again, hence the condition.
        if (test.messages_before > 0) {
            EXPECT_GT(after.mod_counter, before.mod_counter);
        }
        // Index records are 8 bytes each, so three messages give exactly 24. Any of the three torn
        // bytes left in place would show here, and would put later records out of step.
        EXPECT_EQ(read_file(file(".jdx")).size(), static_cast<std::size_t>(next) * 8);
        EXPECT_TRUE(jam_test::file_exists(file(".jlr")));
    }
}

// Messages deleted by other JAM tools: MSG_DELETED set in the header, or the index record
// blanked as some JAM tools do. Both read as deleted, and a post counts them out silently.
TEST_F(jam_base, deleted_messages_read_as_deleted_and_stay_uncounted) {
    struct Case {
        const char *name;
        std::function<void(const jam_base &)> remove_second;
    } cases[] = {
        {"attribute bit",
         [](const jam_base &b) {
             const std::string path = b.file(".jhr");
             // Offset 12 is the second index record (8) plus 4, where the record holds its
             // header's position. The attribute lies 52 bytes into that header.
             uint32_t offset = u32_at(read_file(b.file(".jdx")), 12);
             uint32_t attribute = u32_at(read_file(path), offset + 52);
             put_u32_at(path, offset + 52, attribute | pexhost::jam::attribute_deleted);
         }},
        {"blank index record",
         [](const jam_base &b) {
             // Both halves of the second record, bytes 8 to 15, are set to all ones: neither the
             // receiver's CRC nor the way to the header is left.
             put_u32_at(b.file(".jdx"), 8, 0xFFFFFFFF);
             put_u32_at(b.file(".jdx"), 12, 0xFFFFFFFF);
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"})
            std::remove(file(extension).c_str());
        post_numbered(1, 3);
        test.remove_second(*this);
        put_u32_at(file(".jhr"), 12, 2); // ActiveMsgs, as the deleting tool leaves it

        BaseAppender base(base_path());
        const BaseReader reader(base_path());
        StoredMessage second;
        // Reading a deleted message succeeds and says so through the flag. For the blank record
        // the number 2 can only come from the record's place in the index, as it no longer leads
        // to a header.
        ASSERT_TRUE(reader.read(2, second));
        EXPECT_TRUE(second.deleted);
        EXPECT_EQ(second.number, 2u);
        std::vector<StoredMessage> messages;
        ASSERT_TRUE(reader.read_all(messages));
        // The deleted message keeps its place in the result, so a message's position still matches
        // its number and message 3 is not renumbered.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_FALSE(messages[0].deleted);
        EXPECT_TRUE(messages[1].deleted);
        expect_numbered(messages[2], 3);

        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(numbered_message(4), number, repairs));
        EXPECT_EQ(number, 4u);
        EXPECT_TRUE(repairs.empty());
        BaseHeader header{};
        ASSERT_TRUE(reader.read_header(header));
        // The tool left 2 and the post adds 1. Counting index records instead would give 4 and
        // take the deleted message for a live one.
        EXPECT_EQ(header.active_messages, 3u);
    }
}

// A walk by index filter reads the index window by window (8,192 records each): the records
// past the first window, the first number wanted and the receivers' CRCs all count, a blank
// record gives nothing, and the messages come with or without their texts.
TEST_F(jam_base, a_walk_by_the_index_reads_only_the_headers_it_names) {
    BaseAppender base(base_path());
    // Picked around the edge between two windows: 8192 is the last record of the first, 8193 the
    // first of the second. 1 and 8195 are the ends of the index.
    const std::vector<uint32_t> to_john = {1, 8192, 8193, 8195};
    for (uint32_t index = 1; index <= 8195; ++index) {
        NewMessage message = numbered_message(static_cast<int>(index));
        if (std::find(to_john.begin(), to_john.end(), index) != to_john.end())
            message.to = "John Caller";
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post(message, number, repairs));
    }
    // Message 8193 is blanked as JAM tools delete; message 3's header is broken, which only
    // a walk that reads it would tell.
    put_u32_at(file(".jdx"), 8192 * 8, 0xFFFFFFFF);
    // The second half of the same record. Message 8193 sits at record 8192, counted from 0, so its
    // bytes start at 8192 * 8 = 65536.
    put_u32_at(file(".jdx"), 8192 * 8 + 4, 0xFFFFFFFF);
    // Finds message 3's header through its index record and zeroes the first four bytes, its
    // signature. The index record stays whole, so a walk that goes by the index alone passes over
    // the damage.
    put_u32_at(file(".jhr"), u32_at(read_file(file(".jdx")), 2 * 8 + 4), 0);

    // The filter's fields in order: the first number wanted, the receivers' CRCs, whether those
    // CRCs pick the records, and whether to read texts. With the third false, every header from
    // the first number on is read whatever its receiver. An empty list of CRCs selects every
    // record. The lower-case name in the first case finds "John Caller" because the CRC ignores
    // case.
    struct Case {
        const char *name;
        pexhost::IndexFilter filter;
        std::vector<uint32_t> found;
        std::size_t problems;
    } cases[] = {
        {"the receiver's CRC", {0, {pexhost::jam_crc("john caller")}, true, true}, {1, 8192, 8195}, 0},
        {"from a number on", {8000, {pexhost::jam_crc("John Caller")}, true, false}, {8192, 8195}, 0},
        {"two receivers",
         {8190, {pexhost::jam_crc("All"), pexhost::jam_crc("John Caller")}, true, true},
         {8191, 8192, 8195},
         0},
        {"every header, trust or not",
         {8190, {pexhost::jam_crc("John Caller")}, false, true},
         {8190, 8191, 8192, 8194, 8195},
         0},
        {"every record", {0, {}, true, false}, {}, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<StoredMessage> messages;
        std::vector<std::string> problems;
        // A broken header does not fail the walk: it goes into problems and the rest is still
        // delivered. Only the walk over every record reads message 3, so only that case expects a
        // problem.
        ASSERT_TRUE(BaseReader(base_path()).read_each(test.filter, messages, problems));
        EXPECT_EQ(problems.size(), test.problems);
        if (test.found.empty()) {
            // 8195 posts less the two give 8193. Listing them all would be pointless, so an empty
            // found stands for this count.
            EXPECT_EQ(messages.size(), 8195u - 2u) << "all but the blank and the broken one";
            continue;
        }
        std::vector<uint32_t> numbers;
        for (const StoredMessage &message : messages) {
            numbers.push_back(message.number);
            // Each posted message has a text, so an empty one can only mean that the text was not
            // read.
            EXPECT_EQ(message.text.empty(), !test.filter.read_texts);
        }
        EXPECT_EQ(numbers, test.found);
    }
}

// In a base with a deleted message the counters cannot show a post cut off between its
// index record and its counters; pexhost's post record can, so only that record is checked.
// A change by another tool afterwards (ModCounter moved) is taken as that tool left it.
TEST_F(jam_base, a_post_cut_off_before_its_counters_is_counted_in_a_base_with_deletions) {
    post_numbered(1, 3);
    const std::string headers = file(".jhr");
    const uint32_t second = u32_at(read_file(file(".jdx")), 12);
    // Deletes message 2 as another tool would: the attribute bit, ActiveMsgs from 3 down to 2 and
    // ModCounter one up. From here on the index has more records than there are live messages, so
    // comparing the two numbers proves nothing.
    put_u32_at(headers, second + 52, u32_at(read_file(headers), second + 52) | pexhost::jam::attribute_deleted);
    put_u32_at(headers, 12, 2);                                // ActiveMsgs
    put_u32_at(headers, 8, u32_at(read_file(headers), 8) + 1); // ModCounter

    BaseAppender base(base_path());
    const BaseReader reader(base_path());
    uint32_t number = 0;
    std::vector<std::string> repairs;
    ASSERT_TRUE(base.post(numbered_message(4), number, repairs)); // counts once, leaves the note
    EXPECT_TRUE(repairs.empty());

    // A writer killed after its index record, before its counters.
    test_support::ChildProcess child([&](const auto &) {
        // Runs in a child because the process has to end in the middle of the post. The hook is
        // called after each write with the kind of write, and _exit ends the process without
        // running destructors, so nothing can tidy up the half-finished post.
        BaseAppender killed(base_path());
        killed.set_after_write([](pexhost::AppendWrite write) {
            if (write == pexhost::AppendWrite::index_record)
                _exit(0);
        });
        uint32_t ignored = 0;
        std::vector<std::string> ignored_repairs;
        (void)killed.post(numbered_message(5), ignored, ignored_repairs);
        // Reached only if the hook never saw the index record. Since the parent expects 0, a post
        // that skipped that step fails the test instead of passing unnoticed.
        return 1;
    });
    ASSERT_TRUE(child.wait().exited(0));
    BaseHeader cut{};
    ASSERT_TRUE(reader.read_header(cut));
    EXPECT_EQ(cut.active_messages, 3u) << "message 5 is indexed but not counted";

    // The count before is 3, for messages 1, 3 and 4. The repair adds message 5 and the post
    // itself adds 6, which gives the 5 checked below.
    ASSERT_TRUE(base.post(numbered_message(6), number, repairs));
    EXPECT_EQ(number, 6u);
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_NE(repairs[0].find("cut off before its counters; counted message 5"), std::string::npos) << repairs[0];
    BaseHeader header{};
    ASSERT_TRUE(reader.read_header(header));
    EXPECT_EQ(header.active_messages, 5u); // 1, 3, 4, 5 and 6

    // Another tool deletes message 3 and moves ModCounter on: the note no longer holds.
    const uint32_t third = u32_at(read_file(file(".jdx")), 20);
    put_u32_at(headers, third + 52, u32_at(read_file(headers), third + 52) | pexhost::jam::attribute_deleted);
    // From 5 down to 4, which is right after the deletion. Were the old note still applied, a
    // message would be counted a second time.
    put_u32_at(headers, 12, 4);
    put_u32_at(headers, 8, u32_at(read_file(headers), 8) + 1);
    ASSERT_TRUE(base.post(numbered_message(7), number, repairs));
    EXPECT_TRUE(repairs.empty()) << "the tool's own counters were right";
    ASSERT_TRUE(reader.read_header(header));
    EXPECT_EQ(header.active_messages, 5u); // 1, 4, 5, 6 and 7
    std::vector<StoredMessage> messages;
    ASSERT_TRUE(reader.read_all(messages));
    // read_all hands out deleted messages too, so all seven numbers are there; positions 1 and 2
    // are messages 2 and 3.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_TRUE(messages[1].deleted && messages[2].deleted);
}

// What the post record tells the next post. A writer is stopped (in a child that exits)
// after a chosen write of its post of message 4, then the base is changed as the case says
// and the next post, of message 5, must leave the counters the case expects: a cleared
// record means the counters are trusted without a look at the index, even when they are
// wrong; a record left in progress is repaired exactly; no record, or one that is damaged,
// means a walk when the counters disagree with the index.
TEST_F(jam_base, the_post_record_tells_the_next_post_what_to_trust_and_repair) {
    // active_after follows from the count that the case leaves plus one for message 5. In the
    // first case four messages are live but the counter says 3; trusted as it is, it becomes 4.
    // When the index is walked instead, 3 is put right to 4 and becomes 5.
    struct Case {
        const char *name;
        std::optional<pexhost::AppendWrite> stopped_after; // none: message 4 is posted whole
        std::function<void(const jam_base &)> change;
        uint32_t active_after; // after the post of message 5
        const char *repair;    // the one repair line, or null for none
    } cases[] = {
        {"cleared, counters another tool left one too low: trusted, no walk", std::nullopt,
         [](const jam_base &b) { put_u32_at(b.file(".jhr"), 12, 3); }, 4, nullptr},
        {"missing, counters one too low: walked", std::nullopt,
         [](const jam_base &b) {
             // Without the record nothing vouches for the counters, so the same wrong count as in
             // the case before must now be found.
             std::remove(b.file(".pxpost").c_str());
             put_u32_at(b.file(".jhr"), 12, 3);
         },
         5, "ActiveMsgs was 3 but the index holds 4"},
        {"damaged, counters one too low: walked", std::nullopt,
         [](const jam_base &b) {
             // The count is made wrong here as well. With a right one the walk would have nothing
             // to report, and the case could not tell whether it took place.
             write_file(b.file(".pxpost"), "PXP\1\1\0\0\0garbage");
             put_u32_at(b.file(".jhr"), 12, 3);
         },
         5, "ActiveMsgs was 3 but the index holds 4"},
        {"in progress, stopped after the index record: counted", pexhost::AppendWrite::index_record,
         [](const jam_base &) {}, 5, "cut off before its counters; counted message 4"},
        {"in progress, stopped after the counters: nothing to do", pexhost::AppendWrite::base_header,
         [](const jam_base &) {}, 5, nullptr},
        {"in progress, stopped after the header: the message was never stored", pexhost::AppendWrite::message_header,
         [](const jam_base &) {}, 4, nullptr},
        {"in progress, then another tool deleted message 1: walked", pexhost::AppendWrite::index_record,
         [](const jam_base &b) {
             // Message 4 is indexed but not counted, so ActiveMsgs is still 3 and the deletion
             // makes it 2. Of the four indexed messages three are live. ModCounter has moved since
             // the record was written, so adding message 4 from the record is not enough to go by,
             // and the index is walked.
             const std::string headers = b.file(".jhr");
             const uint32_t first = u32_at(read_file(b.file(".jdx")), 4);
             put_u32_at(headers, first + 52, u32_at(read_file(headers), first + 52) | pexhost::jam::attribute_deleted);
             put_u32_at(headers, 12, u32_at(read_file(headers), 12) - 1);
             put_u32_at(headers, 8, u32_at(read_file(headers), 8) + 1);
         },
         4, "ActiveMsgs was 2 but the index holds 3"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The post record is removed with the base, or a case would start from the one its
        // predecessor left.
        for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr", ".pxpost"})
            std::remove(file(extension).c_str());
        post_numbered(1, 3);
        test_support::ChildProcess child([&](const auto &) {
            BaseAppender stopped(base_path());
            const auto stop = test.stopped_after;
            // Called after every write of the post. For cases without a stop the condition never
            // holds, and the child posts message 4 to the end.
            stopped.set_after_write([stop](pexhost::AppendWrite write) {
                if (stop && write == *stop)
                    _exit(0);
            });
            uint32_t ignored = 0;
            std::vector<std::string> ignored_repairs;
            // 0 only when the post succeeded and no stop was asked for. If a stop was asked for
            // and the post still came back, the chosen write never happened, and 1 fails the case.
            return stopped.post(numbered_message(4), ignored, ignored_repairs) && !stop ? 0 : 1;
        });
        ASSERT_TRUE(child.wait().exited(0));
        test.change(*this);

        BaseAppender base(base_path());
        const BaseReader reader(base_path());
        uint32_t number = 0;
        std::vector<std::string> repairs;
        // The number is not compared, as it differs between cases: where message 4 got no index
        // record, this post takes number 4 itself.
        pexhost::Status posted = base.post(numbered_message(5), number, repairs);
        ASSERT_TRUE(posted) << posted.message();
        if (test.repair == nullptr) {
            EXPECT_TRUE(repairs.empty()) << repairs.front();
        } else {
            ASSERT_EQ(repairs.size(), 1u);
            EXPECT_NE(repairs[0].find(test.repair), std::string::npos) << repairs[0];
        }
        BaseHeader header{};
        ASSERT_TRUE(reader.read_header(header));
        EXPECT_EQ(header.active_messages, test.active_after);
    }
}

// Files that are not a base this post can safely extend: it refuses and writes nothing.
// A post looks for the base's .jlr (and makes it when it is missing) until this process has
// seen it there; one removed after that stays missing for this process's posts, until its
// reader finds it missing (see the mail's tests) or another process posts.
TEST_F(jam_base, a_post_looks_for_the_last_read_file_until_it_has_seen_it) {
    // Made by another process, so that this one has not seen it.
    test_support::ChildProcess maker([&](const test_support::ChildProcess::Reporter &) {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        return BaseAppender(base_path()).post(numbered_message(1), number, repairs).ok() ? 0 : 1;
    });
    ASSERT_TRUE(maker.wait().exited(0));
    // The three posts run in this order in one process, and the order matters: the first one makes
    // the file and thereby sees it, which is what the two later ones depend on.
    const struct {
        const char *name;
        bool made; // whether the post makes the removed .jlr again
    } posts[] = {
        {"the first post of this process", true},
        {"a post after this process saw it", false},
        {"a later post", false},
    };
    // The child posted message 1, so this process goes on with 2.
    int next = 2;
    for (const auto &post : posts) {
        SCOPED_TRACE(post.name);
        // Removed before each post, so that the check below shows what this post did and not an
        // earlier one.
        std::remove(file(".jlr").c_str());
        uint32_t number = 0;
        std::vector<std::string> repairs;
        // A new appender each time, so the memory of having seen the file has to belong to the
        // process and not to the appender.
        const pexhost::Status status = BaseAppender(base_path()).post(numbered_message(next), number, repairs);
        ASSERT_TRUE(status) << status.message();
        EXPECT_EQ(number, static_cast<uint32_t>(next++));
        EXPECT_EQ(jam_test::file_exists(file(".jlr")), post.made);
        const std::vector<std::string> made{file(".jlr") + ": created the missing last-read file (empty)"};
        // The whole list is compared: exactly this one line when the file was made, and none when
        // the post did not look.
        EXPECT_EQ(repairs, post.made ? made : std::vector<std::string>{});
    }
}

// A forked process has seen none of what its parent saw: the listener, whose start delivers
// the outbox, forks every call's process, maybe days before a tool removes the .jlr.
TEST_F(jam_base, a_forked_process_looks_for_the_last_read_file_its_parent_saw) {
    post_numbered(1, 1);
    // The precondition: this process must remember the file before the fork. Otherwise the child
    // would have nothing to inherit and the test would pass without proving anything.
    ASSERT_TRUE(pexhost::jam::last_read_known_present(base_path()));
    std::remove(file(".jlr").c_str());
    // The fork copies the parent's memory, including what it remembers about the file. The child
    // must not rely on that copy.
    test_support::ChildProcess call([&](const test_support::ChildProcess::Reporter &) {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        if (!BaseAppender(base_path()).post(numbered_message(2), number, repairs).ok())
            return 1;
        // The exit status is all the parent learns, so the two failures get their own values: 1
        // for a post that failed, 2 for one that did not report making the file.
        const std::vector<std::string> made{file(".jlr") + ": created the missing last-read file (empty)"};
        return repairs == made ? 0 : 2;
    });
    const test_support::ChildProcess::End end = call.wait();
    EXPECT_TRUE(end.exited(0)) << "exit status " << end.exit_status << " (2: the .jlr was not made again)";
    EXPECT_TRUE(jam_test::file_exists(file(".jlr")));
}

TEST_F(jam_base, post_refuses_files_that_are_not_a_base) {
    // Unlike the damage in post_repairs_a_torn_tail_first, none of these can come from an
    // interrupted post. A header file cut to 100 bytes resembles a broken creation, but two
    // messages are indexed, and starting over would lose them.
    struct Case {
        const char *name;
        std::function<void(const jam_base &)> damage;
        std::string error;
    } cases[] = {
        {"no signature",
         [](const jam_base &b) {
             // One changed letter in the signature is enough; the rest of the file stays a valid
             // base.
             std::string headers = read_file(b.file(".jhr"));
             headers[0] = 'X';
             write_file(b.file(".jhr"), headers);
         },
         "no JAM signature"},
        {"header file cut but messages indexed", [](const jam_base &b) { cut_file(b.file(".jhr"), 100); },
         "leaving the base as it is"},
        {"text file missing", [](const jam_base &b) { std::remove(b.file(".jdt").c_str()); }, "cannot open"},
        {"index file missing", [](const jam_base &b) { std::remove(b.file(".jdx").c_str()); }, "cannot open"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"})
            std::remove(file(extension).c_str());
        post_numbered(1, 2);
        test.damage(*this);
        // Taken after the damage, since the refusal has to leave the files as it found them,
        // damaged or not.
        const std::string before = snapshot();
        uint32_t number = 0;
        std::vector<std::string> repairs;
        pexhost::Status status = BaseAppender(base_path()).post(numbered_message(3), number, repairs);
        EXPECT_FALSE(status);
        EXPECT_NE(status.message().find(test.error), std::string::npos) << status.message();
        EXPECT_EQ(snapshot(), before);
    }
}

// The reader on damaged files: each case is a failure with a message, never a crash or a
// read outside the file (run under the sanitizer build to see the second).
TEST_F(jam_base, reader_fails_cleanly_on_damaged_bases) {
    // How far the damage reaches: base_header means that nothing can be read, not even the base
    // header; second_message means that the header and message 1 still can.
    enum Reach { base_header, second_message };
    // The offsets used in the cases: in the second index record, 12 is the header's position. In a
    // message header, 8 is the length of the subfields, 60 the text's offset and 64 its length,
    // and 76 is where the first subfield starts, with its own data length 4 bytes further. So a
    // cut at 40 falls into the fixed part and one at 80 into the first subfield's head.
    struct Case {
        const char *name;
        std::function<void(const jam_base &, uint32_t second_header)> damage;
        Reach fails_at;
    } cases[] = {
        {"empty header file", [](const jam_base &b, uint32_t) { cut_file(b.file(".jhr"), 0); }, base_header},
        {"header file cut inside the base header", [](const jam_base &b, uint32_t) { cut_file(b.file(".jhr"), 1000); },
         base_header},
        {"no signature", [](const jam_base &b, uint32_t) { put_u32_at(b.file(".jhr"), 0, 0x12345678); }, base_header},
        {"index file missing", [](const jam_base &b, uint32_t) { std::remove(b.file(".jdx").c_str()); }, base_header},
        {"text file missing", [](const jam_base &b, uint32_t) { std::remove(b.file(".jdt").c_str()); }, base_header},
        {"header cut in its fixed part",
         [](const jam_base &b, uint32_t second) { cut_file(b.file(".jhr"), second + 40); }, second_message},
        {"header cut in its subfields",
         [](const jam_base &b, uint32_t second) { cut_file(b.file(".jhr"), second + 80); }, second_message},
        {"index points past the file", [](const jam_base &b, uint32_t) { put_u32_at(b.file(".jdx"), 12, 0x7FFFFFF0); },
         second_message},
        {"index points at the last byte",
         [](const jam_base &b, uint32_t) {
             // The position itself lies inside the file but only one byte follows, so checking the
             // start alone would not do.
             put_u32_at(b.file(".jdx"), 12, static_cast<uint32_t>(read_file(b.file(".jhr")).size() - 1));
         },
         second_message},
        {"index points into the base header", [](const jam_base &b, uint32_t) { put_u32_at(b.file(".jdx"), 12, 0); },
         second_message},
        {"index points inside another header",
         [](const jam_base &b, uint32_t) { put_u32_at(b.file(".jdx"), 12, 1024 + 10); }, second_message},
        {"subfield length past the file",
         [](const jam_base &b, uint32_t second) { put_u32_at(b.file(".jhr"), second + 8, 0xFFFFFFF0); }, second_message},
        {"subfield data length past the header",
         [](const jam_base &b, uint32_t second) { put_u32_at(b.file(".jhr"), second + 76 + 4, 0xFFFFFFF0); },
         second_message},
        {"subfield head cut by the subfield length",
         [](const jam_base &b, uint32_t second) {
             // Message 2's header is the last in the file, so three zero bytes at the end and a
             // length raised by 3 belong together. The length stays within the file, but after the
             // last real subfield 3 bytes remain where a head needs 8.
             uint32_t length = u32_at(read_file(b.file(".jhr")), second + 8);
             std::string headers = read_file(b.file(".jhr"));
             write_file(b.file(".jhr"), headers + std::string(3, '\0'));
             put_u32_at(b.file(".jhr"), second + 8, length + 3);
         },
         second_message},
        {"text offset past the file",
         [](const jam_base &b, uint32_t second) { put_u32_at(b.file(".jhr"), second + 60, 0x10000000); }, second_message},
        {"text length that wraps a 32-bit sum",
         [](const jam_base &b, uint32_t second) { put_u32_at(b.file(".jhr"), second + 64, 0xFFFFFFFF); }, second_message},
        {"text file cut",
         [](const jam_base &b, uint32_t second) {
             // Leaves two bytes of message 2's text. Message 1's text lies before it and stays
             // whole.
             cut_file(b.file(".jdt"), u32_at(read_file(b.file(".jhr")), second + 60) + 2);
         },
         second_message},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        for (const char *extension : {".jhr", ".jdt", ".jdx", ".jlr"})
            std::remove(file(extension).c_str());
        post_numbered(1, 2);
        // Looked up before the damage, because some cases change the index record it comes from.
        const uint32_t second_header = u32_at(read_file(file(".jdx")), 12);
        test.damage(*this, second_header);

        const BaseReader base(base_path());
        BaseHeader header{};
        std::vector<StoredMessage> messages;
        StoredMessage first, second;
        pexhost::Status status = base.read_all(messages);
        EXPECT_FALSE(status);
        EXPECT_FALSE(status.message().empty());
        // A failed read_all hands out nothing, not even the message it could read; single messages
        // remain available through read().
        EXPECT_TRUE(messages.empty());
        EXPECT_FALSE(base.read(2, second));
        // The index and text files count here too: with one of them missing even read_header
        // fails, although the header file itself is intact.
        if (test.fails_at == base_header) {
            EXPECT_FALSE(base.read_header(header));
            EXPECT_FALSE(base.read(1, first));
        } else {
            EXPECT_TRUE(base.read_header(header));
            ASSERT_TRUE(base.read(1, first)) << "an intact message stays readable";
            expect_numbered(first, 1);
            // The failure has to name the message, so that whoever looks after the base knows
            // where the damage is.
            EXPECT_NE(status.message().find("message 2"), std::string::npos) << status.message();
        }
    }
}

// A base that does not exist must not look like one without messages, or a mistyped path would
// simply show an empty area. Reading must report a failure for both the messages and the header.
TEST(jam_reader, missing_base_is_an_error_not_an_empty_base) {
    TemporaryDirectory directory;
    const BaseReader base(directory.file("nothing"));
    std::vector<StoredMessage> messages;
    BaseHeader header{};
    EXPECT_FALSE(base.read_all(messages));
    EXPECT_FALSE(base.read_header(header));
}

} // namespace
