// The names of QUENLOW.INI's keys as the check takes them apart and guesses at them: a
// numbered key split into its prefix and number, and the key a misspelt name most likely
// meant. The prefixes and the count of numbered keys are the module's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlow_check {

// "MsgFile_3" -> prefix "MsgFile_", digits "3".
struct NumberedKey {
    std::string prefix; // as the module spells it
    std::string digits; // one or more, as written
};

// The numbered key that `key` is, a prefix of the module's followed by digits only (any
// number of them, leading zeros included); the prefix's case is ignored when asked.
std::optional<NumberedKey> numbered_key(std::string_view key, bool ignore_case);

// The key of `keys` that `unknown` most likely was meant to be (case ignored, a letter
// left out, added, changed or two swapped); "" when none is close.
std::string probable_key(const std::string &unknown, const std::vector<std::string> &keys);

} // namespace quenlow_check
