// The reader's screens and keys. The pager counts the lines it has put on the screen since
// the last page began and asks "more" when the next one would push the first off the top.
#include "pexhost/mail/MessageReader.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/mail/MailText.h"

#include <algorithm>
#include <string_view>

namespace pexhost {

namespace {

constexpr uint8_t head_color = 0x0F;
constexpr uint8_t label_color = 0x0B;
constexpr uint8_t text_color = 0x07;
constexpr uint8_t prompt_color = 0x0E;
constexpr uint8_t apology_color = 0x0C;

constexpr std::size_t default_width = 80, default_height = 24, lowest_height = 4;
// Six digits keep the typed number at 999999 or less, so stoul in choose cannot go out of range.
constexpr std::size_t choice_digits = 6;

MessageHead head_of(const MailItem &item) {
    MessageHead head;
    head.area_number = item.area_number;
    head.area_name = item.area_name;
    head.number = item.message.number;
    head.from = item.message.from;
    head.to = item.message.to;
    head.subject = item.message.subject;
    head.date_written = item.message.date_written;
    head.is_private = (item.message.attribute & jam::attribute_private) != 0;
    return head;
}

} // namespace

// screen and keeper are held by reference and must outlive the reader.
MessageReader::MessageReader(CallerTerminal &screen, KeySource next_key, ReadingKeeper &keeper, ReaderSetup setup)
    : screen_(screen), next_key_(std::move(next_key)), keeper_(keeper), setup_(std::move(setup)) {
    if (setup_.width == 0)
        setup_.width = default_width;
    if (setup_.height == 0)
        setup_.height = default_height;
    // The zero case is settled first, so 0 gives 24 rows and not 4. A height of 1 would make
    // show_line ask "more" before each line, even on an empty page; 4 rows leave three lines and
    // the prompt.
    setup_.height = std::max(setup_.height, lowest_height);
}

// Once the source has ended it is not asked again, and line_gone_ stays set. The other methods
// look at that flag to tell a lost line from a caller who pressed Q. Dropping LF and NUL makes CR
// LF or CR NUL a single Enter, so its second byte cannot answer the next prompt.
std::optional<char> MessageReader::key() {
    if (line_gone_)
        return std::nullopt;
    while (true) {
        const std::optional<char> typed = next_key_();
        if (!typed) {
            line_gone_ = true;
            return std::nullopt;
        }
        // A telnet line end arrives as CR; a bare LF of a local script is the same key's tail.
        if (*typed != '\n' && *typed != '\0')
            return typed;
    }
}

void MessageReader::new_page() {
    screen_.print("\f");
    lines_on_page_ = 0;
}

bool MessageReader::show_line(const std::string &line, uint8_t attribute) {
    // The test comes before the line is printed. With 24 rows, 23 lines fit; the 24th call finds
    // 23 + 1 >= 24 and puts the prompt on the last row.
    if (lines_on_page_ + 1 >= setup_.height) {
        screen_.color(prompt_color);
        const std::string prompt = "-- More: any key goes on, Q stops --";
        screen_.print(prompt);
        const std::optional<char> pressed = key();
        // The prompt has no line end, so blanks of its length wipe it and the next text starts in
        // the first column. This is done for Q as well, as the caller's next prompt goes on the
        // same row.
        screen_.print("\r" + std::string(prompt.size(), ' ') + "\r");
        if (!pressed || ascii_upper(*pressed) == 'Q')
            return false;
        lines_on_page_ = 0;
    }
    screen_.color(attribute);
    screen_.print(line + "\n");
    ++lines_on_page_;
    return true;
}

// Q or a lost line at a full page ends all the apologies, those for lost places too. Nothing is
// returned, so callers check line_gone_ afterwards.
void MessageReader::apologise(const MailScan &scan) {
    for (const int area : scan.damaged_areas)
        if (!show_line("", text_color) || !show_line("Sorry: some of the mail in area " + std::to_string(area) +
                                                         " cannot be read now. The sysop has been told.",
                                                     apology_color))
            return;
    for (const int area : scan.places_lost)
        if (!show_line("", text_color) || !show_line("Sorry: your place in area " + std::to_string(area) +
                                                         " was lost, so all your mail there shows as new.",
                                                     apology_color))
            return;
}

// Which key was pressed does not matter, and a lost line shows only in line_gone_.
void MessageReader::pause() {
    screen_.color(prompt_color);
    screen_.print("Press a key to go back to the menu.");
    (void)key();
    screen_.print("\n");
}

bool MessageReader::read_new(const MailScan &scan) {
    // The pointers lead into scan.items, so the scan must stay unchanged while the reader runs. L
    // shows just this selection, numbered from 1, and a message read meanwhile keeps its star.
    std::vector<const MailItem *> items;
    for (const MailItem &item : scan.items)
        if (item.is_new)
            items.push_back(&item);
    new_page();
    if (items.empty() || !scan.damaged_areas.empty() || !scan.places_lost.empty()) {
        apologise(scan);
        if (items.empty()) {
            show_line("", text_color);
            show_line("You have no new messages.", head_color);
        }
        // The pause is needed because read_from begins with a new page, which would take the
        // apologies off the screen before they were read.
        if (!line_gone_)
            pause();
        if (items.empty() || line_gone_)
            return !line_gone_;
    }
    return read_from(items, 0) == Outcome::Quit;
}

bool MessageReader::list_all(const MailScan &scan) {
    std::vector<const MailItem *> items;
    for (const MailItem &item : scan.items)
        items.push_back(&item);
    new_page();
    // No pause is needed here: the list follows on the same page, and its lines are counted on
    // from the apologies.
    apologise(scan);
    if (line_gone_)
        return false;
    if (items.empty()) {
        show_line("", text_color);
        show_line("There are no messages to you.", head_color);
        pause();
        return !line_gone_;
    }
    const std::optional<std::size_t> chosen = choose(items);
    // Choosing nothing is a normal way back to the menu and returns true; only a lost line returns
    // false.
    if (!chosen)
        return !line_gone_;
    return read_from(items, *chosen) == Outcome::Quit;
}

std::optional<std::size_t> MessageReader::choose(const std::vector<const MailItem *> &items) {
    const std::size_t limit = setup_.width - 1;
    // Q in the middle of the list ends only the listing. The question still follows, and it takes
    // any number up to items.size(), also one that was not shown yet.
    if (show_line("Your messages (* new)", head_color)) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const MailItem &item = *items[i];
            std::string line = std::to_string(i + 1) + (item.is_new ? " * " : "   ") + "area " +
                               std::to_string(item.area_number) + " #" + std::to_string(item.message.number) + "  " +
                               shown_text(item.message.from, limit) + ": " + shown_text(item.message.subject, limit);
            // The whole line is cut to width - 1, since number, area and both fields together can
            // be longer than each field's own limit. It then takes one row, as show_line's count
            // assumes.
            if (!show_line(line.substr(0, std::min(line.size(), limit)), text_color))
                break;
        }
    }
    if (line_gone_)
        return std::nullopt;
    screen_.color(prompt_color);
    screen_.print("Message to read (1-" + std::to_string(items.size()) + "), or Enter for none: ");
    std::string digits;
    while (true) {
        const std::optional<char> typed = key();
        if (!typed)
            return std::nullopt;
        if (*typed == '\r')
            break;
        // Backspace and DEL remove a digit only where there is one, so the prompt itself cannot be
        // rubbed out. Other keys, and digits after the sixth, are ignored without an echo.
        if ((*typed == '\b' || *typed == '\x7F') && !digits.empty()) {
            digits.pop_back();
            screen_.print("\b \b");
        } else if (*typed >= '0' && *typed <= '9' && digits.size() < choice_digits) {
            digits.push_back(*typed);
            screen_.print(std::string(1, *typed));
        }
    }
    screen_.print("\n");
    lines_on_page_ = 0;
    if (digits.empty())
        return std::nullopt;
    const std::size_t place = std::stoul(digits);
    // The list counts from 1, so 3 gives index 2. Zero and numbers past the end count as no
    // choice.
    if (place == 0 || place > items.size())
        return std::nullopt;
    return place - 1;
}

// items must not be empty and at must lie within it. show separates drawing a message from asking
// for a key: while it is false, a round only repeats the prompt and keeps no reading.
MessageReader::Outcome MessageReader::read_from(const std::vector<const MailItem *> &items, std::size_t at) {
    bool show = true;
    while (true) {
        if (show) {
            const MailItem &item = *items[at];
            // The reading is kept before the first line is drawn, so a message stopped with Q or
            // cut off by a lost line already counts as read. Coming back to it by A, P or L keeps
            // it again.
            const bool kept = keeper_.keep(item, setup_.user);
            new_page();
            const std::vector<std::string> head = head_lines(head_of(item), setup_.width);
            bool going = true;
            for (std::size_t i = 0; i < head.size() && going; ++i)
                going = show_line(head[i], i == 0 ? head_color : label_color);
            // going carries a stop in the head through to the text, so that one Q skips the rest
            // of the message.
            going = going && show_line("", text_color);
            for (const std::string &line : text_lines(item.message.text, setup_.width)) {
                if (!going)
                    break;
                going = show_line(line, text_color);
            }
            if (!kept && !line_gone_)
                show_line("(Sorry: your place in this area could not be kept.)", apology_color);
            show = false;
        }
        if (line_gone_)
            return Outcome::LineGone;
        screen_.color(prompt_color);
        screen_.print("[" + std::to_string(at + 1) + "/" + std::to_string(items.size()) +
                      "] [N]ext [A]gain [P]revious [L]ist " + (reply_ ? "[R]eply " : "") + "[Q]uit: ");
        const std::optional<char> typed = key();
        if (!typed)
            return Outcome::LineGone;
        const char choice = *typed == '\r' ? 'N' : ascii_upper(*typed);
        const std::string_view keys = reply_ ? "NAPLQR" : "NAPLQ";
        // R is accepted only when a reply function was set, as calling an empty one would throw.
        // For an unknown key the cursor returns to the line's start and the prompt is written over
        // itself.
        if (keys.find(choice) == std::string_view::npos) {
            screen_.print("\r");
            continue;
        }
        screen_.print(std::string(1, choice) + "\n");
        // The answered prompt has used up a row, which must count towards the page for a notice
        // that follows it.
        ++lines_on_page_;
        switch (choice) {
        case 'N':
            if (at + 1 == items.size())
                return Outcome::Quit; // past the last one: back to the menu
            ++at;
            show = true;
            break;
        case 'P':
            if (at == 0) {
                show_line("This is the first message.", text_color);
                break;
            }
            --at;
            show = true;
            break;
        case 'A': show = true; break;
        case 'L': {
            new_page();
            const std::optional<std::size_t> chosen = choose(items);
            if (line_gone_)
                return Outcome::LineGone;
            // Without a choice at stays as it was, and the message left for the list is shown
            // again.
            if (chosen)
                at = *chosen;
            show = true;
            break;
        }
        case 'R':
            if (!reply_(*items[at])) {
                // The keys ran out inside the reply, where key() did not see it. Setting the flag
                // here keeps later calls from asking the source again.
                line_gone_ = true;
                return Outcome::LineGone;
            }
            // After a reply the count starts anew and show stays false, so only the prompt appears
            // and the message is not drawn again.
            lines_on_page_ = 0;
            break;
        case 'Q': return Outcome::Quit;
        }
    }
}

} // namespace pexhost
