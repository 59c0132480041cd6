// The list of refused names (TRASHCAN.CTL) as bytes: its lines, which name each refuses,
// and the list without the lines of one name. Pure functions over buffers, so every rule of
// a rewrite is testable without a file; the file itself is RefusedNames.h's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

struct ListLine {
    std::size_t offset = 0; // of its first byte in the list
    std::string bytes;      // exactly as in the list, its line end (LF or CR LF) included
    std::string text;       // without the LF and a CR before it
    std::string key;        // the name key it refuses (refused_key); empty: refuses nobody
    bool ends_line = true;  // false for a last line without a line end
};

// Every line, in order; a last line without its LF is a line too.
std::vector<ListLine> split_list(std::string_view list);

// The list without every line that refuses key, the other lines keeping their bytes, order
// and line ends. removed counts the lines taken out.
std::string list_without(std::string_view list, std::string_view key, std::size_t &removed);

} // namespace pexhost
