// The message-file check: the module's bounded line reads replayed over the file's bytes,
// and each slot's macros measured as the module expands them, slot by slot, with the widest
// values the host can give.
#include "check/MessageFileCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "check/Wording.h"
#include "module/message/ExpandMacros.h"
#include "module/message/MessageFile.h"
#include "pex/pex.h"
#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/Status.h"
#include "pexhost/ini/IniFile.h"

namespace quenlow_check {

namespace {

// Tail shared by the four warnings for a file that gives no text: missing, not a regular file,
// unreadable or empty. Each caller puts ", so " before it and the full stop after it.
constexpr const char *only_signature = "the message posted from it has only the signature line";

// The longest line that fills one slot, its newline aside.
constexpr std::size_t longest_message_line = MessageReadCapacity - 2;

// One slot of the module's message table: what one bounded line read takes from the file.
struct MessageSlot {
    // Never empty in a finished reading, since a slot is begun only while bytes are left.
    std::string text;   // up to 79 bytes, ending after a newline when one fell within it
    int file_line = 0;  // the file's line it comes from, 1-based
    bool split = false; // the file's line goes on in the next slot
};

struct MessageReading {
    std::vector<MessageSlot> slots; // at most 60
    // A line is entered once however many slots it fills, because only its first split slot adds
    // it.
    std::vector<int> long_lines;    // file lines of more than 78 characters among them
    bool more_than_posted = false;  // bytes are left after the 60th slot
    int file_lines = 0;             // lines in the whole file
};

// The file read as the module reads it: one line read of at most 79 bytes per slot, ending
// after a newline, at most 60 slots.
MessageReading read_as_module(const std::string &bytes) {
    MessageReading reading;
    std::size_t position = 0;
    int line = 1;
    // Whether the slot before this one was split. A line of 200 characters and its newline fills
    // slots of 79, 79 and 43 bytes, and this keeps the second from reporting the line again.
    bool line_split = false;
    while (position < bytes.size() && reading.slots.size() < MessageSlotCount) {
        MessageSlot slot;
        slot.file_line = line;
        // Takes at least one byte, as the outer loop has checked that one is left; the calls of
        // back() below rely on that.
        while (position < bytes.size() && slot.text.size() < MessageReadCapacity - 1) {
            slot.text += bytes[position++];
            if (slot.text.back() == '\n')
                break;
        }
        // 78 characters and a newline fit one slot. With 79 characters the newline is left over,
        // so the slot counts as split and the next one holds just "\n". A last line of 79
        // characters without a newline is not split, because nothing follows it.
        slot.split = slot.text.back() != '\n' && position < bytes.size();
        if (slot.split && !line_split)
            reading.long_lines.push_back(line);
        line_split = slot.split;
        // The number stays put while a line is split, so all its slots point to the same line of
        // the file.
        if (!slot.split)
            ++line;
        reading.slots.push_back(std::move(slot));
    }
    reading.more_than_posted = position < bytes.size();
    // Newlines are counted, plus one for a last line that lacks its own: "a\nb" and "a\nb\n" both
    // give 2.
    reading.file_lines = static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n')) +
                         (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
    return reading;
}

// "N F H C Y L X B E A T S M".
std::string spaced_macro_letters() {
    std::string letters;
    for (const char letter : MacroLetters)
        letters += (letters.empty() ? "" : " ") + std::string(1, letter);
    return letters;
}

} // namespace

// Starts from fixed limits for all the letters and narrows S and M when the caller knows the real
// texts. Widths are in bytes, as the message text is measured in bytes too.
std::map<char, std::size_t> macro_widths(const std::string *sysop_name, const std::vector<std::string> *menus) {
    std::map<char, std::size_t> widest = {{'N', PEX_USER_NAME_SIZE - 1},
                                          {'F', PEX_USER_NAME_SIZE - 1},
                                          {'H', PEX_USER_ALIAS_SIZE - 1},
                                          {'C', PEX_USER_CITY_SIZE - 1},
                                          {'Y', PEX_USER_PHONE_SIZE - 1},
                                          {'L', 5},
                                          {'X', 5},
                                          {'B', 11},
                                          {'E', 8},
                                          {'A', 8},
                                          {'T', 8},
                                          {'S', PEX_USER_NAME_SIZE - 1},
                                          {'M', 127}};
    if (sysop_name != nullptr)
        widest['S'] = sysop_name->size();
    if (menus != nullptr) {
        // The default has to go first, or it would win against shorter menu names. An empty list
        // therefore leaves M at 0, while a null one keeps the default.
        widest['M'] = 0;
        for (const std::string &menu : *menus)
            widest['M'] = std::max(widest['M'], menu.size());
    }
    return widest;
}

MessageFileCheck check_message_file(const std::string &key, const std::string &name, const std::string &path,
                                    const std::map<char, std::size_t> &widest) {
    MessageFileCheck check;
    const auto warn = [&](int line, std::string message) {
        check.notes.push_back({Severity::Warning, line, std::move(message)});
    };
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        warn(0, key + " = " + shown(name) + ": there is no such file (the module opens " + shown(path) + "), so " +
                    only_signature + ".");
        check.summary = "missing file";
        check.missing = true;
        return check;
    }
    std::string bytes;
    // Tested before the read, so that a directory or device is never opened as text. The summary
    // stays "" here and after a failed read.
    if (!S_ISREG(status.st_mode)) {
        warn(0, key + " = " + shown(name) + " is not a file, so " + only_signature + ".");
        return check;
    }
    if (pexhost::Status read = pexhost::read_file_text(path, bytes); !read) {
        warn(0, shown(read.message()) + ", so " + only_signature + ".");
        return check;
    }
    const MessageReading reading = read_as_module(bytes);
    // Counts slots, not lines of the file: a single line of 100 characters gives "2 lines". An
    // empty file gets "0 lines" before the return below.
    check.summary = std::to_string(reading.slots.size()) + " line" + (reading.slots.size() == 1 ? "" : "s");
    if (reading.slots.empty()) {
        warn(0, key + " = " + shown(name) + " is empty, so " + only_signature + ".");
        return check;
    }
    if (!reading.long_lines.empty()) {
        std::vector<std::string> numbers;
        for (int line : reading.long_lines)
            numbers.push_back(std::to_string(line));
        warn(reading.long_lines.front(),
             std::string(numbers.size() == 1 ? "Line " : "Lines ") + listed(numbers, 10) +
                 (numbers.size() == 1 ? " is" : " are") + " longer than " + std::to_string(longest_message_line) +
                 " characters: the module reads at most " + std::to_string(MessageReadCapacity - 1) +
                 " at a time and posts the rest as a line of its own.");
    }
    if (reading.more_than_posted) {
        // back() needs a slot to exist, which the return for an empty file ensures.
        const MessageSlot &last = reading.slots.back();
        warn(last.file_line, "The file fills more than " + std::to_string(MessageSlotCount) +
                                 " lines (a split line counts twice): the module posts the first " +
                                 std::to_string(MessageSlotCount) + ", to line " + std::to_string(last.file_line) +
                                 (last.split ? " (part of it)" : "") + " of the file's " +
                                 std::to_string(reading.file_lines) + "; the rest is not posted.");
    }

    // The macros as the module expands each slot by itself.
    std::vector<std::string> stray;
    // 0 means none found yet, since file lines count from 1.
    int first_stray_line = 0;
    std::vector<std::string> long_expansions;
    std::size_t longest_expansion = 0;
    int first_long_line = 0;
    // Each slot is scanned alone: a '~' that ends one slot cannot join a letter that begins the
    // next.
    for (const MessageSlot &slot : reading.slots) {
        const std::string &text = slot.text;
        // Length once expanded, without the newline, so that it compares with
        // longest_message_line. With a width of 30 for N, "Hi ~N!" comes to 3 + 30 + 1 = 34.
        std::size_t expanded = 0;
        bool has_macro = false;
        for (std::size_t position = 0; position < text.size(); ++position) {
            if (text[position] != '~') {
                if (text[position] != '\n')
                    ++expanded;
                continue;
            }
            const std::string where = "line " + std::to_string(slot.file_line);
            const bool at_end = position + 1 == text.size();
            // '\0' stands in at the end of the slot; at_end tells that case from a real NUL byte
            // in the file.
            const char letter = at_end ? '\0' : text[position + 1];
            const char upper = pexhost::ascii_upper(letter);
            if (!at_end && upper != '\0' && MacroLetters.find(upper) != std::string_view::npos) {
                const auto width = widest.find(upper);
                // A letter absent from the caller's map adds nothing, but is still treated as a
                // macro.
                expanded += width != widest.end() ? width->second : 0;
                has_macro = true;
                ++position;
                continue;
            }
            if (first_stray_line == 0)
                first_stray_line = slot.file_line;
            // The split case comes first because the next one would also match it, and the sysop
            // would look in vain for a '~' at the end of the line.
            if (at_end && slot.split)
                stray.push_back(where + " \"~\" (the line is split right after it)");
            else if (at_end || letter == '\n')
                stray.push_back(where + " \"~\" at the end");
            else
                stray.push_back(where + " " + in_quotes(text.substr(position, 2)));
            // A lone '~' counts 1 and the newline after it nothing; otherwise both characters
            // count.
            expanded += at_end || letter == '\n' ? 1 : 2;
            // The character after a stray '~' is consumed with it. In "~~N" the pair "~~" is
            // reported and N counts as plain text, not as a macro.
            if (!at_end)
                ++position;
        }
        // Without has_macro, a split slot of 79 plain characters would be reported here as well as
        // among the long lines.
        if (has_macro && expanded > longest_message_line) {
            if (first_long_line == 0)
                first_long_line = slot.file_line;
            long_expansions.push_back(std::to_string(slot.file_line));
            longest_expansion = std::max(longest_expansion, expanded);
        }
    }
    if (!stray.empty())
        warn(first_stray_line, listed(stray, 8) + ": a '~' before anything but a macro letter (" + spaced_macro_letters() +
                                   ", either case) is no macro; the module posts it as it stands.");
    // Pushed directly because warn() sets Severity::Warning, and this is information only: the
    // line is still posted whole.
    if (!long_expansions.empty())
        check.notes.push_back(
            {Severity::Information, first_long_line,
             std::string(long_expansions.size() == 1 ? "Line " : "Lines ") + listed(long_expansions, 10) +
                 " can grow past " + std::to_string(longest_message_line) +
                 " characters once the macros are filled in (up to " + std::to_string(longest_expansion) +
                 " with the longest values the host allows); the module posts such a line whole."});
    return check;
}

} // namespace quenlow_check
