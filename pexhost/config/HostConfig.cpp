// Reading pexhost.ini: the parser's entries, section headers and problems are walked in
// line order, one section at a time, and the first mistake ends the reading with a message
// that names the file, the line and what was expected there.
#include "pexhost/config/HostConfig.h"

#include "pexhost/common/WholeNumber.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/text/CodePage437.h"

#include <algorithm>
#include <array>
#include <optional>

namespace pexhost {
namespace {

// Turns the text of pexhost.ini into a HostConfig. load_host_config reads the file, and
// parse_host_config runs one ConfigReader over what IniFile::parse found. Constant tables say
// which sections and keys exist: open_section picks a section's table, take looks a key up in it
// and hands the value to the take_ method for that kind, and close_section checks the required
// keys and files the finished area, module or profile. Values gather in the reader's own config_,
// which read moves out only after the last check, so a failed reading leaves the caller's
// HostConfig as it was.
enum class SectionKind { system, area, module, logins, refusals, ssh, level, editor };

// A row's address serves as the key's identity: take remembers a pointer to it and close_section
// compares pointers, so rows must be used in place and not through copies.
struct KeyRule {
    const char *name;
    bool required;
    const char *help; // what the value is, for the messages about a missing or empty value
};

// A key listed here also needs a row in system_numbers or a branch in take_system, because the
// last branch there treats what is left over as a file name. The bounds in the help texts are
// written out by hand and have to change together with those in system_numbers.
constexpr KeyRule system_keys[] = {
    {"Name", true, "the system's name, e.g. Name = Demo BBS"},
    {"Sysop", true, "the sysop's name, e.g. Sysop = Sam Sysop"},
    {"Languages", false, "language names separated by commas, e.g. Languages = English, Dutch"},
    {"Nodes", false, "a whole number from 1 to 9999"},
    {"IdleTimeout", false, "a whole number of seconds from 0 to 86400, 0 for none"},
    {"LockWait", false, "a whole number of milliseconds from 0 to 600000"},
    {"LogFile", false, "the log's file name, e.g. LogFile = PEXHOST.LOG"},
    {"UserBase", false, "the user base's file name, e.g. UserBase = users.db"},
    {"MenuFile", false, "the menu file's name, e.g. MenuFile = MENUS.INI"},
    {"LoginTimeout", false, "a whole number of seconds from 5 to 3600"},
    {"IdleWarnings", false,
     "seconds before an idle hang-up, largest first, each from 1 to 3600, "
     "e.g. IdleWarnings = 60, 10 (empty for none)"},
    {"IdleHangUp", false, "LogOff or DropCarrier"},
    {"NodesPerAddress", false, "a whole number from 1 to 250"},
    {"DiskReserve", false, "a whole number of MiB from 0 to 1048576, 0 for none"},
    {"NameHoldDays", false, "a whole number of days from 0 to 36500, 0 for none"},
    {"NewUserLevel", false, "a level from 0 to 65535, e.g. NewUserLevel = 10"},
    {"NewUserExpireLevel", false, "a level from 0 to 65535, e.g. NewUserExpireLevel = 0"},
    {"ListenBacklog", false, "a whole number from 0 to 1048576, 0 for the system's largest"},
};

// The whole-number keys of [System]: the bounds and the field each one sets.
struct NumberRule {
    // Compared with the KeyRule name by exact case, so both tables must spell the key alike; the
    // sysop's own spelling has been settled by then.
    const char *name;
    int minimum, maximum;
    // A pointer to member lets one branch of take_system store the value of all these keys.
    int HostConfig::*field;
};
constexpr NumberRule system_numbers[] = {
    {"Nodes", 1, most_nodes, &HostConfig::nodes},
    {"IdleTimeout", 0, 86400, &HostConfig::idle_timeout_seconds},
    {"LoginTimeout", 5, 3600, &HostConfig::login_timeout_seconds},
    {"NodesPerAddress", 1, 250, &HostConfig::nodes_per_address},
    {"DiskReserve", 0, 1048576, &HostConfig::disk_reserve_megabytes},
    {"LockWait", 0, 600000, &HostConfig::lock_wait_milliseconds},
    {"NameHoldDays", 0, 36500, &HostConfig::name_hold_days},
    {"NewUserLevel", 0, highest_level, &HostConfig::new_user_level},
    {"NewUserExpireLevel", 0, highest_level, &HostConfig::new_user_expiry_level},
    {"ListenBacklog", 0, 1048576, &HostConfig::listen_backlog},
};
constexpr std::size_t idle_warning_count = 4; // more warnings than this would only nag
// The help of ReadLevel, WriteLevel and ReadEveryHeader is what a sysop sees after a bad value;
// Number, Name and Base use it when the key is missing or empty, and take_area words their other
// mistakes itself.
constexpr KeyRule area_keys[] = {
    {"Number", true, "the area's number from 0 to 32767, e.g. Number = 12"},
    {"Name", true, "the area's name, e.g. Name = Local sysop mail"},
    {"Base", true, "the JAM base path, e.g. Base = msgbase/sysop"},
    {"ReadLevel", false, "the lowest level that reads the area, from 0 to 65535, e.g. ReadLevel = 10"},
    {"WriteLevel", false, "the lowest level that writes in the area, from 0 to 65535, e.g. WriteLevel = 20"},
    {"ReadEveryHeader", false,
     "Yes or No: whether a caller's mail is found by reading every message's header (for a base another tool "
     "writes wrong receiver CRCs into) rather than through the index"},
};
// Level and Name are required, so close_section refuses a profile that lacks either; the other
// keys keep what LevelProfile starts them with when they are left out.
constexpr KeyRule level_keys[] = {
    {"Level", true, "the profile's lowest level from 0 to 65535, e.g. Level = 20"},
    {"Name", true, "the profile's name, e.g. Name = Subscriber"},
    {"MinutesPerCall", false, "minutes from 0 to 1440 a call may last, 0 for no limit, e.g. MinutesPerCall = 60"},
    {"MinutesPerDay", false, "minutes from 0 to 1440 of calls a day, 0 for no limit, e.g. MinutesPerDay = 90"},
    {"Logon", false, "Yes or No: whether callers of the profile may log on"},
};
constexpr std::size_t profile_name_capacity = 40; // fits a line of `user show` and the caller's screen
constexpr KeyRule module_keys[] = {
    {"Name", true, "the module's name, e.g. Name = QUENLOW"},
    {"Arguments", false, "the module's arguments, e.g. Arguments = first \"second arg\""},
    {"Required", false, "Yes or No: whether serve refuses to start when the module ends at its start"},
};

// [Logins]: the keys of LoginSettings.h, none of them required.
constexpr auto login_keys = [] {
    // Built at compile time from login_setting_keys, the same table take_logins takes its bounds
    // from, so a key's name, help and limits are kept in one place.
    std::array<KeyRule, std::size(login_setting_keys)> rules{};
    for (std::size_t i = 0; i < rules.size(); ++i)
        rules[i] = {login_setting_keys[i].name, false, login_setting_keys[i].help};
    return rules;
}();

// [Editor]: the keys of EditorSettings.h, none of them required.
constexpr auto editor_keys = [] {
    // A row added to editor_setting_keys becomes a known key without a change here: the lookup,
    // the list of keys in the error message and take_editor all follow that table.
    std::array<KeyRule, std::size(editor_setting_keys)> rules{};
    for (std::size_t i = 0; i < rules.size(); ++i)
        rules[i] = {editor_setting_keys[i].name, false, editor_setting_keys[i].help};
    return rules;
}();

// None is required, so an empty or absent [Refusals] is accepted; take_refusals treats whatever is
// not Lift, LongestLift or RestoreLevel as Increase.
constexpr KeyRule refusal_keys[] = {
    {"Lift", false, "how long a refusal lasts, e.g. Lift = 30d (s, m, h, d or w), or Never"},
    {"RestoreLevel", false, "Yes or No"},
    {"Increase", false, "Double or None"},
    {"LongestLift", false, "the longest a doubled refusal lasts, e.g. LongestLift = 365d"},
};
// Listen may be empty, while the algorithm lists and HostKeys may not; take_ssh makes that
// difference, since nothing here is marked required.
constexpr KeyRule ssh_keys[] = {
    {"Listen", false, "the address and port for SSH callers, e.g. Listen = 0.0.0.0:2222 (empty for none)"},
    {"HostKeys", false, "Ed25519, or Ed25519, RSA for an RSA key besides"},
    {"KexAlgorithms", false, "key exchange algorithms, comma-separated, e.g. curve25519-sha256"},
    {"Ciphers", false, "ciphers, comma-separated, e.g. chacha20-poly1305@openssh.com"},
    {"MACs", false, "MACs, comma-separated, e.g. hmac-sha2-256-etm@openssh.com"},
    {"HostKeyAlgorithms", false, "host key algorithms, comma-separated, e.g. ssh-ed25519"},
};

constexpr std::size_t language_capacity = 15; // the user record's language field holds 16 bytes

// Joins a header's name to its key table and to the kind that take and close_section choose by.
// The pointers lead to constants of this file, so an OpenSection can hold on to them for the whole
// reading.
struct SectionRules {
    SectionKind kind;
    const char *name;
    const KeyRule *keys;
    std::size_t key_count;
};
// A new section needs a row here, a SectionKind, a case in take and its name in the message of
// open_section. The order of the rows has no effect, as the lookup goes by name.
constexpr SectionRules sections[] = {
    {SectionKind::system, "System", system_keys, std::size(system_keys)},
    {SectionKind::area, "Area", area_keys, std::size(area_keys)},
    {SectionKind::module, "Module", module_keys, std::size(module_keys)},
    {SectionKind::logins, "Logins", login_keys.data(), login_keys.size()},
    {SectionKind::refusals, "Refusals", refusal_keys, std::size(refusal_keys)},
    {SectionKind::ssh, "SSH", ssh_keys, std::size(ssh_keys)},
    {SectionKind::level, "Level", level_keys, std::size(level_keys)},
    {SectionKind::editor, "Editor", editor_keys.data(), editor_keys.size()},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) { return trim_blanks(text); }

// Both bounds are allowed values. number is written on success only, so a refused text leaves the
// setting as it was. Blanks are refused too, which is why the list readers trim each item first.
bool whole_number(std::string_view text, int minimum, int maximum, int &number) {
    const std::optional<int> value = parse_whole_number(text, minimum, maximum);
    if (value)
        number = *value;
    return value.has_value();
}

// "Yes" or "No", in any case.
bool yes_or_no(std::string_view text, bool &flag) {
    const bool yes = equal_ignoring_case(text, "Yes");
    // A text that is neither word returns before flag is touched.
    if (!yes && !equal_ignoring_case(text, "No"))
        return false;
    flag = yes;
    return true;
}

// Blanks separate arguments; a double quote starts or ends a group in which blanks are
// part of the argument; quotes next to other characters join them into one argument.
bool split_arguments(std::string_view text, std::vector<std::string> &arguments) {
    arguments.clear();
    std::string current;
    bool in_argument = false;
    bool in_quotes = false;
    for (const char c : text) {
        if (c == '"') {
            in_quotes = !in_quotes;
            // Set at the quote itself, not at the first character inside, so that \"\" yields an
            // empty argument instead of none.
            in_argument = true;
        } else if (is_blank(c) && !in_quotes) {
            // Several blanks in a row end an argument once; the later ones find in_argument false
            // and add nothing. So first \"second arg\" gives two arguments, and a\"b c\"d gives
            // the single argument ab cd.
            if (in_argument)
                arguments.push_back(std::move(current));
            // Needed after the move as well: a moved-from string has no promised content, and the
            // next argument is appended to it.
            current.clear();
            in_argument = false;
        } else {
            current += c;
            in_argument = true;
        }
    }
    // An odd number of quotes leaves the last group open. arguments then holds only what was
    // finished before it, so the caller must not use the list after false.
    if (in_quotes)
        return false;
    // The last argument has no blank after it to push it.
    if (in_argument)
        arguments.push_back(std::move(current));
    return true;
}

// "60, 10": whole seconds, each smaller than the one before; empty for no warning.
bool idle_warnings(std::string_view text, std::vector<int> &warnings) {
    // Filled apart from warnings, so a mistake in the third number does not leave the first two
    // behind in the settings.
    std::vector<int> read;
    // The condition looks at the whole text, not at rest: it only lets an empty value skip the
    // loop. Otherwise the loop ends at the last item or at a mistake, so a comma at the end, as in
    // \"60,\", leaves an empty item that whole_number refuses.
    for (std::string_view rest = text; !trim(text).empty();) {
        const std::size_t comma = rest.find(',');
        int seconds = 0;
        // The order of the tests matters: seconds means something only once whole_number has
        // succeeded. Equal numbers are refused like rising ones, so neither \"60, 60\" nor \"10,
        // 60\" passes, and the size is tested before the push, so a fifth number fails.
        if (!whole_number(trim(rest.substr(0, comma)), 1, 3600, seconds) || (!read.empty() && seconds >= read.back()) ||
            read.size() == idle_warning_count)
            return false;
        read.push_back(seconds);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    warnings = std::move(read);
    return true;
}

// Compares whole components between slashes, so \"../mail\" and \"mail/..\" are found while
// \"mail..old\" is not.
bool has_parent_component(std::string_view path) {
    while (true) {
        const std::size_t slash = path.find('/');
        // Without a further slash, substr takes the rest of the path, so the last component is
        // tested before the loop gives up.
        if (path.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        path.remove_prefix(slash + 1);
    }
}

// An empty name passes, since all_of is true of nothing; take has already refused it because a
// module's Name is required. The ranges are spelled out so that the locale has no say in what a
// letter is.
bool is_module_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Serves one reading: read moves config_ and profiles_ out, and the line records are not reset, so
// a second file needs a new reader.
class ConfigReader {
public:
    // Keeps a reference, so the string must outlive the reader.
    explicit ConfigReader(const std::string &file_name) : file_name_(file_name) {}

    Status read(const IniFile &file, HostConfig &config);

private:
    // The state of the section being read, made anew at each header so that no key or value
    // carries over from the one before. Of area, module and profile, only the one that fits
    // rules->kind is filled and later filed.
    struct OpenSection {
        const SectionRules *rules = nullptr;
        int line = 0;
        std::vector<std::pair<const KeyRule *, int>> given; // each key with its line
        MessageArea area;
        ModuleLoad module;
        LevelProfile profile;
    };

    // Gives the prefix \"pexhost.ini:12: \" for a file of that name.
    std::string at(int line) const { return file_name_ + ":" + std::to_string(line) + ": "; }
    // Puts back the quotes the parser took off, so that the message shows the value as the sysop
    // wrote it.
    static std::string shown(const IniEntry &entry) {
        return entry.key + " = " + (entry.quoted ? "\"" + entry.value + "\"" : entry.value);
    }
    Status expected(const IniEntry &entry, const std::string &what) const {
        return Status::failure(at(entry.line) + shown(entry) + ": expected " + what);
    }

    // Closes the section before it, so the caller need not; the last section has no header after
    // it and is closed by read.
    Status open_section(const IniSection &header);
    Status close_section();
    // Expects open_section to have run for the header above the entry, and reports an entry that
    // has none.
    Status take(const IniEntry &entry);
    Status take_system(const KeyRule &rule, const IniEntry &entry);
    Status take_area(const KeyRule &rule, const IniEntry &entry);
    Status take_module(const KeyRule &rule, const IniEntry &entry);
    Status take_logins(const KeyRule &rule, const IniEntry &entry);
    Status take_refusals(const KeyRule &rule, const IniEntry &entry);
    Status take_ssh(const KeyRule &rule, const IniEntry &entry);
    Status take_level(const KeyRule &rule, const IniEntry &entry);
    Status take_editor(const KeyRule &rule, const IniEntry &entry);

    const std::string &file_name_;
    // Starts with HostConfig's own defaults, so a key that is not given keeps its default.
    HostConfig config_;
    // Empty before the first header and after close_section.
    std::optional<OpenSection> open_;
    // For the sections allowed once, the line of their header; 0 means not met yet. The number
    // also goes into the message about a second one.
    int system_line_ = 0;
    int logins_line_ = 0;
    int refusals_line_ = 0;
    int ssh_line_ = 0;
    int editor_line_ = 0;
    std::vector<std::pair<int, int>> area_lines_;  // area number, line of its Number =
    std::vector<std::pair<int, int>> level_lines_; // profile level, line of its Level =
    std::vector<LevelProfile> profiles_;           // the [Level] sections read
};

Status ConfigReader::read(const IniFile &file, HostConfig &config) {
    // The three lists are each in line order and no two items share a line.
    enum class Item { problem, section, entry };
    // Each item is its line, its kind and its index in the list of that kind, so nothing of the
    // file is copied.
    std::vector<std::pair<int, std::pair<Item, std::size_t>>> items;
    for (std::size_t i = 0; i < file.problems().size(); ++i)
        items.push_back({file.problems()[i].line, {Item::problem, i}});
    for (std::size_t i = 0; i < file.sections().size(); ++i)
        items.push_back({file.sections()[i].line, {Item::section, i}});
    for (std::size_t i = 0; i < file.entries().size(); ++i)
        items.push_back({file.entries()[i].line, {Item::entry, i}});
    // Pairs compare by their first member, so this sorts by line and brings headers, entries and
    // problems into the order of the file. An entry is thus taken while its own section is the
    // open one.
    std::sort(items.begin(), items.end());

    for (const auto &[line, item] : items) {
        Status status = Status::success();
        switch (item.first) {
        case Item::problem: status = Status::failure(at(line) + file.problems()[item.second].message); break;
        case Item::section: status = open_section(file.sections()[item.second]); break;
        case Item::entry: status = take(file.entries()[item.second]); break;
        }
        if (!status)
            return status;
    }
    // The last section is checked and filed here; without this a final [Area] would be lost.
    if (Status closed = close_section(); !closed)
        return closed;
    // Checked at the end because [System] may stand anywhere in the file. That Name and Sysop are
    // in it was settled when the section was closed.
    if (system_line_ == 0)
        return Status::failure(file_name_ + ": no [System] section: expected one with Name = and Sysop =");
    // The table is built once all the profiles are known. Without a [Level] section config_.levels
    // keeps its default, and levels_given tells the two cases apart.
    if (!profiles_.empty()) {
        config_.levels = LevelTable(std::move(profiles_));
        config_.levels_given = true;
    }
    config = std::move(config_);
    return Status::success();
}

Status ConfigReader::open_section(const IniSection &header) {
    // Comes before the new header is looked at, so a key missing from the earlier section is
    // reported ahead of a mistake in this header.
    if (Status closed = close_section(); !closed)
        return closed;
    const auto rules = std::find_if(std::begin(sections), std::end(sections),
                                    [&](const SectionRules &s) { return equal_ignoring_case(s.name, header.name); });
    if (rules == std::end(sections))
        return Status::failure(at(header.line) + "[" + header.name +
                               "]: expected [System], [Area], [Module], [Logins], [Refusals], [SSH], [Level] or "
                               "[Editor]");
    // [System] and the four kinds below may occur once, because their keys write straight into
    // config_ and a second section would overwrite the first. [Area], [Module] and [Level] may
    // repeat, one section for each item.
    if (rules->kind == SectionKind::system) {
        if (system_line_ != 0)
            return Status::failure(at(header.line) + "[" + header.name +
                                   "]: expected one [System] only (the first is on line " +
                                   std::to_string(system_line_) + ")");
        system_line_ = header.line;
    }
    if (rules->kind == SectionKind::logins) {
        if (logins_line_ != 0)
            return Status::failure(at(header.line) + "[" + header.name +
                                   "]: expected one [Logins] only (the first is on line " +
                                   std::to_string(logins_line_) + ")");
        logins_line_ = header.line;
    }
    if (rules->kind == SectionKind::refusals) {
        if (refusals_line_ != 0)
            return Status::failure(at(header.line) + "[" + header.name +
                                   "]: expected one [Refusals] only (the first is on line " +
                                   std::to_string(refusals_line_) + ")");
        refusals_line_ = header.line;
    }
    if (rules->kind == SectionKind::ssh) {
        if (ssh_line_ != 0)
            return Status::failure(at(header.line) + "[" + header.name +
                                   "]: expected one [SSH] only (the first is on line " + std::to_string(ssh_line_) + ")");
        ssh_line_ = header.line;
    }
    if (rules->kind == SectionKind::editor) {
        if (editor_line_ != 0)
            return Status::failure(at(header.line) + "[" + header.name +
                                   "]: expected one [Editor] only (the first is on line " +
                                   std::to_string(editor_line_) + ")");
        editor_line_ = header.line;
    }
    // Replaces the state as a whole, so the list of given keys starts empty and Name may appear
    // again in the next [Area].
    open_ = OpenSection{};
    open_->rules = &*rules;
    open_->line = header.line;
    return Status::success();
}

Status ConfigReader::close_section() {
    if (!open_)
        return Status::success();
    // Moving from the optional does not empty it, so the reset that follows is what keeps a
    // section from being filed twice.
    const OpenSection section = std::move(*open_);
    open_.reset();
    for (std::size_t i = 0; i < section.rules->key_count; ++i) {
        // A reference, not a copy: the search below compares this row's address with those that
        // take has stored.
        const KeyRule &rule = section.rules->keys[i];
        const bool given = std::any_of(section.given.begin(), section.given.end(),
                                       [&](const auto &pair) { return pair.first == &rule; });
        // Reported at the header's line, since a key that is absent has no line of its own.
        if (rule.required && !given)
            return Status::failure(at(section.line) + "[" + section.rules->name + "] has no " + rule.name + " = (" +
                                   rule.help + ")");
    }
    // The other kinds need nothing here, as their values are already in config_.
    if (section.rules->kind == SectionKind::area)
        config_.areas.push_back(section.area);
    else if (section.rules->kind == SectionKind::module)
        config_.modules.push_back(section.module);
    else if (section.rules->kind == SectionKind::level)
        profiles_.push_back(section.profile);
    return Status::success();
}

// Makes the checks common to all sections (known key, given once, no NUL, not empty where
// required) before a take_ method sees the value, so those methods can rely on them.
Status ConfigReader::take(const IniEntry &entry) {
    if (!open_)
        return expected(entry, "it inside a section: [System], [Area] or [Module]");
    const SectionRules &rules = *open_->rules;
    const KeyRule *rule = nullptr;
    std::string names;
    for (std::size_t i = 0; i < rules.key_count; ++i) {
        // The sysop may write a key in any case; from here on the table's spelling in rule->name
        // is used, which is why the take_ methods can compare exactly.
        if (equal_ignoring_case(rules.keys[i].name, entry.key))
            rule = &rules.keys[i];
        // Builds the list for the message as it goes, for [Editor] \"MaxLines, MaxBytes,
        // MessagesPerCall or MessagesPerHour\".
        names += i == 0 ? "" : i + 1 == rules.key_count ? " or " : ", ";
        names += rules.keys[i].name;
    }
    if (rule == nullptr)
        return expected(entry, std::string("a key of [") + rules.name + "]: " + names);
    for (const auto &[given, line] : open_->given)
        if (given == rule)
            return expected(entry, std::string(rule->name) + " once only in this [" + rules.name +
                                       "] (it is already given on line " + std::to_string(line) + ")");
    // Both the test for a repeated key and close_section's search for required ones read this
    // list.
    open_->given.push_back({rule, entry.line});

    // A NUL would end the text early wherever it is read as a C string, such as in a file name.
    if (entry.value.find('\0') != std::string::npos)
        return expected(entry, "text without NUL bytes");
    // Only required keys are stopped here. For others an empty value may have a meaning, as with
    // Languages, IdleWarnings or Listen, so their take_ methods decide.
    if (entry.value.empty() && rule->required)
        return Status::failure(at(entry.line) + entry.key + " is empty: expected " + rule->help);
    switch (rules.kind) {
    case SectionKind::system: return take_system(*rule, entry);
    case SectionKind::area: return take_area(*rule, entry);
    case SectionKind::module: return take_module(*rule, entry);
    case SectionKind::logins: return take_logins(*rule, entry);
    case SectionKind::refusals: return take_refusals(*rule, entry);
    case SectionKind::ssh: return take_ssh(*rule, entry);
    case SectionKind::level: return take_level(*rule, entry);
    case SectionKind::editor: return take_editor(*rule, entry);
    }
    return Status::success();
}

Status ConfigReader::take_system(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    // The texts callers see (the names, the languages the modules compare) are CP437 in the
    // host; a sysop's editor may have written them in UTF-8. File names stay bytes.
    const bool text = key == "Name" || key == "Sysop" || key == "Languages";
    const std::string value = text ? cp437_from_either(entry.value) : entry.value;
    if (key == "Name") {
        config_.system_name = value;
    } else if (key == "Sysop") {
        config_.sysop_name = value;
    } else if (key == "Languages") {
        // Collected aside and stored once the whole list has been accepted.
        std::vector<std::string> languages;
        // An empty value offers no language; an empty name between commas is a mistake.
        for (std::string_view rest = value; !value.empty();) {
            // Without a comma this is npos, and substr then takes all that is left, so the last
            // name needs no case of its own.
            const std::size_t comma = rest.find(',');
            const std::string_view language = trim(rest.substr(0, comma));
            if (language.empty())
                return expected(entry, rule.help);
            // The text is CP437 by now, one byte to a character, so an accented letter that takes
            // two bytes in UTF-8 counts once.
            if (language.size() > language_capacity)
                return expected(entry, "language names of at most " + std::to_string(language_capacity) +
                                           " characters (the user record holds no more)");
            languages.emplace_back(language);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        config_.languages = std::move(languages);
    } else if (const auto number = std::find_if(std::begin(system_numbers), std::end(system_numbers),
                                                [&](const NumberRule &n) { return key == n.name; });
               number != std::end(system_numbers)) {
        // The arrow binds tighter than .*, so this is the field of config_ that the row names,
        // handed over by reference.
        if (!whole_number(value, number->minimum, number->maximum, config_.*number->field))
            return expected(entry, rule.help);
    } else if (key == "IdleWarnings") {
        if (!idle_warnings(value, config_.idle_warning_seconds))
            return expected(entry, rule.help);
    } else if (key == "IdleHangUp") {
        if (!equal_ignoring_case(value, "LogOff") && !equal_ignoring_case(value, "DropCarrier"))
            return expected(entry, rule.help);
        // The value is known to be one of the two words, so anything but DropCarrier means LogOff.
        config_.idle_drops_carrier = equal_ignoring_case(value, "DropCarrier");
    } else {
        // Reached by LogFile, UserBase and MenuFile. They may be left out, but a name that is
        // given must not be empty.
        if (value.empty())
            return Status::failure(at(entry.line) + entry.key + " is empty: expected " + rule.help);
        (key == "LogFile" ? config_.log_file : key == "UserBase" ? config_.user_base : config_.menu_file) = value;
    }
    return Status::success();
}

Status ConfigReader::take_area(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    MessageArea &area = open_->area;
    if (key == "Number") {
        // The number goes into the open area first and is then compared with those of the earlier
        // areas; a duplicate ends the reading, so the half-filled area is never filed.
        if (!whole_number(entry.value, 0, 32767, area.number))
            return expected(entry, "a whole number from 0 to 32767");
        // area_lines_ lasts over all sections, unlike the open section's own list. Numbers are
        // compared, not texts, so 012 and 12 clash.
        for (const auto &[number, line] : area_lines_)
            if (number == area.number)
                return expected(entry, "a number of its own (area " + std::to_string(number) +
                                           " is already defined on line " + std::to_string(line) + ")");
        area_lines_.push_back({area.number, entry.line});
    } else if (key == "Name") {
        area.name = cp437_from_either(entry.value);
    } else if (key == "ReadLevel" || key == "WriteLevel") {
        // Both keys share the bounds, and the conditional picks the field that is to be written.
        if (!whole_number(entry.value, 0, highest_level, key == "ReadLevel" ? area.read_level : area.write_level))
            return expected(entry, rule.help);
    } else if (key == "ReadEveryHeader") {
        if (!yes_or_no(entry.value, area.read_every_header))
            return expected(entry, rule.help);
    } else {
        if (has_parent_component(entry.value))
            return expected(entry, "a JAM base path without a .. component, e.g. Base = msgbase/sysop");
        // Kept as the bytes in the file, not turned into CP437 like the area's name, because it is
        // a path.
        area.base_path = entry.value;
    }
    return Status::success();
}

Status ConfigReader::take_module(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    ModuleLoad &module = open_->module;
    if (key == "Name") {
        // The name becomes a file name: nothing in it may lead elsewhere.
        if (!is_module_name(entry.value))
            return expected(entry, "a module name of letters, digits, _ and - only, e.g. Name = QUENLOW");
        module.name = entry.value;
    } else if (key == "Required") {
        if (!yes_or_no(entry.value, module.required))
            return expected(entry, rule.help);
    } else {
        // The parser took off a pair of quotes around the whole value; they group too.
        const std::string written = entry.quoted ? "\"" + entry.value + "\"" : entry.value;
        // For Arguments = \"second arg\" the parser hands over second arg without quotes;
        // splitting that as it stands would give two arguments instead of one.
        if (!split_arguments(written, module.arguments))
            return expected(entry, "a closing \" after the last quoted argument");
    }
    return Status::success();
}

Status ConfigReader::take_logins(const KeyRule &rule, const IniEntry &entry) {
    // rule comes from this same table, so one row matches, and the && keeps the value from being
    // tested against the bounds of the others.
    for (const LoginSettingKey &key : login_setting_keys)
        if (std::string_view(rule.name) == key.name &&
            !whole_number(entry.value, key.minimum, key.maximum, config_.logins.*key.value))
            return expected(entry, rule.help);
    return Status::success();
}

Status ConfigReader::take_editor(const KeyRule &rule, const IniEntry &entry) {
    // Works like take_logins. With the table's bounds MaxLines = 0 is refused, as its minimum is
    // 1, while MessagesPerCall = 0 is taken as no limit.
    for (const EditorSettingKey &key : editor_setting_keys)
        if (std::string_view(rule.name) == key.name &&
            !whole_number(entry.value, key.minimum, key.maximum, config_.editor.*key.value))
            return expected(entry, rule.help);
    return Status::success();
}

Status ConfigReader::take_refusals(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    RefusalExpiry &refusals = config_.refusals;
    if (key == "Lift" || key == "LongestLift") {
        // Stays empty for Never, so no value stands for a refusal that does not end. A duration
        // that cannot be read is also empty at first but returns an error before it is stored.
        std::optional<int64_t> seconds;
        if (!equal_ignoring_case(entry.value, "Never")) {
            seconds = parse_duration(entry.value);
            if (!seconds)
                return expected(entry, rule.help);
        }
        (key == "Lift" ? refusals.lift_after : refusals.longest) = seconds;
    } else if (key == "RestoreLevel") {
        if (!yes_or_no(entry.value, refusals.restore_level))
            return expected(entry, rule.help);
    } else {
        if (!equal_ignoring_case(entry.value, "Double") && !equal_ignoring_case(entry.value, "None"))
            return expected(entry, rule.help);
        // The word None is stored as false.
        refusals.increase = equal_ignoring_case(entry.value, "Double");
    }
    return Status::success();
}

Status ConfigReader::take_ssh(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    if (key == "Listen") {
        // An empty value is accepted and stored, meaning no address for SSH callers.
        config_.ssh.listen = std::string(trim(entry.value));
        return Status::success();
    }
    // The algorithms' names are checked by serve's start, against what its libssh offers.
    std::string SshSettings::*const lists[] = {&SshSettings::kex_algorithms, &SshSettings::ciphers, &SshSettings::macs,
                                               &SshSettings::host_key_algorithms};
    // Runs parallel to lists above: the same index must name the key and its field, so the two
    // change together.
    const char *const list_keys[] = {"KexAlgorithms", "Ciphers", "MACs", "HostKeyAlgorithms"};
    for (std::size_t i = 0; i < std::size(lists); ++i)
        if (key == list_keys[i]) {
            // An empty list of algorithms is refused; to keep the default, the key is left out.
            if (trim(entry.value).empty())
                return expected(entry, rule.help);
            config_.ssh.*lists[i] = std::string(trim(entry.value));
            return Status::success();
        }
    // "Ed25519" or "Ed25519, RSA", any case: the Ed25519 key is always there.
    bool ed25519 = false, rsa = false;
    // Runs at least once, so an empty value meets the last branch and is refused. A type given
    // twice fails too, because its flag is already set: \"Ed25519, RSA, RSA\" stops at the third
    // item.
    for (std::string_view rest = entry.value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view type = trim(rest.substr(0, comma));
        if (equal_ignoring_case(type, "Ed25519") && !ed25519)
            ed25519 = true;
        else if (equal_ignoring_case(type, "RSA") && !rsa)
            rsa = true;
        else
            return expected(entry, rule.help);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // Catches RSA on its own; the order does not matter, so \"RSA, Ed25519\" passes.
    if (!ed25519)
        return expected(entry, rule.help);
    config_.ssh.rsa_key = rsa;
    return Status::success();
}

Status ConfigReader::take_level(const KeyRule &rule, const IniEntry &entry) {
    const std::string_view key = rule.name;
    LevelProfile &profile = open_->profile;
    if (key == "Level") {
        if (!whole_number(entry.value, 0, highest_level, profile.level))
            return expected(entry, rule.help);
        // Two profiles with the same lowest level would leave open which one a caller falls under,
        // so the check runs over all [Level] sections read so far.
        for (const auto &[level, line] : level_lines_)
            if (level == profile.level)
                return expected(entry, "a level of its own (a profile of level " + std::to_string(level) +
                                           " is already defined on line " + std::to_string(line) + ")");
        level_lines_.push_back({profile.level, entry.line});
    } else if (key == "Name") {
        // Converted before it is checked, so the length counts CP437 characters and the control
        // test sees the bytes callers get. The cast to unsigned char in that test keeps letters
        // from 0x80 up, such as 0x82, from counting as negative, and so as control characters,
        // where char is signed.
        profile.name = cp437_from_either(entry.value);
        // The name reaches callers' screens: nothing in it may act on a terminal.
        if (profile.name.size() > profile_name_capacity ||
            std::any_of(profile.name.begin(), profile.name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return expected(entry, "a name of at most " + std::to_string(profile_name_capacity) +
                                       " characters, none of them a control character");
    } else if (key == "Logon") {
        if (!yes_or_no(entry.value, profile.logon))
            return expected(entry, rule.help);
    } else if (!whole_number(entry.value, 0, 1440,
                             key == "MinutesPerCall" ? profile.minutes_per_call : profile.minutes_per_day)) {
        // Shared by MinutesPerCall and MinutesPerDay, which have the same bounds of 0 to 1440; the
        // success path has already written the one that was meant.
        return expected(entry, rule.help);
    }
    return Status::success();
}

} // namespace

// Reads a count with an optional unit letter and gives seconds: \"30d\" is 30 * 86400 = 2592000,
// \"90\" is 90 seconds. Empty, zero, negative or too large a text gives no value.
std::optional<int64_t> parse_duration(std::string_view text) {
    text = trim(text);
    int64_t unit = 1;
    if (!text.empty()) {
        // Setting bit 0x20 makes an ASCII capital small, so 30D equals 30d; digits have that bit
        // already and stay as they are.
        switch (text.back() | 0x20) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: unit = 0; break;
        }
        // A last character that is no unit stays in the text. If it is a digit the count is in
        // seconds; if not, parse_whole_number refuses the whole.
        if (unit != 0)
            text.remove_suffix(1);
        else
            unit = 1;
    }
    // The upper limit, 36600 days or 3162240000 seconds, which does not fit in 32 bits.
    constexpr int64_t century = int64_t{100} * 366 * 86400;
    // Trimmed again because a blank may stand between the count and its unit, as in \"30 d\". A
    // lone \"d\" leaves nothing here and is refused.
    const std::optional<int64_t> count = parse_whole_number<int64_t>(trim(text));
    // The limit is divided rather than the count multiplied, so the product below cannot overflow.
    // For weeks, 3162240000 / 604800 allows counts up to 5228.
    if (!count || *count <= 0 || *count > century / unit)
        return std::nullopt;
    return *count * unit;
}

// The pointer leads into areas, so it holds only until that vector changes or goes away; null
// means no area has the number. In a parsed configuration numbers are unique, so the first match
// is the only one.
const MessageArea *HostConfig::find_area(int number) const {
    for (const MessageArea &area : areas)
        if (area.number == number)
            return &area;
    return nullptr;
}

Status parse_host_config(std::string_view text, const std::string &file_name, HostConfig &config) {
    // The reader lives until the end of this statement, so its reference to file_name stays valid
    // throughout.
    return ConfigReader(file_name).read(IniFile::parse(text), config);
}

// The path doubles as the file name shown in the messages. When the file cannot be read, its
// Status is passed on and config is not touched.
Status load_host_config(const std::string &path, HostConfig &config) {
    std::string text;
    if (Status read = read_file_text(path, text); !read)
        return read;
    return parse_host_config(text, path, config);
}

} // namespace pexhost
