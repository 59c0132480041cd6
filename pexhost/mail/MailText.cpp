// The message's lines for the screen. Everything here works on bytes already in memory and
// bounds every line, so a hostile or damaged text costs at most its own length in lines.
#include "pexhost/mail/MailText.h"

#include <algorithm>
#include <ctime>

namespace pexhost {

namespace {

constexpr std::size_t narrowest = 20;
constexpr std::size_t tab_stop = 8;

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Appends one logical line, wrapped to at most limit bytes a line.
void wrap_into(std::string_view line, std::size_t limit, std::vector<std::string> &lines) {
    while (line.size() > limit) {
        std::size_t cut = line.rfind(' ', limit);
        std::size_t next = cut + 1;
        if (cut == std::string_view::npos || cut == 0) {
            cut = limit;
            next = limit;
        }
        lines.emplace_back(line.substr(0, cut));
        line.remove_prefix(next);
    }
    lines.emplace_back(line);
}

} // namespace

std::string shown_text(std::string_view bytes, std::size_t limit) {
    std::string shown;
    for (const char c : bytes.substr(0, std::min(bytes.size(), limit)))
        shown.push_back(is_control(static_cast<unsigned char>(c)) ? '.' : c);
    return shown;
}

std::string shown_date(uint32_t jam_date) {
    if (jam_date == 0)
        return "not set";
    // The stored seconds are the local clock read as UTC: gmtime gives its fields back.
    const std::time_t moment = static_cast<std::time_t>(jam_date);
    std::tm fields{};
    if (gmtime_r(&moment, &fields) == nullptr)
        return "not set";
    char text[32];
    std::strftime(text, sizeof text, "%d %b %Y %H:%M", &fields);
    return text;
}

std::vector<std::string> head_lines(const MessageHead &head, std::size_t width) {
    const std::size_t limit = std::max(width, narrowest) - 1;
    const auto line = [&](std::string text) { return text.substr(0, std::min(text.size(), limit)); };
    return {
        line("Message " + std::to_string(head.number) + (head.is_private ? " (private)" : "") + "   Area " +
             std::to_string(head.area_number) + ": " + shown_text(head.area_name, limit)),
        line("From:    " + shown_text(head.from, limit)),
        line("To:      " + shown_text(head.to, limit)),
        line("Subject: " + shown_text(head.subject, limit)),
        line("Date:    " + shown_date(head.date_written)),
    };
}

std::vector<std::string> text_lines(std::string_view text, std::size_t width) {
    const std::size_t limit = std::max(width, narrowest) - 1;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(at, end - at);
        at = end;
        if (at < text.size()) {
            // CR LF is one line end; LF CR, two.
            at += (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
        }
        if ((!raw.empty() && raw.front() == '\x01') || raw.substr(0, 8) == "SEEN-BY:")
            continue;
        std::string line;
        for (const char c : raw) {
            if (c == '\t')
                line.append(tab_stop - line.size() % tab_stop, ' ');
            else
                line.push_back(is_control(static_cast<unsigned char>(c)) ? '.' : c);
        }
        wrap_into(line, limit, lines);
    }
    // Blank lines at the end are the writer's padding, not text.
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
        lines.pop_back();
    return lines;
}

} // namespace pexhost
