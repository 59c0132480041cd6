// The JAM checksum against its published vectors, the text made from the module's lines,
// and the local-time date the format stores.
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/Messages.h"
#include "tests/jam/JamTestSupport.h"
#include "tests/support/ModuleVersion.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The value is the CRC-32 register as it ends, without the usual final inversion: the check string
// gives 0x340BC6D9, the complement of the common 0xCBF43926, and empty input leaves the start
// value 0xFFFFFFFF.
TEST(jam_crc, matches_the_published_vectors) {
    struct Case {
        const char *name;
        std::string input;
        uint32_t expected;
    } cases[] = {
        {"check string", "123456789", 0x340BC6D9u},
        {"All", "All", 0xC4E78E22u},
        {"all lower-case gives the same", "all", 0xC4E78E22u},
        {"SysOp", "SysOp", 0x754FADB6u},
        {"John Caller", "John Caller", 0x5706A1FFu},
        {"Alice Sender", "Alice Sender", 0x9C7BF3FCu},
        {"empty is no value", "", 0xFFFFFFFFu},
        {"bytes from 0x80 are not lower-cased",
         "\x8E"
         "RIK",
         0xEA1735EBu},
        {"a NUL byte is data", "a\0b"s, pexhost::jam_crc("A\0B"s)},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(pexhost::jam_crc(test.input), test.expected);
    }
    // Only A-Z fold: the CP437 capital (0x8E) and its small form (0x84) stay different.
    EXPECT_NE(pexhost::jam_crc("\x8E"), pexhost::jam_crc("\x84"));
}

// Each element gives its text and one CR. One line end is taken off its tail first, then those
// left inside become CR: "a\n\n" loses one LF, the other turns into CR, and the added CR makes
// "a\r\r".
TEST(jam_text, lines_become_cr_ended_text) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::string expected;
    } cases[] = {
        {"described example", {"Line one\n", QUENLOW_SIGNATURE_CP437}, "Line one\r" QUENLOW_SIGNATURE_CP437 "\r"},
        {"no lines, no text", {}, ""},
        {"empty line", {""}, "\r"},
        {"line that is only LF", {"\n"}, "\r"},
        {"only one trailing LF is removed", {"a\n\n"}, "a\r\r"},
        {"inner LF becomes CR", {"a\nb"}, "a\rb\r"},
        {"CR inside a line stays", {"a\rb"}, "a\rb\r"},
        {"blanks are kept", {"  x  "}, "  x  \r"},
        {"a DOS line end is one line end", {"a\r\n", "b"}, "a\rb\r"},
        {"an inner CR LF is one line end", {"a\r\nb\n"}, "a\rb\r"},
        {"a CR alone before the end stays", {"a\r"}, "a\r\r"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(pexhost::jam_text_from_lines(test.lines), test.expected);
    }
}

TEST(jam_date, stores_the_local_wall_clock) {
    const std::time_t winter = 0x65E556BF; // 2024-03-04 05:06:07 UTC
    const std::time_t summer = 1720000000; // 2024-07-03 09:46:40 UTC
    // A POSIX rule string needs no zone database. This one is an hour east of UTC, and two hours
    // from the last Sunday of March to the last Sunday of October.
    const char *central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
    struct Case {
        const char *zone;
        std::time_t moment;
        int64_t offset_seconds;
    } cases[] = {
        {"UTC", winter, 0},
        {"UTC-2", winter, 2 * 3600}, // POSIX sign: two hours east of UTC
        {"UTC+5:30", winter, -(5 * 3600 + 30 * 60)},
        {central_europe, winter, 3600},
        {central_europe, summer, 7200}, // daylight saving time
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::string(test.zone) + " at " + std::to_string(test.moment));
        // Has to be in place before the call, and is undone at the end of each pass. The call then
        // gives the moment moved by the zone's offset: in winter central Europe, 05:06:07 UTC is
        // stored as 06:06:07.
        jam_test::TimeZone zone(test.zone);
        EXPECT_EQ(pexhost::jam::jam_local_time(test.moment), static_cast<uint32_t>(test.moment + test.offset_seconds));
    }
    // With UTC the offset is 0, so -1 stays negative; two hours east of UTC the sum would be 7199.
    jam_test::TimeZone zone("UTC");
    EXPECT_EQ(pexhost::jam::jam_local_time(-1), 0u) << "before 1970 cannot be stored";
}

} // namespace
