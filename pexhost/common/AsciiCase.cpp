// ASCII case folding, byte by byte, with no locale in the way.
#include "pexhost/common/AsciiCase.h"

#include <algorithm>

namespace pexhost {

std::string ascii_lowered(std::string_view text) {
    std::string result(text);
    for (char &c : result)
        c = ascii_lower(c);
    return result;
}

std::string ascii_uppered(std::string_view text) {
    std::string result(text);
    for (char &c : result)
        c = ascii_upper(c);
    return result;
}

bool equal_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(),
                                                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

} // namespace pexhost
