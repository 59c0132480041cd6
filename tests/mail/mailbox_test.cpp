// The search for a caller's mail over real bases in a scratch system directory: what counts
// as theirs and as new, which headers the index lets it read, and bases another tool left
// damaged or wrote wrong CRCs into, where the mail is still found.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/mail/Mailbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JamPeer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using pexhost::MailScan;
using pexhost::MailUser;
using pexhost::NewMessage;
using test_support::TemporaryDirectory;

const MailUser john{"John Caller", 7, {}};

class MailSystem {
public:
    MailSystem() { config.areas = {{1, "Local sysop mail", "msgbase/local"}, {2, "Chat", "msgbase/chat"}}; }
    std::string root() const { return directory.path() + "/"; }
    std::string base(int area) const { return root() + (area == 1 ? "msgbase/local" : "msgbase/chat"); }
    void post(int area, const std::string &to, bool is_private) const {
        pexhost::BaseAppender messages(base(area));
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(messages.post(NewMessage{"Sam Sysop", to, "About your call", {"Text"}, is_private, 1700000000},
                                  number, repairs));
    }
    // Sets the u32 at offset of message number's header (found through its .jdx record).
    void set_header_field(int area, uint32_t number, std::size_t offset, uint32_t value) const {
        const std::string index = test_support::read_file(base(area) + ".jdx");
        std::size_t at = 0;
        for (int i = 0; i < 4; ++i)
            at |= static_cast<std::size_t>(static_cast<unsigned char>(index[(number - 1) * 8 + 4 + i])) << (8 * i);
        std::string headers = test_support::read_file(base(area) + ".jhr");
        for (int i = 0; i < 4; ++i)
            headers[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        test_support::write_file(base(area) + ".jhr", headers);
    }
    MailScan scan(pexhost::MailScope scope = pexhost::MailScope::All, const MailUser &user = john) const {
        return pexhost::scan_mail(root(), config, user, scope);
    }
    // The reader's .jlr record in area's base, as a JAM tool writes it.
    void write_place(int area, const MailUser &user, uint32_t high_read) const {
        std::string record;
        for (uint32_t value : {pexhost::jam_crc(user.name), user.number, high_read, high_read})
            for (int shift = 0; shift < 32; shift += 8)
                record.push_back(static_cast<char>((value >> shift) & 0xFF));
        test_support::write_file(base(area) + ".jlr", record);
    }

    TemporaryDirectory directory;
    pexhost::HostConfig config;
};

std::vector<uint32_t> numbers(const MailScan &scan, bool new_only) {
    std::vector<uint32_t> found;
    for (const auto &item : scan.items)
        if (item.is_new || !new_only)
            found.push_back(item.message.number);
    return found;
}

TEST(mailbox, counts_only_the_callers_unread_live_mail) {
    MailSystem system;
    EXPECT_EQ(system.scan().new_count(), 0u) << "no base yet: no mail, and no problem";
    EXPECT_TRUE(system.scan().problems.empty());

    system.post(1, "JOHN caller", true);   // 1: his, the case of the name ignored
    system.post(1, "Anna de Vries", true); // 2: private to another caller
    system.post(1, "John Caller", true);   // 3: deleted below
    system.post(1, "All", false);          // 4: not addressed to him
    system.post(2, "John Caller", false);  // area 2's 1
    system.set_header_field(1, 3, 52, 0x80000000u | 0x00800005u);
    system.set_header_field(1, 2, 64, 0x80000000u); // Anna's text, never read for John
    MailScan scan = system.scan();
    EXPECT_TRUE(scan.problems.empty()) << scan.problems.front();
    EXPECT_EQ(numbers(scan, true), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(scan.items[1].area_number, 2);
    EXPECT_EQ(pexhost::new_mail_notice(scan.new_count()), "You have 2 new messages");

    // Read: area 1's message through the keeper (its record and read mark), area 2's by a
    // record another JAM tool wrote with HighReadMsg 1.
    std::vector<std::string> log;
    pexhost::BaseReadingKeeper keeper(system.config, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_TRUE(keeper.keep(scan.items[0], john));
    EXPECT_EQ(log, std::vector<std::string>{});
    std::string record;
    for (uint32_t value : {pexhost::jam_crc("john caller"), 7u, 1u, 1u})
        for (int shift = 0; shift < 32; shift += 8)
            record.push_back(static_cast<char>((value >> shift) & 0xFF));
    test_support::write_file(system.base(2) + ".jlr", record);
    scan = system.scan();
    EXPECT_EQ(scan.new_count(), 0u);
    EXPECT_EQ(numbers(scan, false), (std::vector<uint32_t>{1, 1})) << "read mail is still listed";
    EXPECT_EQ(pexhost::new_mail_notice(0), "");

    system.post(1, "John Caller", false);
    EXPECT_EQ(pexhost::new_mail_notice(system.scan().new_count()), "You have 1 new message");
}

// The index decides which headers are read: a broken header of someone else's message is
// never met, and the logon's count starts above the reader's place, so a broken header below
// it is met only by the full list. Mail to a former name is found by that name's CRC.
TEST(mailbox, the_index_says_which_headers_are_read) {
    MailUser renamed = john;
    renamed.names.former_names = {{"John Old", 1600000000, 1800000000}};
    struct Case {
        const char *name;
        pexhost::MailScope scope;
        bool read_every_header;
        std::vector<uint32_t> found, fresh;
        std::size_t problems;
    } cases[] = {
        {"the reader's list", pexhost::MailScope::All, false, {3, 4, 6, 8}, {4, 6, 8}, 1},
        {"the logon's count", pexhost::MailScope::NewCount, false, {4, 6, 8}, {4, 6, 8}, 0},
        {"the count, every header read", pexhost::MailScope::NewCount, true, {4, 6, 8}, {4, 6, 8}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MailSystem system;
        system.config.areas[0].read_every_header = c.read_every_header;
        system.post(1, "John Caller", false);   // 1: below his place, header broken below
        system.post(1, "Anna de Vries", false); // 2: another's, header broken below
        system.post(1, "John Caller", false);   // 3: at his place
        system.post(1, "John Old", false);      // 4: to the name he had
        system.post(1, "All", false);           // 5: header broken below, after his place
        system.post(1, "JOHN CALLER", false);   // 6
        system.post(1, "Anna de Vries", false); // 7
        system.post(1, "John Caller", true);    // 8
        system.write_place(1, renamed, 3);
        system.set_header_field(1, 1, 0, 0); // no JAM signature
        system.set_header_field(1, 2, 0, 0);
        if (c.read_every_header)
            system.set_header_field(1, 5, 0, 0);
        const MailScan scan = system.scan(c.scope, renamed);
        EXPECT_EQ(scan.problems.size(), c.problems) << (scan.problems.empty() ? "" : scan.problems.front());
        EXPECT_EQ(numbers(scan, false), c.found);
        EXPECT_EQ(numbers(scan, true), c.fresh);
        for (const auto &item : scan.items)
            EXPECT_EQ(item.message.text.empty(), c.scope == pexhost::MailScope::NewCount);
    }
}

// A base crashmail tossed: its index CRCs are wrong (a signed table index in its CRC), so
// the index cannot be trusted there, and the reader finds that out before it walks. A record
// blanked as JAM tools delete (crashmaint's pack, which would leave such records, refuses
// these bases) is no message for any caller, and none that pexhost msgs lists.
TEST(mailbox, a_base_crashmail_tossed_is_read_whole_and_its_blank_records_left_out) {
    MailSystem system;
    ASSERT_EQ(test_support::make_crashmail_bases(system.root() + "msgbase/crash"), "");
    const std::string base = system.root() + "msgbase/crash/refecho";
    system.config.areas = {{1, "Reference echo", "msgbase/crash/refecho"}};
    bool agrees = true;
    ASSERT_TRUE(pexhost::BaseReader(base).index_agrees({}, agrees));
    EXPECT_FALSE(agrees);

    std::string index = test_support::read_file(base + ".jdx");
    index.replace(8, 8, std::string(8, '\xFF')); // message 2, Bob's answer to Alice
    test_support::write_file(base + ".jdx", index);
    std::vector<pexhost::StoredMessage> all;
    ASSERT_TRUE(pexhost::BaseReader(base).read_all(all));
    std::vector<uint32_t> listed;
    for (const auto &message : all)
        if (!message.deleted)
            listed.push_back(message.number);
    EXPECT_EQ(listed, (std::vector<uint32_t>{1, 3, 4, 5})) << "what pexhost msgs lists";

    const MailUser alice{"Alice Sender", 8, {}}, nobody{"Nobody Here", 9, {}};
    for (const pexhost::MailScope scope : {pexhost::MailScope::All, pexhost::MailScope::NewCount}) {
        SCOPED_TRACE(scope == pexhost::MailScope::All ? "the reader's list" : "the logon's count");
        const MailScan scan = system.scan(scope);
        EXPECT_TRUE(scan.problems.empty()) << scan.problems.front();
        EXPECT_EQ(numbers(scan, true), (std::vector<uint32_t>{3}));
        EXPECT_EQ(system.scan(scope, alice).items.size(), 0u);
        EXPECT_EQ(system.scan(scope, nobody).items.size(), 0u);
    }
}

TEST(mailbox, an_area_above_the_readers_level_is_left_out) {
    MailSystem system;
    system.config.areas[1].read_level = 20;
    system.config.areas[1].write_level = 65535; // writing is no part of reading
    system.post(1, "John Caller", false);
    system.post(2, "John Caller", false);
    const struct {
        std::optional<int> level;
        std::vector<int> areas;
    } cases[] = {{0, {1}}, {19, {1}}, {20, {1, 2}}, {65535, {1, 2}}, {std::nullopt, {1, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level.value_or(-1));
        MailUser reader = john;
        reader.level = c.level;
        std::vector<int> areas;
        for (const auto &item : pexhost::scan_mail(system.root(), system.config, reader).items)
            areas.push_back(item.area_number);
        EXPECT_EQ(areas, c.areas);
    }
}

TEST(mailbox, a_damaged_base_is_told_and_the_rest_still_found) {
    struct Case {
        const char *name;
        std::function<void(const MailSystem &)> damage;
        std::string problem;         // part of the log line
        std::vector<uint32_t> found; // area 1's messages still found
        bool place_lost = false;     // the caller's .jlr record could not be read
    } cases[] = {
        {"a header whose text lies past .jdt",
         [](const MailSystem &s) { s.set_header_field(1, 1, 60, 100000); },
         "runs past the end",
         {2}},
        {"a text length of 2^31",
         [](const MailSystem &s) { s.set_header_field(1, 2, 64, 0x80000000u); },
         "2147483648 bytes",
         {1}},
        {"a .jlr of 17 bytes",
         [](const MailSystem &s) { test_support::write_file(s.base(1) + ".jlr", std::string(17, '\x01')); },
         "17 bytes, not a whole number",
         {1, 2},
         true},
        {"a missing .jlr", [](const MailSystem &s) { std::remove((s.base(1) + ".jlr").c_str()); }, "is missing", {1, 2}, true},
        {"a missing .jdx", [](const MailSystem &s) { std::remove((s.base(1) + ".jdx").c_str()); }, "cannot open", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MailSystem system;
        system.post(1, "John Caller", true);
        system.post(1, "John Caller", false);
        system.post(2, "John Caller", false);
        c.damage(system);
        const MailScan scan = system.scan();
        ASSERT_EQ(scan.problems.size(), 1u);
        EXPECT_NE(scan.problems[0].find("area 1 (Local sysop mail): "), std::string::npos) << scan.problems[0];
        EXPECT_NE(scan.problems[0].find(c.problem), std::string::npos) << scan.problems[0];
        EXPECT_EQ(scan.damaged_areas, c.place_lost ? std::vector<int>{} : std::vector<int>{1});
        EXPECT_EQ(scan.places_lost, c.place_lost ? std::vector<int>{1} : std::vector<int>{});
        std::vector<uint32_t> area_one;
        for (const auto &item : scan.items)
            if (item.area_number == 1)
                area_one.push_back(item.message.number);
        EXPECT_EQ(area_one, c.found);
        EXPECT_EQ(scan.items.back().area_number, 2) << "the other area is still read";
    }
}

// The logon's count of new mail tells the posts of its process which bases have their .jlr:
// a post then does not look for it, and one the count found missing is looked for (and made)
// again by the next post.
TEST(mailbox, the_count_of_new_mail_tells_the_posts_whether_a_last_read_file_is_there) {
    MailSystem system;
    // The base made by another process, so that this one has not seen its .jlr.
    const auto post = [&](const std::string &to, std::vector<std::string> &repairs) {
        uint32_t number = 0;
        return pexhost::BaseAppender(system.base(1))
            .post(NewMessage{"Sam Sysop", to, "About your call", {"Text"}, true, 1700000000}, number, repairs);
    };
    test_support::ChildProcess maker([&](const test_support::ChildProcess::Reporter &) {
        std::vector<std::string> repairs;
        return post("John Caller", repairs).ok() ? 0 : 1;
    });
    ASSERT_TRUE(maker.wait().exited(0));
    const std::string last_read = system.base(1) + ".jlr";
    const struct {
        const char *name;
        bool removed_before_count; // else after it, before the post
        bool made;                 // whether the post makes the .jlr again
    } steps[] = {
        {"the count saw it, and it went after", false, false},
        {"the count found it missing", true, true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.removed_before_count)
            std::remove(last_read.c_str());
        EXPECT_EQ(system.scan(pexhost::MailScope::NewCount).new_count(), 1u);
        std::remove(last_read.c_str());
        std::vector<std::string> repairs;
        ASSERT_TRUE(post("Anna de Vries", repairs));
        EXPECT_EQ(std::ifstream(last_read).good(), step.made);
        EXPECT_EQ(repairs.size(), step.made ? 1u : 0u);
    }
}

} // namespace
