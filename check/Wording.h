// The small pieces of wording the settings check's messages share: bytes from the sysop's
// files shown as their CP437 glyphs in UTF-8 (so that no file can put control bytes on the
// sysop's terminal), quoted texts, and lists cut short after a few items.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pexhost/screen/Screen.h"

namespace quenlow_check {

inline std::string shown(std::string_view cp437) { return pexhost::harmless_text(cp437, pexhost::Encoding::Utf8); }

inline std::string in_quotes(std::string_view cp437) { return "\"" + shown(cp437) + "\""; }

// Up to `shown_count` items, then "and N more".
inline std::string listed(const std::vector<std::string> &items, std::size_t shown_count = 6) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < shown_count; ++i)
        out += (i == 0 ? "" : ", ") + items[i];
    if (items.size() > shown_count)
        out += " and " + std::to_string(items.size() - shown_count) + " more";
    return out;
}

} // namespace quenlow_check
