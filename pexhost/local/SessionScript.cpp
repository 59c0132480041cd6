// Parsing of the event language. Names and typed text are bytes as written (CP437 on a
// sysop's files); only the escapes of `type` are interpreted.
#include "pexhost/local/SessionScript.h"

#include "pexhost/keys/Keys.h"
#include "pexhost/menus/Menus.h"

namespace pexhost {

namespace {

// Turns script text into events, one line at a time. parse_session_line trims the line, splits it
// at the first blank into a word and the rest, and lets the word choose how the rest is checked;
// for typed text, unescape builds the bytes. Failures carry the line number and travel up
// unchanged through parse_session_script, which stops at the first one. Both parsers build their
// result in a local and hand it over only on success.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A carriage return counts as blank at this end only: getline leaves one on each line of a
    // file with CR LF line ends.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Returns 0 to 15, or -1 for any other character, which unescape also uses for a digit that is not
// there.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends to bytes as it goes, so a failure can leave the first part there; the caller then drops
// the whole event.
Status unescape(std::string_view text, int line, std::string &bytes) {
    auto bad = [&](const std::string &why) { return Status::failure("line " + std::to_string(line) + ": type: " + why); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        // Steps onto the character after the backslash, so the switch below never reads past the
        // end.
        if (++i == text.size())
            return bad("a '\\' at the end of the line (write \\\\ for a backslash)");
        switch (text[i]) {
        case 'r': bytes += '\r'; break;
        case 'n': bytes += '\n'; break;
        case 't': bytes += '\t'; break;
        case '\\': bytes += '\\'; break;
        case 'x': {
            // The length is tested before each digit is read: for "\x1" at the end of a line, high
            // is 1 and low is -1, and the escape is refused.
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return bad("\\x needs two hexadecimal digits, as in \\x1b");
            // For \x1b this is 1 * 16 + 11 = 27, the escape byte.
            bytes += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step then passes the last of them.
            i += 2;
            break;
        }
        default: return bad(std::string("unknown escape \\") + text[i] + " (known: \\r \\n \\t \\\\ \\xHH)");
        }
    }
    return Status::success();
}

} // namespace

Status parse_session_line(std::string_view text, int line, std::optional<SessionEvent> &event) {
    event.reset();
    const std::string_view stripped = trim(text);
    // A '#' starts a comment only as the first character that is not blank; "type #1" types "#1".
    if (stripped.empty() || stripped.front() == '#')
        return Status::success();
    // A word alone, such as "drop", gives npos: substr then takes the whole line as the word, and
    // rest stays empty.
    const std::size_t blank = stripped.find_first_of(" \t");
    const std::string_view word = stripped.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view{} : trim(stripped.substr(blank));
    const std::string where = "line " + std::to_string(line) + ": ";

    SessionEvent parsed;
    parsed.line = line;
    if (word == "menu") {
        if (rest.empty())
            return Status::failure(where + "menu needs the menu's name, as in: menu FILES");
        parsed.kind = SessionEvent::Kind::Menu;
        parsed.text = rest;
    } else if (word == "type") {
        parsed.kind = SessionEvent::Kind::Type;
        // The text runs to the end of the line; blanks after "type " are part of it.
        const std::string_view typed = blank == std::string_view::npos ? std::string_view{}
                                                                       : text.substr(text.find(word) + 5);
        // Cut from text, not stripped, to keep trailing blanks. The 5 is "type" and one separator,
        // so "type  hi" with two spaces types " hi". With nothing but blanks after the word,
        // trimming has removed them, blank is npos and the event is refused below; "type \x20"
        // types a single space.
        std::string_view kept = typed;
        // Removes only the raw line-end byte; a carriage return the caller types is written as \r
        // and is not decoded until the next step.
        while (!kept.empty() && (kept.back() == '\r'))
            kept.remove_suffix(1);
        if (Status unescaped = unescape(kept, line, parsed.text); !unescaped)
            return unescaped;
        if (parsed.text.empty())
            return Status::failure(where + "type needs the text the caller types, as in: type y\\r");
    } else if (word == "key") {
        const auto code = bios_key_from_name(rest);
        if (rest.empty() || !code)
            return Status::failure(where + "key " + std::string(rest) +
                                   ": not a key (alt-h, ctrl-h, shift-h, h, enter, f1 ... f10, "
                                   "or a code such as 0x2300)");
        parsed.kind = SessionEvent::Kind::Key;
        parsed.key = *code;
    } else if (word == "mail" || word == "mail-list") {
        if (!rest.empty())
            return Status::failure(where + std::string(word) + " takes nothing after it");
        parsed.kind = SessionEvent::Kind::Mail;
        // Both words give the kind Mail, so the text is what tells them apart.
        parsed.text = word;
    } else if (word == "post") {
        // The same action, and the same area numbers, as a menu key's "post AREA".
        const std::optional<int> area = post_area("post " + std::string(rest));
        if (!area)
            return Status::failure(where + "post needs the number of an area (0 to 32767), as in: post 1");
        parsed.kind = SessionEvent::Kind::Mail;
        // Built again from the number, so the blanks the script put before it do not matter.
        parsed.text = "post " + std::to_string(*area);
    } else if (word == "drop" || word == "logoff") {
        if (!rest.empty())
            return Status::failure(where + std::string(word) + " takes nothing after it");
        parsed.kind = word == "drop" ? SessionEvent::Kind::Drop : SessionEvent::Kind::Logoff;
    } else {
        return Status::failure(where + "unknown event '" + std::string(word) +
                               "' (known: menu, type, key, mail, mail-list, post, drop, logoff; # starts a comment)");
    }
    // Reached only when a branch has accepted the line; every failure above leaves event empty, as
    // reset at the start.
    event = std::move(parsed);
    return Status::success();
}

Status parse_session_script(std::istream &in, std::vector<SessionEvent> &events) {
    std::vector<SessionEvent> parsed;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        // Counts blank and comment lines too, so the number in a message is the line's place in
        // the script.
        ++line;
        std::optional<SessionEvent> event;
        if (Status status = parse_session_line(text, line, event); !status)
            return status;
        if (event)
            parsed.push_back(std::move(*event));
    }
    // Replaces whatever events held; after a failure the old contents are still there.
    events = std::move(parsed);
    return Status::success();
}

} // namespace pexhost
