// PC BIOS key codes (scan code high, character low) for the sysop's keys: from the names a
// session script uses, and from the bytes a terminal sends for each key press.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexhost/text/Encoding.h"

namespace pexhost {

// Key names, case-insensitive, so "h" and "H" are both plain h (0x2368):
//   a letter or a digit: the plain key ("h" 0x2368, "1" 0x0231, "0" 0x0B30);
//   "shift-X", "ctrl-X", "alt-X" for a letter X ("shift-h" 0x2348, "ctrl-h" 0x2308,
//   "alt-h" 0x2300), and "alt-X" for a digit ("alt-1" 0x7800);
//   "enter" 0x1C0D, "esc" 0x011B, "space", "tab", "backspace", "f1".."f12", "up", "down",
//   "left", "right", "home", "end", "pgup", "pgdn", "ins", "del", each also with "shift-",
//   "ctrl-" or "alt-" ("shift-tab" 0x0F00, "ctrl-left" 0x7300, "alt-f1" 0x6800);
//   a number: "0x2300" in hex or, of two digits or more, decimal, 0..65535.
// Anything else, an out-of-range number included: nullopt.
std::optional<uint16_t> bios_key_from_name(std::string_view name);

// Terminal bytes -> BIOS codes for the sysop's console. "ESC [" or "ESC O" starts a control
// sequence, which may be split across feeds; ESC followed by another byte in the same feed
// is Alt with that key; a lone ESC at the end of a feed stays pending until the next feed or
// flush(). Unknown sequences are dropped whole. Bytes 0x80-0xFF are characters of the
// console's encoding: CP437 bytes, or UTF-8 turned into the CP437 character (scan code 0);
// a character CP437 lacks is dropped.
class TerminalKeyDecoder {
public:
    explicit TerminalKeyDecoder(Encoding encoding = Encoding::Utf8);

    std::vector<uint16_t> feed(std::string_view bytes);
    // What is pending becomes keys: a lone ESC is Esc (0x011B), a bare "ESC [" or "ESC O" is
    // Alt-[ or Alt-O; an unfinished longer sequence or UTF-8 character is dropped.
    std::vector<uint16_t> flush();

private:
    enum class State { Ground, Escape, Sequence, Discard, Utf8 };

    void ground(unsigned char byte, std::vector<uint16_t> &keys);
    void finish_sequence(std::vector<uint16_t> &keys);

    Encoding encoding_;
    State state_ = State::Ground;
    std::string sequence_; // the bytes after ESC of a control sequence being read
    char32_t code_point_ = 0;
    int continuation_bytes_ = 0; // still to come of the UTF-8 character being read
    int utf8_length_ = 0;        // bytes of that character in all
};

} // namespace pexhost
