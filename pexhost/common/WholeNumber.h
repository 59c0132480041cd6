// Reading a whole number that a sysop or a file wrote: decimal digits only, within bounds the
// caller gives. Anything else (blanks, a plus sign, a fraction, a number too large for its
// type or out of bounds, an empty text) is no number at all rather than a wrong one.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace pexhost {

// The number text spells, when it is one from minimum to maximum. A leading minus sign is
// taken only when minimum is below zero, so "-0" is not a count, a port or a level.
template <std::integral Number>
std::optional<Number> parse_whole_number(std::string_view text, Number minimum = std::numeric_limits<Number>::min(),
                                         Number maximum = std::numeric_limits<Number>::max()) {
    static_assert(!std::is_same_v<Number, bool>, "a flag is not a whole number");
    std::string_view digits = text;
    if constexpr (std::is_signed_v<Number>) {
        if (!digits.empty() && digits.front() == '-') {
            if (minimum >= 0)
                return std::nullopt;
            digits.remove_prefix(1);
        }
    }
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

} // namespace pexhost
