// The search for a caller's mail over real bases in a scratch system directory: what counts
// as theirs and as new, and bases another tool left damaged, where the rest is still found.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/mail/Mailbox.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    MailScan scan() const { return pexhost::scan_mail(root(), config, john); }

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

} // namespace
