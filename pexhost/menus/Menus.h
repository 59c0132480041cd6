// The system's menus, read from MENUS.INI in the system directory: each [Menu] has a Name,
// the Lines shown and the Keys that lead on ("Key = F FILES": the letter, then a menu's Name,
// the word logoff, or an action the caller takes without leaving the menu: mail to read
// their new mail, mail-list to choose from all their mail, post AREA to write a message in
// the area of that number; a menu named MAIL or MAIL-LIST is the target instead, where
// there is one). The first menu is where a caller starts. The telnet node walks them;
// the local session shows them when its script moves the caller.
//
// Levels: "Level = 20" in a [Menu] is the lowest access level that enters it, and a third
// word of a Key ("Key = F FILES 20") the lowest that uses the key; both 0 when not given. A
// key to a menu the caller may not enter is closed to them as well. A closed key's text is
// left out of the lines the caller sees: from its "[F]" mark to the next mark of a key of
// the menu, or to the end of the line; a line left with nothing but blanks is not shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexhost/common/Status.h"
#include "pexhost/config/LevelProfiles.h"
#include "pexhost/line/CallerTerminal.h"

namespace pexhost {

struct MenuKey {
    char letter = 0;    // upper case; the caller's key matches without regard to case
    std::string target; // a menu's name, "logoff", or an action ("mail", "mail-list", "post 1")
    int line = 0;
    int level = 0; // the lowest level that uses the key
};

struct Menu {
    std::string name; // letters, digits, '_' and '-', at most 32
    std::vector<std::string> lines;
    std::vector<MenuKey> keys;
    int line = 0;  // of the [Menu] header
    int level = 0; // the lowest level that enters the menu
};

struct MenuSet {
    std::vector<Menu> menus; // in file order; never empty once parsed

    // Names compare without regard to case; nullptr when there is none.
    const Menu *find(std::string_view name) const;
    const Menu &first() const { return menus.front(); }
};

// What a key pressed in a menu does: nullopt when the key means nothing there.
std::optional<MenuKey> menu_choice(const Menu &menu, char key);

// Whether a caller of that level may enter the menu.
inline bool may_enter(const Menu &menu, int level) { return level >= menu.level; }
// Whether a caller of that level may use the key: its own level, and that of the menu it
// leads to.
bool key_open(const MenuSet &menus, const MenuKey &key, int level);
// The menu as a caller of that level sees it: the text of its closed keys left out of the
// lines (see the top of this file). The keys stay, so that a closed one can be told apart
// from a key that means nothing.
Menu menu_seen_at(const MenuSet &menus, const Menu &menu, int level);

// Whether a key's target is an action rather than a menu or logoff.
bool is_menu_action(std::string_view target);
// The area of a post action ("post 1", the word in any case); nullopt for any other target.
std::optional<int> post_area(std::string_view target);

// Parses the text of a menu file. Errors read "FILE_NAME:LINE: what is wrong": a line the
// INI reader cannot read, a section other than [Menu], an unknown key, a menu without a
// Name or with a Name given twice or used by another menu, a Key that is not "LETTER
// TARGET", a letter used twice in a menu, a target that is neither a menu, logoff nor an
// action, a
// Line with control bytes or longer than 76 bytes, and a file with no menu.
Status parse_menus(std::string_view text, const std::string &file_name, MenuSet &menus);

// Reads the file at path and parses it; messages name the file by path.
Status load_menus(const std::string &path, MenuSet &menus);

// Whether a caller can always log off: every menu reachable from the first (MAIN) must
// lead, through its keys and the menus they reach, to a key whose target is logoff. A menu
// that cannot leaves its callers only the loss of carrier, which the modules punish. The
// error reads "FILE_NAME:LINE: menu NAME ..." with the line of that menu's [Menu] header.
Status check_menu_exits(const MenuSet &menus, const std::string &file_name);
// The same for every level of the table that may log on, through the menus and keys open
// to it; and the first menu must be open to each such level. The error names the first
// level, from the lowest, that is caught ("... for level 5: ...").
Status check_menu_exits(const MenuSet &menus, const LevelTable &levels, const std::string &file_name);

// Clears the screen and shows the menu: its lines in a box, then the prompt. columns is the
// width of the caller's terminal, 0 when it is not known. A terminal narrower than the box
// gets the lines without the frame, each wrapped at its blanks to the width (wrap_words),
// so that every choice shows whole and the terminal's own wrap cuts no word. prompt_note
// goes before the prompt ("[3 minutes left] ").
void show_menu(CallerTerminal &screen, const Menu &menu, int columns = 0, std::string_view prompt_note = {});

// Where a caller is in the menus, and what each key does to that.
class MenuWalk {
public:
    // Action: the key's target is an action (action() names it); the caller stays.
    // Closed: the key is closed to the walk's level; the caller stays.
    enum class Step { Nothing, Moved, Logoff, Action, Closed };

    explicit MenuWalk(const MenuSet &menus) : menus_(menus), current_(&menus.first()) {}
    // Starts at the menu named start, or at the first when the set has no such menu (a
    // walk carried over into menus read again).
    MenuWalk(const MenuSet &menus, std::string_view start)
        : menus_(menus), current_(menus.find(start) != nullptr ? menus.find(start) : &menus.first()) {}
    const Menu &current() const { return *current_; }
    Step press(char key);
    const std::string &action() const { return action_; }
    // The caller's level, which the keys are open to; without one, every key is open.
    void set_level(int level) { level_ = level; }

private:
    const MenuSet &menus_;
    const Menu *current_;
    std::string action_;
    int level_ = highest_level;
};

} // namespace pexhost
