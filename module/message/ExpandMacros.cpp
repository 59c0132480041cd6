// The macro table: which host data each of the thirteen letters inserts and in what form.
// Numbers are written as unsigned or signed decimals; date and time bytes as unsigned byte
// values of at least two digits.
#include "module/message/ExpandMacros.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "module/host/Host.h"

namespace {

char UpperCase(char letter) {
    return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

void AppendNumber(HeapText& result, unsigned long value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lu", value);
    result.append(digits);
}

void AppendSigned(HeapText& result, long value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", value);
    result.append(digits);
}

// Three bytes, first..third in the order given, as "%02u<separator>%02u<separator>%02u".
void AppendTriple(HeapText& result, const unsigned char* bytes, int first, int second, int third, char separator) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u%c%02u%c%02u", static_cast<unsigned>(bytes[first]), separator,
                  static_cast<unsigned>(bytes[second]), separator, static_cast<unsigned>(bytes[third]));
    result.append(text);
}

// Appends the value of the macro named by letter; false when letter names no macro.
bool AppendMacroValue(HeapText& result, char letter) {
    switch (UpperCase(letter)) {
    case 'N': result.append(HostUserName()); return true;
    case 'F': result.append(HostTextF()); return true;
    case 'H': result.append(HostUserAlias()); return true;
    case 'C': result.append(HostUserCity()); return true;
    case 'Y': result.append(HostUserPhone()); return true;
    case 'L': AppendNumber(result, HostUserLevel()); return true;
    case 'X': AppendNumber(result, HostUserExpiryLevel()); return true;
    case 'B': AppendSigned(result, HostValueB()); return true;
    case 'E': AppendTriple(result, HostDate(), 0, 1, 2, '/'); return true;
    case 'A': AppendTriple(result, HostDate(), 1, 0, 2, '/'); return true;
    case 'T': AppendTriple(result, HostTime(), 0, 1, 2, ':'); return true;
    case 'S': result.append(HostSysopName()); return true;
    case 'M': result.append(HostMenuName()); return true;
    default: return false;
    }
}

} // namespace

HeapText ExpandMacros(std::string_view line) {
    HeapText result;
    for (std::size_t position = 0; position < line.size(); ++position) {
        if (line[position] != '~') {
            result.append(std::string_view(line.data() + position, 1));
        } else if (position + 1 == line.size()) {
            result.append("~");
        } else if (AppendMacroValue(result, line[position + 1])) {
            ++position;
        } else {
            result.append(std::string_view(line.data() + position, 2)); // no macro: both bytes as they stand
            ++position;
        }
    }
    return result;
}
