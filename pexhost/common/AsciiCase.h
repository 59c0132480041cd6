// ASCII case for names, keys and menu letters: only A-Z and a-z change, every other byte
// (the CP437 letters above 0x7F among them) stays as it is, whatever the process's locale.
// The JAM CRC, the user base's unique names and the INI reader's keys all fold this way.
#pragma once

#include <string>
#include <string_view>

namespace pexhost {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lowered(std::string_view text);
std::string ascii_uppered(std::string_view text);

// The two are the same once A-Z and a-z are folded; other bytes must match exactly.
bool equal_ignoring_case(std::string_view left, std::string_view right);

} // namespace pexhost
