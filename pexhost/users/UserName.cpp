// The name key and the rules of a new name. The key is what the user base's unique column
// and the list of refused names compare, so a look-alike of a name finds that name.
#include "pexhost/users/UserName.h"

#include "pexhost/common/AsciiCase.h"

#include <cstdio>

namespace pexhost {

// Writes a blank only once a later byte proves that it stands between two words, so a run shrinks
// to one blank and trailing ones are never written.
std::string tidy_name(std::string_view typed) {
    std::string tidy;
    bool blank_pending = false;
    for (const char c : typed) {
        if (c == ' ') {
            // With nothing written yet the blank is a leading one and is forgotten.
            blank_pending = !tidy.empty();
            continue;
        }
        if (blank_pending)
            tidy += ' ';
        blank_pending = false;
        tidy += c;
    }
    return tidy;
}

// The walk of tidy_name() with a wider test for blanks, so a control byte or 0xFF parts two words
// as a blank does. A name made of such bytes alone has an empty key.
std::string name_key(std::string_view name) {
    std::string key;
    bool blank_pending = false;
    for (const char c : name) {
        if (shows_as_blank(c)) {
            blank_pending = !key.empty();
            continue;
        }
        if (blank_pending)
            key += ' ';
        blank_pending = false;
        key += ascii_lower(c);
    }
    return key;
}

bool is_registration_name(std::string_view name) { return name_key(name) == registration_name; }

Status check_new_name(std::string_view name) {
    if (name.empty())
        return Status::failure("name is empty");
    // Asked before the blanks are looked at, so " New " is told that the name is reserved and not
    // that it starts with a blank.
    if (is_registration_name(name))
        return Status::failure("the name \"new\" is reserved: typed at the login, it starts the registration "
                               "of a new user");
    if (name.front() == ' ')
        return Status::failure("name starts with a blank");
    if (name.back() == ' ')
        return Status::failure("name ends with a blank");
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == ' ') {
            // Reading i + 1 stays inside the name: its last byte is known not to be a blank.
            if (name[i + 1] == ' ')
                return Status::failure("name has two blanks in a row at position " + std::to_string(i + 1));
            continue;
        }
        if (shows_as_blank(c)) {
            char code[8];
            // Without the cast a negative char would be widened with its sign, and 0xFF would no
            // longer print as two digits.
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c));
            return Status::failure(std::string("name has a byte that shows as a blank or as "
                                               "nothing (") +
                                   code + ") at position " + std::to_string(i + 1));
        }
    }
    return Status::success();
}

} // namespace pexhost
