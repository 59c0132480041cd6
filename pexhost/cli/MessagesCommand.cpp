// `pexhost msgs`: the sysop's view of the message bases, found through the system
// directory's pexhost.ini, and of the messages still waiting in the outbox for a base that
// was locked.
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/Outbox.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/session/Effects.h"

#include <ctime>
#include <iomanip>
#include <iostream>

namespace pexhost {

namespace {

constexpr const char *messages_description = R"(Lists the messages of the message area numbered AREA in pexhost.ini, then those still
waiting in the outbox for it, or shows message N whole. --waiting lists every message
waiting in the outbox (a post whose base stayed locked; the next post to that base, or the
next start of pexhost, delivers them). Texts are code page 437 in the base and shown as
UTF-8. `pexhost msgs post AREA` writes a message as the sysop.

A message whose header or text is damaged is left out of the list and named on standard
error; the others are listed. Exit status: 0 when the area could be listed (even with some
messages left out), 1 when its base cannot be opened or not one of its messages could be
read, or when message N cannot be read; 2 for a wrong command line.
)";

// The date as stored: local wall-clock seconds, decoded with gmtime to get them back.
std::string stored_date(uint32_t seconds) {
    const std::time_t value = seconds;
    std::tm fields{};
    gmtime_r(&value, &fields);
    char text[32];
    // The text takes 19 characters and its terminator: 32 bits of seconds end in 2106, so the year
    // keeps four digits.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// The messages waiting in the outbox, for one base or (base empty) all; false when the
// outbox cannot be read.
bool show_waiting(const std::string &system_directory, const std::string &base, bool with_area) {
    std::vector<WaitingMessage> waiting;
    std::vector<std::string> problems;
    // Failure here means the outbox as a whole could not be listed. Single entries with something
    // wrong come back in problems, are named on standard error and leave the result true.
    if (Status listed = Outbox(outbox_folder(system_directory)).list(waiting, problems, base); !listed) {
        std::cerr << "pexhost msgs: " << listed.message() << "\n";
        return false;
    }
    for (const auto &problem : problems)
        std::cerr << "pexhost msgs: " << problem << "\n";
    // Under an area's list an empty outbox is passed over in silence. For --waiting it is the
    // whole answer, so "0 messages wait in the outbox" is printed.
    if (waiting.empty() && !with_area)
        return true;
    std::cout << waiting.size() << (waiting.size() == 1 ? " message waits" : " messages wait") << " in the outbox"
              << (with_area ? "" : " for this area") << "\n";
    for (const auto &message : waiting) {
        std::tm fields{};
        // This time is a real moment and is turned into local time here, unlike the dates
        // stored_date prints, which are local already.
        localtime_r(&message.message.when, &fields);
        char since[32];
        std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &fields);
        std::cout << "  " << since << "  ";
        // The area and base are named only when the list mixes the messages of several areas.
        if (with_area)
            std::cout << "area " << message.area << " (" << message.base << ")  ";
        std::cout << cp437_to_utf8(message.message.from) << " -> " << cp437_to_utf8(message.message.to) << ": "
                  << cp437_to_utf8(message.message.subject) << (message.message.is_private ? "  [private]" : "")
                  << "  OUTBOX/" << message.name << "\n";
    }
    return true;
}

// On failure value keeps what it held, so callers set it beforehand. Negative numbers are refused,
// as the range starts at 0.
bool parse_number(const std::string &text, long maximum, long &value) {
    const std::optional<long> number = parse_whole_number(text, 0L, maximum);
    if (number)
        value = *number;
    return number.has_value();
}

// Takes one of three ways: every waiting message, one message whole, or an area's list followed by
// its waiting messages. The command line is checked before the configuration is loaded, so a wrong
// one is reported as such even where pexhost.ini cannot be read.
int messages(const ParsedCommand &parsed) {
    if (parsed.has("waiting")) {
        if (!parsed.words.empty())
            return parsed.usage_error("--waiting takes no AREA");
        std::string system_directory;
        HostConfig config;
        if (!load_config(parsed.value("sysdir"), "msgs", system_directory, config))
            return 1;
        // The empty base asks for the messages of every area, and true has each line name its own.
        return show_waiting(system_directory, {}, true) ? 0 : 1;
    }
    long area_number = 0;
    long message_number = 0;
    const auto &words = parsed.words;
    if (words.empty())
        return parsed.usage_error("give AREA [N], or --waiting");
    // The upper limits are what the casts below can hold: the area number fits an int and the
    // message number 32 unsigned bits, so neither is cut short. N is parsed only when it was
    // given.
    if (!parse_number(words[0], 32767, area_number) ||
        (words.size() == 2 && !parse_number(words[1], 0xFFFFFFFFL, message_number)))
        return parsed.usage_error("AREA and N are whole numbers");
    std::string system_directory;
    HostConfig config;
    if (!load_config(parsed.value("sysdir"), "msgs", system_directory, config))
        return 1;
    const MessageArea *area = config.find_area(static_cast<int>(area_number));
    if (area == nullptr) {
        std::cerr << "pexhost msgs: area " << area_number << " is not configured in pexhost.ini\n";
        return 1;
    }
    const BaseReader base(system_file(system_directory, area->base_path));
    if (words.size() == 2) {
        StoredMessage message;
        if (Status read = base.read(static_cast<uint32_t>(message_number), message); !read) {
            std::cerr << "pexhost msgs: " << read.message() << "\n";
            return 1;
        }
        // The text is changed in a copy before it is converted. JAM ends its lines with CR, which
        // on a terminal would return to the start of the line and let each line overwrite the one
        // before.
        std::string text = message.text;
        for (auto &c : text)
            if (c == '\r')
                c = '\n';
        // A reply_to of 0 means the message answers none, and the Answers line is left out. The
        // flags are tested bit by bit: an attribute of 0x5 prints "private local".
        std::cout << "Message " << message.number << " in area " << area->number << " (" << area->name << ")\n"
                  << "From:    " << cp437_to_utf8(message.from) << "\n"
                  << "To:      " << cp437_to_utf8(message.to) << "\n"
                  << "Subject: " << cp437_to_utf8(message.subject) << "\n"
                  << "Date:    " << stored_date(message.date_written) << "\n"
                  << (message.reply_to != 0 ? "Answers: message " + std::to_string(message.reply_to) + "\n" : "")
                  << "Flags:   " << ((message.attribute & 0x4u) ? "private " : "")
                  << ((message.attribute & 0x1u) ? "local" : "") << "\n\n"
                  << cp437_to_utf8(text);
        // Ends the last line if the text did not, so that the shell's prompt starts on a new one.
        // The empty test guards back(), which must not be called on an empty string.
        if (!text.empty() && text.back() != '\n')
            std::cout << "\n";
        return 0;
    }
    std::vector<StoredMessage> messages;
    std::vector<std::string> problems;
    // Only a failure of the base as a whole ends the command here. A damaged message goes into
    // problems and the rest are still listed.
    if (Status read = base.read_each(messages, problems); !read) {
        std::cerr << "pexhost msgs: " << read.message() << "\n";
        return 1;
    }
    for (const auto &problem : problems)
        std::cerr << "pexhost msgs: left out: " << problem << "\n";
    std::cout << "Area " << area->number << " (" << area->name << "): " << messages.size()
              << (messages.size() == 1 ? " message\n" : " messages\n");
    for (const auto &message : messages) {
        if (message.deleted)
            continue;
        std::cout << std::setw(5) << message.number << "  " << stored_date(message.date_written) << "  "
                  << cp437_to_utf8(message.from) << " -> " << cp437_to_utf8(message.to) << ": "
                  << cp437_to_utf8(message.subject) << ((message.attribute & 0x4u) ? "  [private]" : "") << "\n";
    }
    // Asked for before the exit status is settled, so that the waiting messages are shown even
    // when not one message of the base could be read. Its result is kept for the last line.
    const bool waiting_shown = show_waiting(system_directory, area->base_path, false);
    // An area that is simply empty has no problems and counts as a success. Deleted messages are
    // in messages too, so a base holding just those and some damaged ones does not end up here.
    if (!problems.empty() && messages.empty()) {
        std::cerr << "pexhost msgs: not one message of area " << area->number << " could be read\n";
        return 1;
    }
    return waiting_shown ? 0 : 1;
}

} // namespace

// The last two numbers are the fewest and most words: none, since --waiting stands alone, and two
// for AREA and N. The code above tests for exactly two words and would ignore a third.
CommandSpec messages_command() {
    return {"msgs",
            "AREA [N]",
            "list an area's messages, or show one",
            messages_description,
            {{"waiting", 0, nullptr, "list every message waiting in the outbox"}},
            messages,
            {message_post_command()},
            0,
            2};
}

} // namespace pexhost
