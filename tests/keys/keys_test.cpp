// Tests of the keys room: key names and terminal byte sequences against the PC BIOS codes
// measured and tabulated for the host, split feeds and pending ESC included.
#include "pexhost/keys/Keys.h"

#include <gtest/gtest.h>

#include <optional>

namespace pexhost {
namespace {

// Compares key names and terminal bytes with 16-bit key codes, where the high byte is the scan
// code and the low byte the character: "h" is 0x2368, scan code 0x23 and 'h' 0x68, while Alt
// leaves the character 0. Names are looked up in one call. Terminal bytes go through a decoder
// that keeps unfinished input between feeds until more bytes or a flush settle it, so the later
// tests check both whole input and input cut at awkward places.
TEST(bios_key_from_name, names_give_their_bios_codes) {
    const struct {
        const char *name;
        // A single digit names a key, so "1" is 0x0231, while longer digit strings are numbers:
        // "8960" is 0x2300. A leading zero does not mean octal, so "010" is 10.
        uint16_t expected;
        // clang-format off
    } cases[] = {
        // letters: plain, Shift, Ctrl, Alt; names ignore case
        {"h", 0x2368}, {"H", 0x2368}, {"shift-h", 0x2348}, {"SHIFT-H", 0x2348},
        {"ctrl-h", 0x2308}, {"alt-h", 0x2300}, {"Alt-H", 0x2300},
        {"q", 0x1071}, {"p", 0x1970}, {"a", 0x1E61}, {"l", 0x266C}, {"z", 0x2C7A},
        {"m", 0x326D}, {"alt-a", 0x1E00}, {"alt-z", 0x2C00}, {"ctrl-a", 0x1E01},
        {"ctrl-z", 0x2C1A}, {"shift-a", 0x1E41},
        // digits
        {"1", 0x0231}, {"9", 0x0A39}, {"0", 0x0B30},
        {"alt-1", 0x7800}, {"alt-9", 0x8000}, {"alt-0", 0x8100},
        // named keys
        {"esc", 0x011B}, {"enter", 0x1C0D}, {"ctrl-enter", 0x1C0A}, {"space", 0x3920},
        {"tab", 0x0F09}, {"shift-tab", 0x0F00}, {"backspace", 0x0E08},
        {"ctrl-backspace", 0x0E7F},
        {"f1", 0x3B00}, {"f5", 0x3F00}, {"f10", 0x4400}, {"f11", 0x8500}, {"F12", 0x8600},
        {"shift-f1", 0x5400}, {"shift-f10", 0x5D00}, {"ctrl-f1", 0x5E00},
        {"ctrl-f10", 0x6700}, {"alt-f1", 0x6800}, {"alt-f10", 0x7100},
        {"up", 0x4800}, {"down", 0x5000}, {"left", 0x4B00}, {"right", 0x4D00},
        {"home", 0x4700}, {"end", 0x4F00}, {"pgup", 0x4900}, {"pgdn", 0x5100},
        {"ins", 0x5200}, {"del", 0x5300}, {"shift-up", 0x4800},
        {"ctrl-left", 0x7300}, {"ctrl-right", 0x7400}, {"ctrl-end", 0x7500},
        {"ctrl-pgdn", 0x7600}, {"ctrl-home", 0x7700}, {"ctrl-pgup", 0x8400},
        {"ctrl-up", 0x8D00}, {"alt-up", 0x9800},
        // numbers
        {"0x2300", 0x2300}, {"0X2300", 0x2300}, {"0xffff", 0xFFFF}, {"0x0", 0x0000},
        {"8960", 0x2300}, {"65535", 0xFFFF}, {"00", 0x0000}, {"010", 10},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bios_key_from_name(c.name), std::optional<uint16_t>(c.expected));
    }
}

TEST(bios_key_from_name, unknown_names_give_nothing) {
    // Near misses of valid names: 65536 and 0x10000 are one past 16 bits, "alt-shift-h" has two
    // modifiers, "shift-0x10" puts a modifier on a number, and spaces around a name are not
    // trimmed.
    for (const char *name :
         {"",   "hh", "f13",   "f0",      "shift-1", "ctrl-1", "ctrl-", "alt-", "alt-shift-h", "ctrl+h",
          " h", "h ", "65536", "0x10000", "0x",      "0x12g",  "-1",    "12a",  "shift-0x10",  "enter2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bios_key_from_name(name), std::nullopt);
    }
}

std::vector<uint16_t> decode(TerminalKeyDecoder &decoder, std::string_view bytes) {
    // Feeding comes first and the flush after it, so a trailing ESC that feed holds back is added
    // as the last key. Without the flush the lone Escape case would give nothing.
    std::vector<uint16_t> keys = decoder.feed(bytes);
    for (const uint16_t key : decoder.flush())
        keys.push_back(key);
    return keys;
}

TEST(terminal_key_decoder, one_feed_gives_the_measured_codes) {
    using namespace std::string_literals;
    const struct {
        const char *name;
        // A std::string, because the C-@ case is a single zero byte that a plain C string would
        // take for its end. Some literals are split, as in "\x1b" "a", because a hex escape
        // swallows every hex digit after it and \x1ba would be a different value.
        std::string bytes;
        // Dropped input leaves no entry, so the cases put ordinary keys after it to show where
        // decoding resumes: the overlong sequence loses its 40 digits and the final A, and only q
        // remains. In the invalid UTF-8 case the unfinished lead byte \xc3 must not take the "a"
        // along. Characters beyond ASCII have no scan code, so é is 0x0082.
        std::vector<uint16_t> expected;
        // clang-format off
    } cases[] = {
        {"h", "h", {0x2368}},
        {"H", "H", {0x2348}},
        {"M-h", "\x1bh", {0x2300}},
        {"M-H", "\x1bH", {0x2300}},
        {"C-h", "\x08", {0x2308}},
        {"BSpace", "\x7f", {0x0E08}},
        {"Enter", "\r", {0x1C0D}},
        {"C-j", "\n", {0x240A}},
        {"Escape", "\x1b", {0x011B}},
        {"Tab", "\t", {0x0F09}},
        {"BTab", "\x1b[Z", {0x0F00}},
        {"F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F5-F10", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
         {0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
        {"F11 F12", "\x1b[23~\x1b[24~", {0x8500, 0x8600}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"arrows in application mode", "\x1bOA\x1bOB\x1bOC\x1bOD",
         {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"editing keys", "\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
         {0x4700, 0x4F00, 0x4900, 0x5100, 0x5200, 0x5300}},
        {"xterm Home End", "\x1b[H\x1b[F", {0x4700, 0x4F00}},
        {"Linux console F1-F5", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
         {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
        {"M-a", "\x1b" "a", {0x1E00}},
        {"M-A", "\x1b" "A", {0x1E00}},
        {"M-1", "\x1b" "1", {0x7800}},
        {"C-a C-z", "\x01\x1a", {0x1E01, 0x2C1A}},
        {"C-@", "\x00"s, {0x0300}},
        {"M-Up C-Up", "\x1b[1;3A\x1b[1;5A", {0x9800, 0x8D00}},
        {"S-F1 M-F1 C-F1", "\x1b[1;2P\x1b[1;3P\x1b[1;5P", {0x5400, 0x6800, 0x5E00}},
        {"C-F5 S-F12", "\x1b[15;5~\x1b[24;2~", {0x6200, 0x8800}},
        {"C-Left C-PgUp", "\x1b[1;5D\x1b[5;5~", {0x7300, 0x8400}},
        {"several keys in one feed", "ab\r", {0x1E61, 0x3062, 0x1C0D}},
        {"punctuation", "-=;/ ", {0x0C2D, 0x0D3D, 0x273B, 0x352F, 0x3920}},
        {"M-Enter M-BSpace", "\x1b\r\x1b\x7f", {0x1C00, 0x0E00}},
        {"two Escapes", "\x1b\x1b", {0x011B, 0x011B}},
        {"Escape then a sequence", "\x1b\x1b[A", {0x011B, 0x4800}},
        {"unknown sequences are dropped whole", "\x1b[200~x\x1b[?1;2cy\x1b[9~z",
         {0x2D78, 0x1579, 0x2C7A}},
        {"a control cuts a sequence off", "\x1b[1\x03", {0x2E03}},
        {"an overlong sequence is dropped to its end", "\x1b[" + std::string(40, '1') + "Aq",
         {0x1071}},
        {"UTF-8 CP437 characters", "\xc3\xa9\xe2\x94\x80\xc2\xa0", {0x0082, 0x00C4, 0x00FF}},
        {"UTF-8 outside CP437 is dropped", "\xe2\x82\xac" "a", {0x1E61}},
        {"invalid UTF-8 is dropped", "\xff\xc0\x81\xe0\x83\xa9\xc3" "a", {0x1E61}},
        {"Escape before a UTF-8 character", "\x1b\xc3\xa9", {0x011B, 0x0082}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalKeyDecoder decoder;
        EXPECT_EQ(decode(decoder, c.bytes), c.expected);
    }
}

TEST(terminal_key_decoder, cp437_console_bytes_are_characters) {
    // With this encoding 0x82 is a character by itself, while the default UTF-8 decoding would see
    // a stray continuation byte and 0xC4 would wait for a second byte.
    TerminalKeyDecoder decoder(Encoding::Cp437);
    EXPECT_EQ(decode(decoder, "\x82\xc4h"), (std::vector<uint16_t>{0x0082, 0x00C4, 0x2368}));
}

TEST(terminal_key_decoder, split_feeds_and_pending_escape) {
    // Each step feeds bytes (or flushes, when bytes is null) and gives the keys expected.
    struct Step {
        const char *bytes;
        // An empty list is a check as well: the bytes so far must be held back, without giving a
        // key too early.
        std::vector<uint16_t> expected;
    };
    const struct {
        const char *name;
        // The same bytes differ by what follows: ESC then "h" is Alt-h, 0x2300, but with a flush
        // between them it is Esc, 0x011B, and a plain h, 0x2368. A flush must also forget what it
        // drops: if \xe2\x94 stayed pending, the later \x80 would complete a line-drawing
        // character.
        std::vector<Step> steps;
        // clang-format off
    } cases[] = {
        {"lone ESC waits, then flush makes it Esc", {{"\x1b", {}}, {nullptr, {0x011B}}}},
        {"ESC then a key in the next feed is Alt", {{"\x1b", {}}, {"h", {0x2300}}}},
        {"ESC flushed, then the key alone", {{"\x1b", {}}, {nullptr, {0x011B}}, {"h", {0x2368}}}},
        {"key then lone ESC", {{"h\x1b", {0x2368}}, {nullptr, {0x011B}}}},
        {"sequence split after ESC", {{"\x1b", {}}, {"[A", {0x4800}}}},
        {"sequence split after the bracket", {{"\x1b[", {}}, {"A", {0x4800}}}},
        {"sequence split inside the number", {{"\x1b[1", {}}, {"5~", {0x3F00}}}},
        {"sequence split byte by byte",
         {{"\x1b", {}}, {"[", {}}, {"1", {}}, {";", {}}, {"5", {}}, {"A", {0x8D00}}}},
        {"bare ESC [ flushed is Alt-[", {{"\x1b[", {}}, {nullptr, {0x1A00}}}},
        {"bare ESC O flushed is Alt-O", {{"\x1bO", {}}, {nullptr, {0x1800}}}},
        {"unfinished sequence flushed is dropped",
         {{"\x1b[1;", {}}, {nullptr, {}}, {"a", {0x1E61}}}},
        {"UTF-8 character split", {{"\xc3", {}}, {"\xa9", {0x0082}}}},
        {"unfinished UTF-8 flushed is dropped", {{"\xe2\x94", {}}, {nullptr, {}}, {"\x80", {}}}},
        {"flush with nothing pending", {{nullptr, {}}, {"a", {0x1E61}}}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One decoder serves all steps of a case, since what it holds from one step to the next is
        // under test; a new one per case keeps leftovers out of the next.
        TerminalKeyDecoder decoder;
        int step_number = 0;
        for (const Step &step : c.steps) {
            // Adds the step's index, counted from 0, to a failure message, as the steps have no
            // names.
            SCOPED_TRACE(step_number++);
            // The null test has to come before feed, because a null pointer cannot be read as a
            // string.
            EXPECT_EQ(step.bytes ? decoder.feed(step.bytes) : decoder.flush(), step.expected);
        }
    }
}

} // namespace
} // namespace pexhost
