// The rules of the settings check: the module's 40 reads turned into rows, and every rule by
// which a value the sysop wrote can mean something else to the module than to a person.
// The module's choices are taken from the module (its loader's results), the host's facts
// from pexhost's own readers; the message files are checked by MessageFileCheck and the
// misspelt keys guessed at by KeyNames.
#include "check/SettingsCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "check/KeyNames.h"
#include "check/MessageFileCheck.h"
#include "check/ModuleReading.h"
#include "check/Wording.h"
#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/users/UserStore.h"

namespace quenlow_check {

namespace {

namespace fs = std::filesystem;

constexpr const char *configuration_name = "QUENLOW.INI";
// Text for one flag's row. `check_flags` picks `when_on` or `when_off` by what the module holds,
// not by what the file says.
struct FlagMeaning {
    const char *key, *when_on, *when_off;
};
// The order here is the order in which `check_flags` reports. A key added here also needs a branch
// in `module_value`: without one its value comes back as "", and the flag is shown as off whatever
// the module holds.
const FlagMeaning flags[] = {
    {"MsgPrivate", "the message is private", "the message is public"},
    {"LogToPB", "drops and Alt-H are written to the host's log", "nothing is logged"},
    {"AddToTrashcan", "the caller's name goes into TRASHCAN.CTL and is refused at the next call",
     "no name goes into TRASHCAN.CTL"},
    {"Expire", "the caller's level becomes the expiry level", "the caller's level is left alone"},
    {"RunSDKFile", "nothing in the module acts on it", "nothing in the module acts on it"},
    {"LocalHangUp", "Alt-H is left to the host, and its hang-up is punished like a drop",
     "Alt-H hangs up without punishing the caller"},
};

// Strips spaces and tabs at both ends; text made up of nothing else gives "". `check_flags` uses
// it to recognise the word the sysop meant, so it has no bearing on what the module reads.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return "";
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Empty text is not a number here, and neither is a sign, so `check_area` takes one leading sign
// off first. The plain range test also copes with negative `char` values, which `isdigit` must not
// be given.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const FlagMeaning *flag_of(std::string_view key) {
    for (const FlagMeaning &flag : flags)
        if (key == flag.key)
            return &flag;
    return nullptr;
}

// Turns the loader's record back into text, by key name. Numbered keys are tried first, with their
// 1-based number becoming an index: number 3 reads element 2. The result is unescaped, so callers
// can compare its length with the raw value; anything that goes into a report still has to pass
// through `shown`.
std::string module_value(const ModuleSettingsRecord &settings, const std::string &key) {
    if (const auto numbered = numbered_key(key, false)) {
        if (const auto number = pexhost::parse_whole_number<std::size_t>(numbered->digits, 1, NumberedKeyCount)) {
            const std::size_t index = *number - 1;
            if (numbered->prefix == MsgFileKeyPrefix)
                return settings.MsgFile[index].c_str();
            if (numbered->prefix == LangDescKeyPrefix)
                return settings.LangDesc[index].c_str();
            // Whatever numbered prefix is neither of the two above is taken as an AllowDrop entry,
            // so a new family of numbered keys needs its own test before this line.
            return settings.AllowDrop[index].c_str();
        }
    }
    if (key == "MsgArea")
        return std::to_string(settings.MsgArea);
    if (key == "MsgFrom")
        return settings.MsgFrom.c_str();
    if (key == "MsgSubject")
        return settings.MsgSubject.c_str();
    if (key == "SDKDataLine")
        return settings.SDKDataLine.c_str();
    if (key == "MsgPrivate")
        return std::to_string(settings.MsgPrivate);
    if (key == "LogToPB")
        return std::to_string(settings.LogToPB);
    if (key == "AddToTrashcan")
        return std::to_string(settings.AddToTrashcan);
    if (key == "Expire")
        return std::to_string(settings.Expire);
    if (key == "RunSDKFile")
        return std::to_string(settings.RunSDKFile);
    if (key == "LocalHangUp")
        return std::to_string(settings.LocalHangUp);
    // Reached by a name with no branch above and by a numbered key whose number lies outside 1 to
    // `NumberedKeyCount`.
    return "";
}

// What the module holds for a key the file lacks, in words.
std::string absent_value(std::string_view key) {
    if (flag_of(key) != nullptr)
        return "off";
    if (key == "MsgArea")
        return "area 0";
    return "empty";
}

class Checker {
public:
    // Keeps a reference, so the report must outlive the checker. The checks write their results
    // straight into it.
    explicit Checker(CheckReport &report) : report_(report) {}

    void run();

private:
    // A finding about `subject`; a line > 0 is a line of QUENLOW.INI, or of `file` when given.
    void warn(const std::string &subject, int line, std::string message, std::string file = "") {
        // Besides recording the finding, marks the row whose key equals `subject` exactly.
        // Subjects such as "", "pexhost.ini" or "user base" match no row, so they leave just the
        // finding. Because `warning_count` counts these, one call is enough to turn the exit
        // status from 0 to 1.
        add(Severity::Warning, subject, line, std::move(message), std::move(file));
        if (KeyRow *row = row_of(subject))
            row->warned = true;
    }
    // For facts that are worth telling but are no reason to fail: the row stays unmarked and the
    // exit status is unaffected.
    void inform(const std::string &subject, int line, std::string message, std::string file = "") {
        add(Severity::Information, subject, line, std::move(message), std::move(file));
    }
    void add(Severity severity, const std::string &subject, int line, std::string message, std::string file) {
        if (line > 0 && file.empty())
            file = configuration_name;
        report_.findings.push_back({severity, subject, line > 0 ? file : "", line, std::move(message)});
    }

    // The pointer goes into `report_.rows` and is good only until that vector grows. `build_rows`
    // does all the growing, before the checks that keep such pointers. The comparison is
    // case-sensitive, so pass the key as the module spells it.
    KeyRow *row_of(const std::string &key) {
        for (KeyRow &row : report_.rows)
            if (row.key == key)
                return &row;
        return nullptr;
    }
    // The value as written, before the module's cut. A key the file lacks gives "", because
    // `operator[]` inserts an empty entry, which is also why this method is not const. References
    // stay valid over later insertions, so two results can be compared in one expression.
    const std::string &raw(const std::string &key) { return raw_values_[key]; }
    // Gives 0 for a key that is not in the file, which `add` takes as "no line".
    int line_of(const std::string &key) {
        const KeyRow *row = row_of(key);
        return row != nullptr ? row->line : 0;
    }
    static std::string numbered(const char *prefix, std::size_t index) { return prefix + std::to_string(index + 1); }
    // An absolute name is kept and a relative one is put after `system_directory`, which must
    // therefore end in '/'. An empty name gives the directory itself.
    std::string resolved(const std::string &name) const {
        return !name.empty() && name.front() == '/' ? name : report_.system_directory + name;
    }

    void report_missing();
    void load_host_files();
    void build_rows();
    void check_file_lines();
    void check_unknown_keys();
    void check_flags();
    void check_area();
    void check_cut_texts();
    void check_allowed_menus();
    void check_languages();
    void check_message_files();
    void check_user_languages();
    std::size_t language_index(std::string_view language) const;

    CheckReport &report_;
    // The same file read in two ways: `ini_` supplies the line numbers and the full values,
    // `reading_` what the module's loader made of them. Most of the checks compare the two.
    pexhost::IniFile ini_;
    ModuleReading reading_;
    std::map<std::string, std::string> raw_values_;
    // Empty when pexhost.ini could not be loaded. `check_area` then drops the comparison with the
    // host's areas instead of calling the area unknown.
    std::optional<pexhost::HostConfig> config_;
    std::optional<std::vector<std::string>> menus_; // names in the menu file, when there is one
    // Empty when the user base is absent or could not be read, which differs from a base that was
    // read and has no users.
    std::optional<std::vector<pexhost::UserFields>> users_;
    std::string menu_file_path_;
};

// The order matters. `load_host_files` and `build_rows` come first because the checks depend on
// the host's facts and the rows, and `check_message_files` must follow `check_languages`, whose
// `meaning` it extends. The findings end up in the order of these calls. On the two early returns
// no rows are built.
void Checker::run() {
    const std::string &path = report_.configuration_path;
    // Looking for the file first keeps "missing" apart from "unreadable", which have different
    // effects in the module and so get different states and messages.
    if (access(path.c_str(), F_OK) != 0) {
        report_missing();
        return;
    }
    std::string text;
    if (pexhost::Status read = pexhost::read_file_text(path, text); !read) {
        report_.state = FileState::Unreadable;
        warn("", 0,
             shown(read.message()) + ". The module finds the file and starts with every setting empty: both handlers "
                                     "installed, no message file, area 0, every flag off.");
        return;
    }
    ini_ = pexhost::IniFile::parse(text);
    reading_ = read_settings_as_module(path);
    load_host_files();
    build_rows();
    check_file_lines();
    check_unknown_keys();
    check_flags();
    check_area();
    check_cut_texts();
    check_allowed_menus();
    check_languages();
    check_message_files();
    check_user_languages();
}

void Checker::report_missing() {
    report_.state = FileState::Missing;
    std::error_code error;
    // The `error_code` overload does not throw; a directory whose status cannot be read is
    // reported as not being there.
    if (!fs::is_directory(report_.system_directory, error)) {
        warn("", 0, "There is no system directory " + shown(report_.system_directory) + ".");
    } else {
        std::string message = "There is no " + std::string(configuration_name) +
                              ". The module looks for it in the "
                              "system directory " +
                              shown(report_.system_directory) + ", at exactly " + shown(report_.configuration_path) +
                              " (the name in capitals).";
        // Looks for a file whose name differs only in case, such as quenlow.ini, since on a
        // case-sensitive file system the module would pass it by. Every such name is added to the
        // message.
        for (const auto &entry : fs::directory_iterator(report_.system_directory, error)) {
            const std::string name = entry.path().filename().string();
            if (name != configuration_name && pexhost::equal_ignoring_case(name, configuration_name))
                message += " There is a " + shown(name) + ", which it does not see.";
        }
        message += " Without the file every caller is shown the installation warning and must press "
                   "Enter, and the module does nothing.";
        warn("", 0, message);
    }

    // A working file for this system: one language per language of pexhost.ini.
    pexhost::HostConfig config;
    // If loading fails, the suggested file is still produced, from fallbacks: the language
    // English, area 1 and the sender Sysop.
    const bool have_config = pexhost::load_host_config(report_.system_directory + "pexhost.ini", config).ok();
    std::vector<std::string> languages = have_config ? config.languages : std::vector<std::string>{};
    if (languages.empty())
        languages.push_back("English");
    // The module reads no more than `NumberedKeyCount` numbered keys, so further languages would
    // only become keys it never reads.
    if (languages.size() > NumberedKeyCount)
        languages.resize(NumberedKeyCount);
    std::string file = "; QUENLOW.INI: what the module does when a caller's carrier drops.\n"
                       "; A flag is on only when its value is exactly Yes.\n";
    std::vector<std::string> message_files;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        // Cut to what the module can hold, leaving one byte for the terminator, so that the
        // suggested LangDesc is not itself shortened on loading. The file name comes from the same
        // text in capitals: English gives ENGLISH.MSG.
        std::string language = languages[i].substr(0, decltype(ModuleSettingsRecord::LangDesc)::value_type::capacity - 1);
        std::string message_file = pexhost::ascii_uppered(language);
        message_file += ".MSG";
        message_files.push_back(shown(message_file));
        file += MsgFileKeyPrefix + std::to_string(i + 1) + " = " + shown(message_file) + "\n";
        file += LangDescKeyPrefix + std::to_string(i + 1) + " = " + shown(language) + "\n";
    }
    file += "; AllowDrop_1 = GOODBYE    (a menu in which dropping carrier is allowed)\n";
    // Takes the first area the host has. MsgArea is written out even in the fallback, because a
    // file without it would make the module post in area 0.
    file += "MsgArea = " + std::to_string(have_config && !config.areas.empty() ? config.areas.front().number : 1) + "\n";
    file += "MsgFrom = " +
            (have_config && !config.sysop_name.empty()
                 ? shown(config.sysop_name.substr(0, decltype(ModuleSettingsRecord::MsgFrom)::capacity - 1))
                 : "Sysop") +
            "\n";
    file += "MsgSubject = You dropped carrier\n"
            "MsgPrivate = Yes\n"
            "LogToPB = Yes\n"
            "AddToTrashcan = No\n"
            "Expire = No\n"
            "LocalHangUp = No\n";
    file += "; Then write the message into " + listed(message_files, 10) +
            " next to this file; ~N in it becomes the caller's name.\n";
    report_.minimal_file = file;
}

// Gathers what the checks compare against. Each source may fail by itself: it then leaves its
// optional empty, a finding says which comparison is dropped, and the check concerned skips that
// part. The menu file and user base names are taken from `config` even when loading it failed.
void Checker::load_host_files() {
    pexhost::HostConfig config;
    const std::string host_path = report_.system_directory + "pexhost.ini";
    if (pexhost::Status loaded = pexhost::load_host_config(host_path, config); loaded) {
        config_ = config;
    } else {
        warn("pexhost.ini", 0, shown(loaded.message()) + ": MsgArea is not compared with the host's areas.");
    }

    menu_file_path_ = resolved(config.menu_file);
    std::string menu_text;
    // A menu file that is absent is mere information, while one that exists but cannot be read is
    // a warning and so affects the exit status.
    if (access(menu_file_path_.c_str(), F_OK) == 0) {
        if (pexhost::Status read = pexhost::read_file_text(menu_file_path_, menu_text); read) {
            std::vector<std::string> names;
            const pexhost::IniFile menu_file = pexhost::IniFile::parse(menu_text);
            // Collects the Name entries of the Menu sections, in any case, and leaves out empty
            // ones. `menus_` is set even when none are found, so that `check_allowed_menus` can
            // say the file has none.
            for (const pexhost::IniEntry &entry : menu_file.entries())
                if (pexhost::equal_ignoring_case(entry.section, "Menu") &&
                    pexhost::equal_ignoring_case(entry.key, "Name") && !entry.value.empty())
                    names.push_back(entry.value);
            menus_ = names;
        } else {
            warn(config.menu_file, 0, shown(read.message()) + ": the AllowDrop entries are not compared with the menus.");
        }
    } else {
        inform(config.menu_file, 0,
               "There is no menu file " + shown(menu_file_path_) +
                   ": the AllowDrop entries are not compared with the menus.");
    }

    // Opening the store would create a user base where there is none, so look first.
    const std::string user_base = resolved(config.user_base);
    if (access(user_base.c_str(), F_OK) != 0) {
        inform(config.user_base, 0,
               "There is no user base " + shown(user_base) + ": the users' languages are not checked.");
        return;
    }
    std::unique_ptr<pexhost::UserStore> store;
    std::vector<pexhost::UserFields> users;
    pexhost::Status listed_users = pexhost::UserStore::open(user_base, store);
    // The store is asked for its list only once it has opened. One status serves both steps, so a
    // failure of either ends in the same warning, and `users_` is not filled from a list that
    // failed.
    if (listed_users)
        listed_users = store->list(users);
    if (!listed_users) {
        warn(config.user_base, 0, shown(listed_users.message()) + ": the users' languages are not checked.");
        return;
    }
    users_ = std::move(users);
}

void Checker::build_rows() {
    for (const IniRead &read : reading_.reads) {
        KeyRow row;
        row.key = read.key;
        row.capacity = read.capacity;
        if (const pexhost::IniEntry *entry = ini_.find(read.key)) {
            row.in_file = true;
            row.line = entry->line;
            raw_values_[read.key] = entry->value;
        }
        // The rows hold text for display, in which bytes may have become longer UTF-8 sequences.
        // Comparisons of length or content should use `raw` and `module_value` instead.
        row.file_value = shown(raw_values_[read.key]);
        row.module_value = shown(module_value(reading_.settings, read.key));
        report_.rows.push_back(std::move(row));
    }
}

void Checker::check_file_lines() {
    for (const pexhost::IniProblem &problem : ini_.problems())
        warn(configuration_name, problem.line, shown(problem.message) + ": the module never sees this line.");

    // The reader takes the first entry of a key; a second one is never read.
    for (const KeyRow &row : report_.rows) {
        std::vector<std::string> later;
        for (const pexhost::IniEntry &entry : ini_.entries())
            if (entry.line != row.line && pexhost::equal_ignoring_case(entry.key, row.key))
                later.push_back(std::to_string(entry.line));
        if (row.in_file && !later.empty())
            warn(row.key, row.line,
                 row.key + " is given again on line " + listed(later) + ": the module uses only the first, on line " +
                     std::to_string(row.line) + ".");
    }
}

void Checker::check_unknown_keys() {
    std::vector<std::string> known;
    for (const IniRead &read : reading_.reads)
        known.push_back(read.key);
    for (const pexhost::IniEntry &entry : ini_.entries()) {
        // Case is ignored, so msgarea counts as MsgArea and is not reported as unknown.
        if (std::any_of(known.begin(), known.end(),
                        [&](const std::string &key) { return pexhost::equal_ignoring_case(key, entry.key); }))
            continue;
        std::string message = shown(entry.key) + " is a key the module never reads";
        if (const auto numbered = numbered_key(entry.key, true)) {
            // Only six digits are parsed, and the length test below refuses anything longer.
            // Without that test 0000012 would be cut to 000001 and wrongly explained as number 1.
            // A number such as 11 fails the range and goes to the other branch, which names a free
            // key.
            const auto number = pexhost::parse_whole_number<std::size_t>(numbered->digits.substr(0, 6), 1,
                                                                         NumberedKeyCount);
            if (number && numbered->digits.size() <= 6) {
                const std::string meant = numbered->prefix + std::to_string(*number);
                message += "; it probably means " + meant + " (no leading zeros)";
            } else {
                message += "; the numbered keys run from " + numbered->prefix + "1 to " + numbered->prefix +
                           std::to_string(NumberedKeyCount);
                std::string free;
                // Stops at the lowest number the file does not use; if `free` is still empty
                // afterwards, all of them are taken.
                for (std::size_t n = 1; n <= NumberedKeyCount && free.empty(); ++n)
                    if (ini_.find(numbered->prefix + std::to_string(n)) == nullptr)
                        free = numbered->prefix + std::to_string(n);
                static_assert(NumberedKeyCount == 10, "the message below counts the numbered keys in words");
                message += free.empty() ? ", and all ten are in use" : "; the first free one is " + free;
            }
        } else if (const std::string meant = probable_key(entry.key, known); !meant.empty()) {
            message += "; it probably means " + meant;
            // When the key probably meant is missing too, the misspelling has a visible effect, so
            // the message adds the value the module falls back on. When that key is present,
            // nothing is added.
            if (ini_.find(meant) == nullptr)
                message += ", which is not in the file, so the module has it " + absent_value(meant);
        }
        warn(entry.key, entry.line, message + ".");
    }
}

void Checker::check_flags() {
    static const std::set<std::string> yes_words = {"yes", "y", "true", "on", "1"};
    static const std::set<std::string> no_words = {"no", "n", "false", "off", "0"};
    for (const FlagMeaning &flag : flags) {
        KeyRow *row = row_of(flag.key);
        if (row == nullptr)
            continue;
        // Decided from the loaded record and not from the file's text, so the row shows what the
        // module will really do.
        const bool on = row->module_value == "1";
        row->meaning = std::string(on ? "on: " : "off: ") + (on ? flag.when_on : flag.when_off);
        const std::string &value = raw(flag.key);
        const std::string word = pexhost::ascii_lowered(trimmed(value));
        // Silent when the flag is on, or when it is off and the sysop seems to have wanted that:
        // no value, No, or a word such as off or 0. What remains is off against expectation. YES
        // is lowered to yes and gets the first warning below; maybe is in neither set and gets the
        // second.
        if (on || value.empty() || value == "No" || no_words.count(word) != 0)
            continue;
        if (yes_words.count(word) != 0)
            warn(flag.key, row->line,
                 std::string(flag.key) + " = " + shown(value) +
                     " is treated as off: the module turns a flag on only for exactly \"Yes\".");
        else
            warn(flag.key, row->line,
                 std::string(flag.key) + " = " + shown(value) + " is neither Yes nor No: it is treated as off.");
    }
}

void Checker::check_area() {
    KeyRow *row = row_of("MsgArea");
    if (row == nullptr)
        return;
    const int area = reading_.settings.MsgArea;
    // Null in two cases, with no host configuration and with an area it lacks, so the tests below
    // look at `config_` as well before calling the area unknown.
    const pexhost::MessageArea *known = config_ ? config_->find_area(area) : nullptr;
    row->meaning = "area " + std::to_string(area) +
                   (known != nullptr ? " (" + shown(known->name) + ")"
                    : config_        ? ": not an area of pexhost.ini"
                                     : "");
    // A clause that the warnings below append. It stays empty when the area exists or could not be
    // compared, and then only the fault in the value itself is reported.
    std::string not_an_area;
    if (config_ && known == nullptr) {
        std::vector<std::string> areas;
        for (const pexhost::MessageArea &each : config_->areas)
            areas.push_back(std::to_string(each.number) + " " + shown(each.name));
        not_an_area = "area " + std::to_string(area) + " is not an area of pexhost.ini (" +
                      (areas.empty() ? std::string("it has none") : "it has " + listed(areas)) +
                      "), so the host has nowhere to post the message";
    }

    const std::string &value = raw("MsgArea");
    // One sign is taken off for the digit test alone. It still counts towards the length, since it
    // uses up one of the characters the module reads.
    const std::string number = !value.empty() && (value[0] == '-' || value[0] == '+') ? value.substr(1) : value;
    const std::size_t kept = static_cast<std::size_t>(row->capacity - 1);
    // At most one of these warnings is given, the most basic first: no value, not a number, too
    // long, and last a well-formed number that is no area. With a capacity of 6, for example,
    // 123456 would be reported as read only up to 12345.
    if (value.empty()) {
        warn("MsgArea", row->line,
             "MsgArea is not set: the module posts in area 0" + (not_an_area.empty() ? "" : "; " + not_an_area) + ".");
    } else if (!all_digits(number)) {
        warn("MsgArea", row->line,
             "MsgArea = " + shown(value) + " is not a number: the module reads it as area " + std::to_string(area) +
                 (not_an_area.empty() ? "" : "; " + not_an_area) + ".");
    } else if (value.size() > kept) {
        warn("MsgArea", row->line,
             "MsgArea = " + shown(value) + " has more than " + std::to_string(kept) +
                 " characters: the module reads only " + in_quotes(value.substr(0, kept)) + ", area " +
                 std::to_string(area) + (not_an_area.empty() ? "" : "; " + not_an_area) + ".");
    } else if (!not_an_area.empty()) {
        warn("MsgArea", row->line, "MsgArea = " + shown(value) + ": " + not_an_area + ".");
    }
}

void Checker::check_cut_texts() {
    for (KeyRow &row : report_.rows) {
        const auto numbered = numbered_key(row.key, false);
        // AllowDrop entries are left out because `check_allowed_menus` reports their cuts, along
        // with the effect on the menu; flags and MsgArea have checks of their own.
        const bool text = (numbered && numbered->prefix != AllowDropKeyPrefix) || row.key == "MsgFrom" ||
                          row.key == "MsgSubject" || row.key == "SDKDataLine";
        if (!text)
            continue;
        const std::string &value = raw(row.key);
        // Taken afresh from the record because the row's copy has been through `shown`, and its
        // length could differ from the number of bytes kept.
        const std::string kept = module_value(reading_.settings, row.key);
        if (row.key == "MsgFrom")
            row.meaning = "sender of the message";
        if (row.key == "MsgSubject")
            row.meaning = "subject of the message";
        if (row.key == "SDKDataLine")
            row.meaning = "kept; nothing in the module acts on it";
        // A kept text as long as the written one means nothing was lost. Otherwise `kept.size()`
        // is where the cut falls: 30 characters written and 25 kept means the last 5 are quoted as
        // cut.
        if (value.size() <= kept.size())
            continue;
        std::string message = row.key + " is " + std::to_string(value.size()) +
                              " characters long and the module keeps " + std::to_string(row.capacity - 1) + ": " +
                              in_quotes(value.substr(kept.size())) + " is cut, leaving " + in_quotes(kept);
        if (numbered && numbered->prefix == LangDescKeyPrefix)
            message += "; no caller's language written " + in_quotes(value) + " can match it";
        if (numbered && numbered->prefix == MsgFileKeyPrefix)
            message += ", the name of another file";
        warn(row.key, row.line, message + ".");
    }
}

void Checker::check_allowed_menus() {
    std::vector<std::string> allowed; // upper-cased, as the module compares them
    for (std::size_t i = 0; i < NumberedKeyCount; ++i) {
        const std::string key = numbered(AllowDropKeyPrefix, i);
        KeyRow *row = row_of(key);
        if (row == nullptr)
            continue;
        const std::string entry = pexhost::ascii_uppered(reading_.settings.AllowDrop[i].c_str());
        const std::string &value = raw(key);
        // An absent entry is skipped, but one present with an empty value is kept: it goes into
        // `allowed` as "" and is described as matching a menu without a name.
        if (!row->in_file && entry.empty())
            continue;
        allowed.push_back(entry);
        row->meaning = entry.empty() ? "matches only a menu without a name"
                                     : "a drop in menu " + shown(entry) + " is allowed";
        // A cut entry is handled first and does not reach the menu comparison, so it gets one
        // warning and not two. Its shortened form is already in `allowed`, where it does not equal
        // the full menu name, so that menu is still listed as punished below.
        if (value.size() > entry.size()) {
            warn(key, row->line,
                 key + " = " + shown(value) + " has " + std::to_string(value.size()) + " characters; the module keeps " +
                     std::to_string(row->capacity - 1) + ", " + in_quotes(reading_.settings.AllowDrop[i].c_str()) +
                     ", which can never match the menu " + shown(value) + ": a drop there is punished.");
        } else if (menus_ && !entry.empty() && std::none_of(menus_->begin(), menus_->end(), [&](const std::string &menu) {
                       return pexhost::equal_ignoring_case(menu, entry);
                   })) {
            std::vector<std::string> names;
            for (const std::string &menu : *menus_)
                names.push_back(shown(menu));
            warn(key, row->line,
                 key + " = " + shown(value) + " names no menu of " + shown(menu_file_path_) + " (" +
                     (names.empty() ? std::string("it has none") : listed(names, 12)) + "): it allows nothing.");
        }
    }
    // Up to here the question was whether each entry names a menu; from here it is whether each
    // menu has an entry. Without the menu names that cannot be answered.
    if (!menus_)
        return;
    std::vector<std::string> punished;
    for (const std::string &menu : *menus_)
        if (std::none_of(allowed.begin(), allowed.end(),
                         [&](const std::string &entry) { return pexhost::equal_ignoring_case(menu, entry); }))
            punished.push_back(shown(menu));
    // Only information, since punishing a drop in a menu that is not listed may be just what the
    // sysop wants.
    if (!punished.empty())
        inform("AllowDrop", 0,
               "No AllowDrop entry names the menu" + std::string(punished.size() > 1 ? "s " : " ") +
                   listed(punished, 12) + ": a drop there is punished.");
}

// The language the module picks: the first LangDesc entry equal to the caller's language,
// exact case; when none is, language 1.
std::size_t Checker::language_index(std::string_view language) const {
    // Empty entries are compared too, so a caller without a language gets the first empty
    // LangDesc, if there is one.
    for (std::size_t i = 0; i < NumberedKeyCount; ++i)
        if (reading_.settings.LangDesc[i].view() == language)
            return i;
    // Index 0 also stands for a true match with the first entry, so a caller that needs to tell
    // the two apart must compare again, as `check_user_languages` does.
    return 0;
}

void Checker::check_languages() {
    const ModuleSettingsRecord &settings = reading_.settings;
    // The one empty LangDesc that a caller without a language can reach; `NumberedKeyCount` means
    // there is none. It settles which of two warnings a message file without a language gets.
    std::size_t first_empty = NumberedKeyCount;
    for (std::size_t i = 0; i < NumberedKeyCount && first_empty == NumberedKeyCount; ++i)
        if (settings.LangDesc[i].empty())
            first_empty = i;

    for (std::size_t i = 0; i < NumberedKeyCount; ++i) {
        const std::string language_key = numbered(LangDescKeyPrefix, i), file_key = numbered(MsgFileKeyPrefix, i);
        const std::string language = settings.LangDesc[i].c_str(), file = settings.MsgFile[i].c_str();
        const std::string number = std::to_string(i + 1);
        if (KeyRow *row = row_of(language_key); row != nullptr && !language.empty())
            row->meaning = "language " + number + ": " + shown(language) + " → " +
                           (file.empty() ? "no message file" : shown(file));
        if (KeyRow *row = row_of(file_key); row != nullptr && !file.empty())
            row->meaning = "message of language " + number +
                           (language.empty() ? (i == 0 ? " (every caller whose language matches no LangDesc)" : "")
                                             : " (" + shown(language) + ")");

        if (!language.empty() && file.empty()) {
            warn(language_key, line_of(language_key),
                 language_key + " = " + shown(language) + " has no " + file_key + ": a caller of " + shown(language) +
                     " is sent a message of only the signature line.");
        } else if (language.empty() && !file.empty() && i > 0) {
            // Number 1 is exempt because its message also serves callers whose language matches
            // nothing. If LangDesc 1 is filled and 2 and 3 are empty, message file 2 goes to
            // callers without a language and message file 3 to nobody.
            warn(file_key, line_of(file_key),
                 file_key + " = " + shown(file) + " has no " + language_key +
                     (i == first_empty ? ": only a caller without a language gets it."
                                       : ": no caller's language selects it, so it is never posted."));
        }
        // Looks only at earlier entries and stops at the first equal one, because that is the one
        // the module picks. Empty languages are not compared, so several unused numbers are no
        // duplicates.
        for (std::size_t earlier = 0; earlier < i && !language.empty(); ++earlier) {
            if (settings.LangDesc[earlier].view() != language)
                continue;
            const std::string earlier_key = numbered(LangDescKeyPrefix, earlier);
            std::string message = language_key + " = " + shown(language) + " equals " + earlier_key +
                                  ": the module picks language " + std::to_string(earlier + 1) + " for every caller of " +
                                  shown(language) + ", so language " + number + " is never used";
            // The comparison above used the loaded texts. If the written ones differ, they became
            // equal only by being cut, which the sysop could not see from the file alone.
            if (raw(language_key) != raw(earlier_key))
                message += " (both are cut to " + std::to_string(settings.LangDesc[i].capacity - 1) + " characters)";
            warn(language_key, line_of(language_key), message + ".");
            break;
        }
    }
}

void Checker::check_message_files() {
    const ModuleSettingsRecord &settings = reading_.settings;
    // The sysop's name and the menu names are passed where they are known, and null where they are
    // not.
    const std::map<char, std::size_t> widest = macro_widths(config_ ? &config_->sysop_name : nullptr,
                                                            menus_ ? &*menus_ : nullptr);
    for (std::size_t i = 0; i < NumberedKeyCount; ++i) {
        const std::string key = numbered(MsgFileKeyPrefix, i);
        const std::string name = settings.MsgFile[i].c_str();
        if (name.empty())
            continue;
        KeyRow *row = row_of(key);
        // Uses the name as the module holds it, after any cut, so the file examined is the one the
        // module would open and not the one the sysop meant.
        const MessageFileCheck checked = check_message_file(key, name, resolved(name), widest);
        // A note without a line concerns the key's entry; one with a line, the message file.
        for (const MessageFileNote &note : checked.notes) {
            const int line = note.line > 0 ? note.line : row->line;
            const std::string file = note.line > 0 ? name : "";
            if (note.severity == Severity::Warning)
                warn(key, line, note.message, file);
            else
                inform(key, line, note.message, file);
        }
        // Adds to the text `check_languages` put in this row. A missing file is set off with a
        // semicolon, other summaries with a comma, and nothing is put in front when the row had no
        // meaning yet.
        if (!checked.summary.empty())
            row->meaning += (row->meaning.empty() ? "" : checked.missing ? "; " : ", ") + checked.summary;
    }
}

void Checker::check_user_languages() {
    if (!users_)
        return;
    const ModuleSettingsRecord &settings = reading_.settings;
    // Grouped by the exact language, so many users with the same one give a single finding, and
    // languages that differ only in case stay apart as they do for the module. The map's sorting
    // also keeps the order of the findings steady.
    std::map<std::string, std::vector<std::string>> by_language;
    for (const pexhost::UserFields &user : *users_)
        by_language[user.language].push_back(shown(user.name));
    for (const auto &[language, names] : by_language) {
        const std::size_t index = language_index(language);
        // Needed because `language_index` returns 0 for no match as well as for a match with the
        // first entry.
        const bool matched = settings.LangDesc[index].view() == language;
        const std::string who = std::to_string(names.size()) + (names.size() == 1 ? " user (" : " users (") +
                                listed(names, 4) + ")";
        const std::string file = settings.MsgFile[index].c_str();
        const std::string gets = MsgFileKeyPrefix + std::to_string(index + 1) + "'s message" +
                                 (file.empty() ? ", which is not set: only the signature line" : ", " + shown(file));
        if (!matched) {
            std::string message = who + (names.size() == 1 ? " has" : " have") + " the language " +
                                  in_quotes(language) + ", which matches no LangDesc: they get " + gets;
            // Looks for an entry that differs in case alone, such as English for a user with
            // english, since that is hard to spot by eye. The first one found is enough.
            for (std::size_t i = 0; i < NumberedKeyCount; ++i)
                if (!settings.LangDesc[i].empty() && pexhost::equal_ignoring_case(settings.LangDesc[i].view(), language)) {
                    message += " (" + std::string(LangDescKeyPrefix) + std::to_string(i + 1) + " is " +
                               in_quotes(settings.LangDesc[i].view()) + "; the module compares the case too)";
                    break;
                }
            // A matched language whose message file is not set gets no warning here unless the
            // language is empty, as `check_languages` has already warned about the others.
            warn("user base", 0, message + ".");
        } else if (language.empty() && file.empty()) {
            warn("user base", 0,
                 who + (names.size() == 1 ? " has" : " have") + " no language: they match the empty " +
                     LangDescKeyPrefix + std::to_string(index + 1) + " and get " + gets + ".");
        }
    }
}

} // namespace

std::size_t CheckReport::warning_count() const {
    return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(), [](const Finding &finding) {
        return finding.severity == Severity::Warning;
    }));
}

int CheckReport::exit_status() const {
    // Tested before the warnings: a missing or unreadable file also leaves a warning, which would
    // otherwise make the status 1.
    if (state != FileState::Present)
        return 2;
    return warning_count() == 0 ? 0 : 1;
}

CheckReport check_system_directory(const std::string &directory) {
    CheckReport report;
    // Absolute, so that every path a message names is the one the host will open.
    std::error_code error;
    // An empty argument means the current directory. The normalising works on the text alone and
    // removes "." and ".." without looking at the disk. If no absolute path can be formed, the
    // directory is used as given.
    const fs::path absolute = fs::absolute(directory.empty() ? "." : directory, error).lexically_normal();
    report.system_directory = error ? directory : absolute.string();
    // The rest of the check joins names straight onto this string, so the slash has to be there.
    // The test for an empty string comes first because `back()` must not be called on one.
    if (report.system_directory.empty() || report.system_directory.back() != '/')
        report.system_directory += '/';
    report.configuration_path = report.system_directory + configuration_name;
    Checker(report).run();
    return report;
}

} // namespace quenlow_check
