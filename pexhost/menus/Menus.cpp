// Reading MENUS.INI with the host's INI reader, checking every reference in it before a
// caller can meet a broken one, drawing a menu's screen, and walking from menu to menu.
#include "pexhost/menus/Menus.h"
#include "pexhost/screen/WordWrap.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/text/CodePage437.h"

#include <algorithm>
#include <cctype>

namespace pexhost {

namespace {
constexpr uint8_t frame_color = 0x0B;  // bright cyan
constexpr uint8_t title_color = 0x0F;  // bright white
constexpr uint8_t text_color = 0x0E;   // yellow
constexpr uint8_t letter_color = 0x0F; // the [X] of a choice
constexpr uint8_t prompt_color = 0x07;

constexpr std::size_t name_bound = 32;
constexpr std::size_t line_bound = 76; // a box around it still fits 80 columns

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > name_bound)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

} // namespace

const Menu *MenuSet::find(std::string_view name) const {
    for (const auto &menu : menus)
        if (equal_ignoring_case(menu.name, name))
            return &menu;
    return nullptr;
}

std::optional<MenuKey> menu_choice(const Menu &menu, char key) {
    const char letter = ascii_upper(key);
    for (const auto &choice : menu.keys)
        if (choice.letter == letter)
            return choice;
    return std::nullopt;
}

std::optional<int> post_area(std::string_view target) {
    constexpr std::string_view word = "post ";
    if (target.size() <= word.size() || !equal_ignoring_case(target.substr(0, word.size()), word))
        return std::nullopt;
    // At most five digits, so that leading zeros do not make a number of any length.
    const std::string_view number = target.substr(word.size());
    if (number.size() > 5)
        return std::nullopt;
    return parse_whole_number(number, 0, 32767);
}

bool is_menu_action(std::string_view target) {
    return target == "mail" || target == "mail-list" || post_area(target).has_value();
}

bool key_open(const MenuSet &menus, const MenuKey &key, int level) {
    if (level < key.level)
        return false;
    const Menu *target = menus.find(key.target);
    return target == nullptr || may_enter(*target, level);
}

Menu menu_seen_at(const MenuSet &menus, const Menu &menu, int level) {
    Menu seen = menu;
    seen.lines.clear();
    // Where a mark of one of the menu's keys starts in the line, or npos.
    const auto next_mark = [&](const std::string &line, std::size_t from, const MenuKey *&key) {
        for (std::size_t open = line.find('[', from); open != std::string::npos; open = line.find('[', open + 1)) {
            if (open + 2 >= line.size() || line[open + 2] != ']')
                continue;
            for (const MenuKey &each : menu.keys)
                if (each.letter == ascii_upper(line[open + 1])) {
                    key = &each;
                    return open;
                }
        }
        key = nullptr;
        return std::string::npos;
    };
    for (const std::string &line : menu.lines) {
        std::string kept;
        const MenuKey *key = nullptr;
        std::size_t at = next_mark(line, 0, key);
        kept = line.substr(0, at);
        bool cut = false;
        while (at != std::string::npos) {
            const MenuKey *following = nullptr;
            const std::size_t end = next_mark(line, at + 3, following);
            if (key_open(menus, *key, level))
                kept += line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            else
                cut = true;
            at = end;
            key = following;
        }
        if (!cut) {
            seen.lines.push_back(line);
            continue;
        }
        kept.erase(kept.find_last_not_of(' ') + 1);
        if (!kept.empty())
            seen.lines.push_back(std::move(kept));
    }
    return seen;
}

Status parse_menus(std::string_view text, const std::string &file_name, MenuSet &menus) {
    const auto failure = [&](int line, const std::string &message) {
        return Status::failure(file_name + ":" + std::to_string(line) + ": " + message);
    };
    const IniFile file = IniFile::parse(text);
    if (!file.problems().empty())
        return failure(file.problems().front().line, file.problems().front().message);
    for (const auto &section : file.sections())
        if (!equal_ignoring_case(section.name, "Menu"))
            return failure(section.line, "unknown section [" + section.name + "]: expected [Menu]");

    MenuSet parsed;
    int current_section = -1;
    for (const auto &entry : file.entries()) {
        if (entry.section_line == 0)
            return failure(entry.line, "'" + entry.key + "' is outside any [Menu] section");
        if (entry.section_line != current_section) {
            current_section = entry.section_line;
            parsed.menus.push_back(Menu{});
            parsed.menus.back().line = entry.section_line;
        }
        Menu &menu = parsed.menus.back();
        if (equal_ignoring_case(entry.key, "Name")) {
            if (!menu.name.empty())
                return failure(entry.line, "this menu has a Name already");
            if (!valid_name(entry.value))
                return failure(entry.line,
                               "bad menu name '" + entry.value + "': expected letters, digits, '_' or '-', at most 32");
            menu.name = ascii_uppered(entry.value);
        } else if (equal_ignoring_case(entry.key, "Level")) {
            const std::optional<int> level = parse_whole_number(entry.value, 0, highest_level);
            if (!level)
                return failure(entry.line, "bad Level '" + entry.value +
                                               "': expected the lowest access level that enters the menu, "
                                               "a whole number from 0 to 65535");
            menu.level = *level;
        } else if (equal_ignoring_case(entry.key, "Line")) {
            // What the caller reads, in CP437; a sysop's editor may have written UTF-8.
            std::string line = cp437_from_either(entry.value);
            if (line.size() > line_bound)
                return failure(entry.line, "the line is longer than 76 characters");
            for (const char c : line)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    return failure(entry.line, "the line holds a control character");
            menu.lines.push_back(std::move(line));
        } else if (equal_ignoring_case(entry.key, "Key")) {
            const std::string &value = entry.value;
            const std::size_t blank = value.find_first_of(" \t");
            const std::size_t target_start = blank == std::string::npos ? std::string::npos
                                                                        : value.find_first_not_of(" \t", blank);
            if (blank != 1 || target_start == std::string::npos || !std::isalnum(static_cast<unsigned char>(value[0])))
                return failure(entry.line, "bad Key '" + value +
                                               "': expected a letter or digit, a blank, then a "
                                               "menu name or logoff");
            MenuKey key;
            key.letter = ascii_upper(value[0]);
            key.target = value.substr(target_start);
            key.line = entry.line;
            // "F FILES 20": the target, then the lowest level that uses the key; the target
            // "post AREA" is two words ("W post 1 20").
            std::size_t level_blank = key.target.find_first_of(" \t");
            if (level_blank != std::string::npos && equal_ignoring_case(key.target.substr(0, level_blank), "post")) {
                const std::size_t area_start = key.target.find_first_not_of(" \t", level_blank);
                key.target = "post " + key.target.substr(area_start);
                level_blank = key.target.find_first_of(" \t", 5);
            }
            if (level_blank != std::string::npos) {
                const std::string level_text = key.target.substr(key.target.find_first_not_of(" \t", level_blank));
                const std::optional<int> level = parse_whole_number(std::string_view(level_text), 0, highest_level);
                if (!level)
                    return failure(entry.line, "bad level '" + level_text + "' of the key " + std::string(1, key.letter) +
                                                   ": expected a whole number from 0 to 65535 after the target");
                key.level = *level;
                key.target.erase(level_blank);
            }
            for (const auto &other : menu.keys)
                if (other.letter == key.letter)
                    return failure(entry.line, std::string("the key ") + key.letter + " is used twice in this menu");
            menu.keys.push_back(key);
        } else {
            return failure(entry.line, "unknown key '" + entry.key + "': expected Name, Level, Line or Key");
        }
    }
    // Sections without any entry never showed up above: each is a menu without a Name.
    for (const auto &section : file.sections()) {
        bool seen = false;
        for (const auto &menu : parsed.menus)
            seen = seen || menu.line == section.line;
        if (!seen)
            return failure(section.line, "this menu has no Name");
    }
    if (parsed.menus.empty())
        return failure(1, "no [Menu] section: a caller would have nowhere to go");
    for (std::size_t i = 0; i < parsed.menus.size(); ++i) {
        const Menu &menu = parsed.menus[i];
        if (menu.name.empty())
            return failure(menu.line, "this menu has no Name");
        for (std::size_t j = 0; j < i; ++j)
            if (parsed.menus[j].name == menu.name)
                return failure(menu.line, "the menu name " + menu.name + " is used already (line " +
                                              std::to_string(parsed.menus[j].line) + ")");
    }
    for (auto &menu : parsed.menus)
        for (auto &key : menu.keys) {
            if (equal_ignoring_case(key.target, "logoff")) {
                key.target = "logoff";
                continue;
            }
            const Menu *target = parsed.find(key.target);
            // A menu of the name wins, so that a file made before the actions keeps its menus.
            if (target == nullptr &&
                (equal_ignoring_case(key.target, "mail") || equal_ignoring_case(key.target, "mail-list"))) {
                key.target = ascii_lowered(key.target);
                continue;
            }
            if (target == nullptr && post_area(key.target)) {
                key.target = "post " + std::to_string(*post_area(key.target));
                continue;
            }
            if (target == nullptr)
                return failure(key.line, "the key " + std::string(1, key.letter) + " leads to " + key.target +
                                             ", which is neither a menu, logoff, mail, "
                                             "mail-list nor post AREA (an area's number)");
            key.target = target->name;
        }
    menus = std::move(parsed);
    return Status::success();
}

Status load_menus(const std::string &path, MenuSet &menus) {
    std::string text;
    if (Status read = read_file_text(path, text); !read)
        return read;
    return parse_menus(text, path, menus);
}

namespace {

// The walk of check_menu_exits through the menus and keys open to level (every one when
// level is nullopt). for_level is the text that the message adds for a level.
Status check_exits_at(const MenuSet &menus, const std::string &file_name, std::optional<int> level) {
    const std::size_t count = menus.menus.size();
    if (count == 0)
        return Status::success();
    const std::string for_level = level ? " for level " + std::to_string(*level) : "";
    const auto open = [&](const MenuKey &key) { return !level || key_open(menus, key, *level); };
    const auto index_of = [&](const std::string &name) -> std::optional<std::size_t> {
        const Menu *menu = menus.find(name);
        if (menu == nullptr)
            return std::nullopt;
        return static_cast<std::size_t>(menu - menus.menus.data());
    };
    const Menu &first = menus.first();
    if (level && !may_enter(first, *level))
        return Status::failure(file_name + ":" + std::to_string(first.line) + ": menu " + first.name + " is closed" +
                               for_level +
                               ", which may log on: the first menu must be open to "
                               "every level that may log on (its Level is " +
                               std::to_string(first.level) + ")");
    // The menus that lead to a logoff: those with a logoff key, then, until nothing
    // changes, those with a key to one of them.
    std::vector<bool> leads_out(count, false);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (leads_out[i])
                continue;
            for (const MenuKey &key : menus.menus[i].keys) {
                const std::optional<std::size_t> target = index_of(key.target);
                if (open(key) && (key.target == "logoff" || (target && leads_out[*target]))) {
                    leads_out[i] = changed = true;
                    break;
                }
            }
        }
    }
    // The menus a caller can reach, in the order they are first reached from the first.
    std::vector<bool> reached(count, false);
    std::vector<std::size_t> queue{0};
    reached[0] = true;
    for (std::size_t at = 0; at < queue.size(); ++at) {
        const Menu &menu = menus.menus[queue[at]];
        if (!leads_out[queue[at]])
            return Status::failure(file_name + ":" + std::to_string(menu.line) + ": menu " + menu.name +
                                   " cannot lead to a logoff" + for_level +
                                   ": neither its keys nor the menus they reach "
                                   "have one with the target logoff, so a caller there could only "
                                   "drop carrier");
        for (const MenuKey &key : menu.keys)
            if (const std::optional<std::size_t> target = index_of(key.target); target && open(key) && !reached[*target]) {
                reached[*target] = true;
                queue.push_back(*target);
            }
    }
    return Status::success();
}

} // namespace

Status check_menu_exits(const MenuSet &menus, const std::string &file_name) {
    return check_exits_at(menus, file_name, std::nullopt);
}

Status check_menu_exits(const MenuSet &menus, const LevelTable &levels, const std::string &file_name) {
    if (Status all = check_menu_exits(menus, file_name); !all)
        return all;
    // What is open changes only at a level of a menu or a key, and who may log on only at a
    // profile's level: a check at each of those that may log on covers every level.
    std::vector<int> changes;
    for (const LevelProfile &profile : levels.profiles())
        changes.push_back(profile.level);
    for (const Menu &menu : menus.menus) {
        changes.push_back(menu.level);
        for (const MenuKey &key : menu.keys)
            changes.push_back(key.level);
    }
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    for (const int level : changes)
        if (levels.may_log_on(level))
            if (Status at_level = check_exits_at(menus, file_name, level); !at_level)
                return at_level;
    return Status::success();
}

// The menu is drawn with the PC's box characters and colours; the renderer behind the
// screen turns them into what the caller's terminal understands. A line's bytes are its
// columns: menu lines hold no control bytes.
void show_menu(CallerTerminal &terminal, const Menu &menu, int columns, std::string_view prompt_note) {
    std::size_t width = 0;
    for (const auto &line : menu.lines)
        width = std::max(width, line.size());
    const bool framed = columns <= 0 || width + 4 <= static_cast<std::size_t>(columns);
    const std::string rule(width + 2, '\xCD'); // ═
    terminal.print("\f");
    if (framed) {
        terminal.color(frame_color);
        terminal.print("\xC9" + rule + "\xBB\n"); // ╔ ╗
    }
    // Without the frame, each line is wrapped at its blanks to the width, so that every
    // choice shows whole; the title's pieces keep the title's colour.
    std::vector<std::pair<std::size_t, std::string>> shown; // (the menu line it is of, the text)
    for (std::size_t i = 0; i < menu.lines.size(); ++i) {
        if (framed) {
            shown.emplace_back(i, menu.lines[i]);
            continue;
        }
        for (std::string &piece : wrap_words(menu.lines[i], static_cast<std::size_t>(columns)))
            shown.emplace_back(i, std::move(piece));
    }
    for (const auto &[i, line] : shown) {
        if (framed) {
            terminal.color(frame_color);
            terminal.print("\xBA "); // ║
        }
        if (i == 0) {
            terminal.color(title_color);
            terminal.print(line);
        } else {
            // "[F]" shows in the letter's colour, the rest in the text colour.
            std::size_t at = 0;
            while (at < line.size()) {
                const std::size_t open = line.find('[', at);
                if (open == std::string::npos || open + 2 >= line.size() || line[open + 2] != ']') {
                    terminal.color(text_color);
                    terminal.print(line.substr(at));
                    break;
                }
                terminal.color(text_color);
                terminal.print(line.substr(at, open - at + 1));
                terminal.color(letter_color);
                terminal.print(line.substr(open + 1, 1));
                terminal.color(text_color);
                terminal.print("]");
                at = open + 3;
            }
        }
        if (!framed) {
            terminal.print("\n");
            continue;
        }
        terminal.color(frame_color);
        terminal.print(std::string(width - line.size() + 1, ' ') + "\xBA\n");
    }
    if (framed)
        terminal.print("\xC8" + rule + "\xBC\n"); // ╚ ╝
    terminal.color(prompt_color);
    terminal.print(std::string(prompt_note) + "Your choice: ");
}

MenuWalk::Step MenuWalk::press(char key) {
    const std::optional<MenuKey> choice = menu_choice(*current_, key);
    if (!choice)
        return Step::Nothing;
    if (!key_open(menus_, *choice, level_))
        return Step::Closed;
    if (choice->target == "logoff")
        return Step::Logoff;
    if (is_menu_action(choice->target)) {
        action_ = choice->target;
        return Step::Action;
    }
    const Menu *next = menus_.find(choice->target);
    if (next == nullptr) // cannot happen for a parsed set; staying put is the safe answer
        return Step::Nothing;
    current_ = next;
    return Step::Moved;
}

} // namespace pexhost
