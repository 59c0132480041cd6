// Key-name guessing for the settings check: numbered keys recognised by the module's own
// prefixes, and an unknown key matched to the nearest key the module reads by an edit
// distance, close enough only for a slip of the finger.
#include "check/KeyNames.h"

#include <algorithm>
#include <cstddef>

#include "module/settings/ModuleSettings.h"
#include "pexhost/common/AsciiCase.h"
#include "pexhost/ini/IniFile.h"

namespace quenlow_check {

namespace {

const char *const numbered_prefixes[] = {MsgFileKeyPrefix, LangDescKeyPrefix, AllowDropKeyPrefix};

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Damerau-Levenshtein distance (optimal string alignment), ASCII case ignored.
std::size_t key_distance(std::string_view left_text, std::string_view right_text) {
    const std::string left = pexhost::ascii_lowered(left_text), right = pexhost::ascii_lowered(right_text);
    std::vector<std::vector<std::size_t>> d(left.size() + 1, std::vector<std::size_t>(right.size() + 1));
    for (std::size_t i = 0; i <= left.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= right.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= left.size(); ++i) {
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t cost = left[i - 1] == right[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && left[i - 1] == right[j - 2] && left[i - 2] == right[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[left.size()][right.size()];
}

} // namespace

std::optional<NumberedKey> numbered_key(std::string_view key, bool ignore_case) {
    for (const char *prefix : numbered_prefixes) {
        const std::string_view start(prefix);
        if (key.size() <= start.size())
            continue;
        const std::string_view head = key.substr(0, start.size());
        if (ignore_case ? pexhost::equal_ignoring_case(head, start) : head == start) {
            const std::string_view digits = key.substr(start.size());
            if (all_digits(digits))
                return NumberedKey{prefix, std::string(digits)};
        }
    }
    return std::nullopt;
}

std::string probable_key(const std::string &unknown, const std::vector<std::string> &keys) {
    std::string best;
    std::size_t best_distance = 3; // more than two edits is no longer a slip of the finger
    for (const std::string &key : keys) {
        const std::size_t distance = key_distance(unknown, key);
        if (distance < best_distance && distance * 3 <= key.size()) {
            best = key;
            best_distance = distance;
        }
    }
    return best;
}

} // namespace quenlow_check
