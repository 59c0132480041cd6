// `pexhost msgs post`: the sysop writes a message from the shell. The text comes as UTF-8
// from standard input or a file and goes into the area's base as code page 437, sent by the
// sysop of pexhost.ini, through the one posting path the sessions take (the base's lock, the
// outbox when it stays locked), so that callers find it as any other mail.
#include "pex/pex.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/posting/Posting.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/text/CodePage437.h"
#include "pexhost/users/UserStore.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace pexhost {

namespace {

constexpr const char *post_description = R"(Posts a message into the message area numbered AREA in pexhost.ini, from the sysop
(Sysop in pexhost.ini) to NAME. The text is read as UTF-8 from standard input, or from
the file F, and stored in code page 437; a character code page 437 does not have is
refused, named by its line and column, and nothing is posted. Control characters other
than Tab are refused too (a line may end in CR LF). An empty text, or one of blank lines
only, is not posted, nor one of more than 1 MiB. The subject holds at most 71 bytes. --reply N makes the message a
reply to message N of the area, in N's thread for every JAM reader. When the base stays
locked longer than LockWait, the message waits in the outbox and the next post delivers
it. A NAME that is no user of the user base is posted to all the same, with a warning.
)";

constexpr std::size_t subject_limit = written_subject_limit;
constexpr std::size_t text_limit = 1 << 20; // far beyond any letter; a file given by mistake stops here

// Reads in up to one byte past text_limit, so that a text too long is known without
// reading it all; false when the stream fails for another reason than its end.
bool read_text(std::istream &in, std::string &text) {
    char buffer[65536];
    while (text.size() <= text_limit) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (in.eof())
            return !in.bad();
        if (!in)
            return false;
    }
    return true;
}

std::string shown(std::string_view cp437) { return harmless_text(cp437, Encoding::Utf8); }

// The first control character of text other than Tab (and the CR of a CR LF at its end):
// its 1-based byte position, 0 when there is none. Only ASCII is looked at, which UTF-8 and
// code page 437 share.
std::size_t control_at(std::string_view text, bool line) {
    if (line && text.size() >= 1 && text.back() == '\r')
        text.remove_suffix(1);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return at + 1;
    }
    return 0;
}

// The column (in characters) of byte position at in UTF-8 text.
std::size_t column_of(std::string_view utf8, std::size_t at) {
    std::size_t column = 0;
    for (std::size_t index = 0; index < at && index < utf8.size(); ++index)
        column += (static_cast<unsigned char>(utf8[index]) & 0xC0) != 0x80;
    return column;
}

// A field the sysop typed (To, Subject) as CP437; false with the reason said.
bool field_cp437(const ParsedCommand &parsed, const char *field, const std::string &utf8, std::string &cp437) {
    if (std::size_t at = control_at(utf8, false); at != 0) {
        *parsed.err << parsed.path << ": --" << field << " holds a control character (at character "
                    << column_of(utf8, at) << "); nothing posted\n";
        return false;
    }
    if (Status converted = cp437_from_utf8(utf8, cp437); !converted) {
        *parsed.err << parsed.path << ": --" << field << ": " << converted.message() << "; nothing posted\n";
        return false;
    }
    return true;
}

// The text as the lines of a message in CP437; false, with the line and column said, for a
// character it cannot hold.
bool text_lines(const ParsedCommand &parsed, const std::string &source, const std::string &utf8,
                std::vector<std::string> &lines) {
    std::size_t number = 0;
    for (std::size_t start = 0; start < utf8.size();) {
        const std::size_t end = utf8.find('\n', start);
        const std::size_t stop = end == std::string::npos ? utf8.size() : end + 1;
        std::string_view line = std::string_view(utf8).substr(start, stop - start);
        start = stop;
        ++number;
        std::string_view content = line;
        if (!content.empty() && content.back() == '\n')
            content.remove_suffix(1);
        if (std::size_t at = control_at(content, true); at != 0) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(content[at - 1])));
            *parsed.err << parsed.path << ": " << source << ", line " << number << ", column "
                        << column_of(content, at - 1) + 1 << ": a control character (byte " << code
                        << "); nothing posted\n";
            return false;
        }
        std::string cp437;
        if (!convert_utf8_to_cp437(content, cp437)) {
            std::string ignored;
            const Status why = cp437_from_utf8(content, ignored);
            // One CP437 byte a character: what converted is the column before the one refused.
            *parsed.err << parsed.path << ": " << source << ", line " << number << ", column " << cp437.size() + 1
                        << ": " << why.message() << "; nothing posted\n";
            return false;
        }
        lines.push_back(cp437 + (line.back() == '\n' ? "\n" : ""));
    }
    return true;
}

bool blank(const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
        if (line.find_first_not_of(" \t\r\n") != std::string::npos)
            return false;
    return true;
}

int post(const ParsedCommand &parsed) {
    const std::optional<long> area_number = parse_whole_number(parsed.words[0], 0L, 32767L);
    if (!area_number)
        return parsed.usage_error("AREA is a whole number");
    NewMessage message;
    message.is_private = parsed.has("private");
    message.with_message_id = true;
    if (parsed.has("reply")) {
        const std::optional<long long> replied = parse_whole_number(*parsed.value("reply"), 1LL,
                                                                    static_cast<long long>(0xFFFFFFFFu));
        if (!replied)
            return parsed.usage_error("--reply takes a message number");
        message.reply_to = static_cast<uint32_t>(*replied);
    }
    if (!parsed.has("to") || parsed.value("to")->empty())
        return parsed.usage_error("--to NAME is required");
    if (!parsed.has("subject") || parsed.value("subject")->empty())
        return parsed.usage_error("--subject TEXT is required");
    if (!field_cp437(parsed, "to", *parsed.value("to"), message.to) ||
        !field_cp437(parsed, "subject", *parsed.value("subject"), message.subject))
        return 1;
    if (message.to.size() >= PEX_USER_NAME_SIZE) {
        *parsed.err << parsed.path << ": --to is longer than a user's name can be (" << PEX_USER_NAME_SIZE - 1
                    << " bytes); nothing posted\n";
        return 1;
    }
    if (message.subject.size() > subject_limit) {
        *parsed.err << parsed.path << ": --subject is " << message.subject.size() << " bytes, more than the "
                    << subject_limit << " a subject holds; nothing posted\n";
        return 1;
    }

    std::string system_directory;
    HostConfig config;
    if (!load_config(parsed.value("sysdir"), "msgs post", system_directory, config))
        return 1;
    const MessageArea *area = config.find_area(static_cast<int>(*area_number));
    if (area == nullptr) {
        *parsed.err << parsed.path << ": area " << *area_number << " is not configured in pexhost.ini\n";
        return 1;
    }
    message.from = config.sysop_name;

    std::string text;
    std::string source = "standard input";
    bool read = true;
    if (parsed.has("file")) {
        source = *parsed.value("file");
        std::ifstream in(source, std::ios::binary);
        read = in && read_text(in, text);
    } else {
        if (::isatty(STDIN_FILENO))
            *parsed.err << "Type the text, then Ctrl-D on a line of its own.\n";
        read = read_text(std::cin, text);
    }
    if (!read) {
        *parsed.err << parsed.path << ": cannot read " << source << "; nothing posted\n";
        return 1;
    }
    if (text.size() > text_limit) {
        *parsed.err << parsed.path << ": " << source << " holds more than the " << text_limit
                    << " bytes a message takes; nothing posted\n";
        return 1;
    }
    if (!text_lines(parsed, source, text, message.lines))
        return 1;
    if (blank(message.lines)) {
        *parsed.err << parsed.path << ": the text is empty; nothing posted\n";
        return 1;
    }

    const std::string base_path = system_file(system_directory, area->base_path);
    if (message.reply_to != 0) {
        // A number that is not there is most likely mistyped: said before anything is posted.
        StoredMessage original;
        const Status read = BaseReader(base_path).read(message.reply_to, original);
        if (!read || original.deleted) {
            *parsed.err << parsed.path << ": message " << message.reply_to << " is not in area " << area->number
                        << (read ? " (it was deleted)" : ": " + read.message()) << "; nothing posted\n";
            return 1;
        }
    }
    // Looked up only in a user base that is there: this command makes none.
    if (const std::string user_base = system_file(system_directory, config.user_base);
        std::filesystem::exists(user_base)) {
        std::unique_ptr<UserStore> users;
        std::optional<UserFields> user;
        if (UserStore::open(user_base, users) && users->find(message.to, user) && !user && message.to != "All")
            *parsed.err << parsed.path << ": note: no user is named " << shown(message.to)
                        << "; the message is posted all the same\n";
    }

    Outbox outbox(outbox_folder(system_directory));
    const PostOutcome outcome = post_message(system_directory, config, outbox, static_cast<int16_t>(area->number),
                                             message);
    const LogFile log(system_file(system_directory, config.log_file));
    for (const std::string &line : outcome.log_lines)
        if (Status written = log.append(0, line); !written)
            *parsed.err << parsed.path << ": " << shown(written.message()) << "\n";
    switch (outcome.result) {
    case PostOutcome::Result::posted:
        *parsed.out << "message " << outcome.number << " posted in area " << area->number << " (" << shown(area->name)
                    << ")";
        if (message.reply_to != 0)
            *parsed.out << ", a reply to message " << message.reply_to;
        *parsed.out << "\n";
        if (!outcome.reply_note.empty())
            *parsed.err << parsed.path << ": note: " << shown(outcome.reply_note) << "\n";
        return 0;
    case PostOutcome::Result::waiting:
        *parsed.out << "area " << area->number << "'s base stays locked: the message waits in the outbox as OUTBOX/"
                    << outcome.outbox_name << ", and the next post into the area delivers it\n";
        return 0;
    case PostOutcome::Result::refused: break;
    }
    *parsed.err << parsed.path
                << ": not posted: " << shown(outcome.error.empty() ? outcome.log_lines.back() : outcome.error) << "\n";
    return 1;
}

} // namespace

CommandSpec message_post_command() {
    return {"post",
            "AREA",
            "post a message as the sysop, its text from standard input or a file",
            post_description,
            {{"to", 0, "NAME", "whom the message is for (required)"},
             {"subject", 0, "TEXT", "its subject, at most 71 bytes (required)"},
             {"private", 0, nullptr, "a private message"},
             {"reply", 0, "N", "a reply to message N of the area"},
             {"file", 0, "F", "read the text from F rather than standard input"}},
            post,
            {},
            1,
            1};
}

} // namespace pexhost
