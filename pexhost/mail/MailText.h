// How a message of a JAM base looks on a caller's screen: its head (area, number, from, to,
// subject, date, private) and its text cut into lines that fit the terminal. Pure functions
// over bytes: any text another tool wrote (CR or LF line ends, long lines, kludge lines,
// control and high bytes) comes out as CP437 lines with no byte that would act on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// A name, subject or line made fit to show: every control byte (0x00-0x1F, 0x7F) becomes
// '.', and the result is at most limit bytes.
std::string shown_text(std::string_view bytes, std::size_t limit);

// A JAM date (local wall-clock seconds, see jam_local_time) as "24 Dec 2026 01:02"; 0 as
// "not set".
std::string shown_date(uint32_t jam_date);

struct MessageHead {
    int area_number = 0;
    std::string area_name;
    uint32_t number = 0;
    std::string from, to, subject; // as stored
    uint32_t date_written = 0;
    bool is_private = false;
};

// The head's lines, each at most width - 1 bytes.
std::vector<std::string> head_lines(const MessageHead &head, std::size_t width);

// The text's lines for a terminal width columns wide: lines end at CR, LF or CR LF; kludge
// lines (starting with ^A) and SEEN-BY lines are left out, as readers do; a tab goes to the
// next multiple of 8; other control bytes show as '.'; a line longer than width - 1 is
// wrapped at its last blank that fits (cut where there is none), so that no line reaches the
// last column, where terminals wrap by themselves. A width below 20 is taken as 20.
std::vector<std::string> text_lines(std::string_view text, std::size_t width);

} // namespace pexhost
