// Replies in a JAM base: MSGID and REPLYID subfields, ReplyTo, and the original's chain of
// replies (Reply1st, then ReplyNext) as the format's offsets give them, read by the tests'
// own reader; a reply to a message gone meanwhile, and chains that other tools broke.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/JamThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using pexhost::BaseAppender;
using pexhost::BaseWriter;
using pexhost::NewMessage;
using test_support::replies_to;
using test_support::TemporaryDirectory;
using test_support::thread_fields;
using test_support::ThreadFields;

// Checks reply linking by posting into a fresh base in a temporary directory and reading the files
// back. Each test builds messages with written and stores them with post, which opens a new writer
// every time. The results are then read from disk through thread_fields and replies_to, not from
// the appender. Two tests damage the files between posts with put_u32_at, so the next post has to
// cope with what it finds there. Expected values name messages by number, so they depend on the
// order of posting.
NewMessage written(uint32_t reply_to, bool with_message_id = true) {
    NewMessage message;
    message.from = "Sam Sysop";
    message.to = "John Caller";
    message.subject = reply_to ? "Re: Dropped" : "Dropped";
    message.lines = {"Text\n"};
    message.reply_to = reply_to;
    message.with_message_id = with_message_id;
    message.when = 1700000000;
    return message;
}

// Posts under one lock each; the note says why a reply stands alone.
uint32_t post(BaseAppender &base, const NewMessage &message, std::string *note = nullptr) {
    BaseWriter writer;
    std::vector<std::string> repairs;
    pexhost::Status status = base.open_for_writing(writer, repairs);
    EXPECT_TRUE(status) << status.message();
    uint32_t number = 0;
    status = writer.append(message, number);
    EXPECT_TRUE(status) << status.message();
    // The note is read after the append, since it tells how that append dealt with the reply.
    if (note != nullptr)
        *note = writer.reply_note();
    return number;
}

// The .jhr offset of number's header, as its index record gives it.
uint32_t header_offset_of(const std::string &base, uint32_t number) {
    // Index records are 8 bytes with the header offset in the second half, and numbers start at 1:
    // message 3 is read at (3 - 1) * 8 + 4 = 20. Number 0 would wrap around, so it must not be
    // passed.
    return jam_test::u32_at(jam_test::read_file(base + ".jdx"), (number - 1) * 8 + 4);
}

// Overwrites four bytes in little-endian order and writes the whole file back. The file never
// grows: an offset past the end makes at() throw.
void put_u32_at(const std::string &path, std::size_t offset, uint32_t value) {
    std::string bytes = jam_test::read_file(path);
    for (std::size_t index = 0; index < 4; ++index)
        bytes.at(offset + index) = static_cast<char>((value >> (8 * index)) & 0xFF);
    jam_test::write_file(path, bytes);
}

TEST(jam_reply, replies_carry_the_original_s_msgid_and_join_the_end_of_its_chain) {
    TemporaryDirectory directory;
    const std::string path = directory.file("area");
    BaseAppender base(path);
    // Posted in this order; a message of the module (no MSGID) can be replied to as well.
    struct Post {
        uint32_t reply_to;
        bool with_message_id;
    } posts[] = {{0, true}, {1, true}, {1, true}, {2, true}, {0, false}, {5, true}, {1, true}};
    // The base starts empty, so posts[0] becomes message 1 and posts[6] message 7; the reply_to
    // values rely on this.
    for (const Post &each : posts)
        post(base, written(each.reply_to, each.with_message_id));

    // Message 1 is answered by posts 2, 3 and 7, so its chain is those three in order. Message 4
    // answers 2 and hangs from 2's own chain, not from 1's.
    struct Expected {
        uint32_t number, reply_to;
        std::vector<uint32_t> replies;
        bool has_msgid, has_replyid;
    } expected[] = {
        {1, 0, {2, 3, 7}, true, false}, {2, 1, {4}, true, true}, {3, 1, {}, true, true}, {4, 2, {}, true, true},
        {5, 0, {6}, false, false},      {6, 5, {}, true, false}, {7, 1, {}, true, true},
    };
    for (const Expected &message : expected) {
        SCOPED_TRACE("message " + std::to_string(message.number));
        const ThreadFields fields = thread_fields(path, message.number);
        ASSERT_TRUE(fields.present);
        EXPECT_EQ(fields.reply_to, message.reply_to);
        EXPECT_EQ(replies_to(path, message.number), message.replies);
        ASSERT_EQ(fields.has_msgid, message.has_msgid);
        ASSERT_EQ(fields.has_replyid, message.has_replyid);
        // A message without the subfield must hold all ones as its CRC, not the CRC of an empty
        // text.
        EXPECT_EQ(fields.msgid_crc, message.has_msgid ? pexhost::jam_crc(fields.msgid) : 0xFFFFFFFFu);
        EXPECT_EQ(fields.reply_crc, message.has_replyid ? pexhost::jam_crc(fields.replyid) : 0xFFFFFFFFu);
        if (message.has_msgid) {
            EXPECT_EQ(fields.msgid, pexhost::message_id_of(path, message.number));
        }
        // Message 6 replies to 5, which has no MSGID to quote: ReplyTo is still 5, but there is no
        // REPLYID.
        if (message.has_replyid) {
            EXPECT_EQ(fields.replyid, thread_fields(path, message.reply_to).msgid);
        }
    }
    // "origin serial": one blank, the serial the number in eight hex digits.
    EXPECT_EQ(thread_fields(path, 7).msgid.substr(thread_fields(path, 7).msgid.find(' ')), " 00000007");
    // Each post, link included, is one change of the base.
    EXPECT_EQ(jam_test::u32_at(jam_test::read_file(path + ".jhr"), 8), std::size(posts));
}

TEST(jam_reply, a_reply_to_a_message_gone_meanwhile_is_posted_on_its_own) {
    struct Case {
        const char *name;
        uint32_t reply_to;
        std::function<void(const std::string &)> remove; // what another tool did to message 1
    } cases[] = {
        {"marked deleted", 1,
         [](const std::string &path) {
             // Attribute lies 52 bytes into the message header. The deleted bit is ORed in so that
             // the other attribute bits survive.
             const uint32_t at = header_offset_of(path, 1) + 52;
             put_u32_at(path + ".jhr", at,
                        jam_test::u32_at(jam_test::read_file(path + ".jhr"), at) | pexhost::jam::attribute_deleted);
         }},
        {"index record blanked", 1,
         [](const std::string &path) {
             // Both halves of the first index record become all ones, while the header in .jhr
             // stays untouched.
             put_u32_at(path + ".jdx", 0, 0xFFFFFFFFu);
             put_u32_at(path + ".jdx", 4, 0xFFFFFFFFu);
         }},
        {"never there", 9, [](const std::string &) {}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string path = directory.file("area");
        BaseAppender base(path);
        post(base, written(0));
        test.remove(path);
        // Taken after the removal, so the deleted bit set by the first case is not mistaken for a
        // change made by the reply.
        const std::string headers_before = jam_test::read_file(path + ".jhr");
        std::string note;
        const uint32_t number = post(base, written(test.reply_to), &note);
        // A deleted or blanked message still takes up its index record, so the reply is number 2
        // in all three cases.
        ASSERT_EQ(number, 2u);
        EXPECT_NE(note.find("message " + std::to_string(test.reply_to) + ", which it replies to, is not in the base"),
                  std::string::npos)
            << note;
        const ThreadFields reply = thread_fields(path, 2);
        ASSERT_TRUE(reply.present);
        EXPECT_EQ(reply.reply_to, 0u);
        EXPECT_FALSE(reply.has_replyid);
        EXPECT_TRUE(reply.has_msgid);
        // Message 1's header is as it was: nothing was linked into it.
        EXPECT_EQ(jam_test::read_file(path + ".jhr").substr(1024, 76), headers_before.substr(1024, 76));
    }
}

TEST(jam_reply, a_chain_other_tools_broke_ends_at_the_next_reply) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> damage; // to the chain 1 -> 2 -> 3
        std::vector<uint32_t> replies_after;             // the chain of 1 once 4 replies to it
    } cases[] = {
        {"the last reply's index record blanked",
         [](const std::string &path) {
             // Byte 16 starts the third index record. Message 2's ReplyNext still names 3, which
             // can no longer be found, so the new reply has to follow 2 directly: {2, 4}.
             put_u32_at(path + ".jdx", 2 * 8, 0xFFFFFFFFu);
             put_u32_at(path + ".jdx", 2 * 8 + 4, 0xFFFFFFFFu);
         },
         {2, 4}},
        {"the last reply's ReplyNext loops back",
         [](const std::string &path) {
             // The chain now runs 1 -> 2 -> 3 -> 2 and so on. A walk that only looks for a zero
             // ReplyNext would not end; the new reply must replace 3's link back to 2.
             put_u32_at(path + ".jhr", header_offset_of(path, 3) + pexhost::jam::reply_next_offset, 2);
         },
         {2, 3, 4}},
        {"a reply marked deleted stays in the chain",
         [](const std::string &path) {
             // Only the attribute changes here; message 2's links stay whole, so 3 is still
             // reached through it.
             const uint32_t at = header_offset_of(path, 2) + 52;
             put_u32_at(path + ".jhr", at,
                        jam_test::u32_at(jam_test::read_file(path + ".jhr"), at) | pexhost::jam::attribute_deleted);
         },
         {2, 3, 4}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TemporaryDirectory directory;
        const std::string path = directory.file("area");
        BaseAppender base(path);
        for (uint32_t reply_to : {0u, 1u, 1u})
            post(base, written(reply_to));
        // Makes sure the chain was whole before the damage, so a later mismatch comes from the
        // repair and not from the setup.
        ASSERT_EQ(replies_to(path, 1), (std::vector<uint32_t>{2, 3}));
        test.damage(path);
        ASSERT_EQ(post(base, written(1)), 4u);
        EXPECT_EQ(replies_to(path, 1), test.replies_after);
        // The new reply must end the chain itself and not take over a stale or looping link.
        EXPECT_EQ(thread_fields(path, 4).reply_next, 0u);
    }
}

} // namespace
