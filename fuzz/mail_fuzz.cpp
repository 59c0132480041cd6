// Fuzzes what turns a stored message into the caller's screen: the input is a message
// header record (fixed part and subfields), a text and a last-read file, split at "|||",
// and the first byte picks the terminal's width. Decoding must fail cleanly or succeed, and
// every line shown must fit the width and hold no byte that acts on a terminal; the place
// found for a reader's .jlr record must lie inside the file or right at its end.
#include "pexhost/jam/JamFormat.h"
#include "pexhost/mail/MailText.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check_lines(const std::vector<std::string> &lines, std::size_t width) {
    const std::size_t limit = (width < 20 ? 20 : width) - 1;
    for (const std::string &line : lines) {
        if (line.size() > limit)
            std::abort();
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                std::abort();
    }
}

std::string_view part(std::string_view input, std::size_t index) {
    for (; index > 0; --index) {
        const std::size_t split = input.find("|||");
        if (split == std::string_view::npos)
            return {};
        input.remove_prefix(split + 3);
    }
    return input.substr(0, input.find("|||"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::size_t width = data[0];
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string_view record = part(input, 0), text = part(input, 1), last_read = part(input, 2);

    pexhost::jam::MessageHeader header;
    pexhost::MessageHead head;
    if (pexhost::jam::decode_message_header(record, header)) {
        const std::string_view rest = record.substr(pexhost::jam::message_header_size);
        std::vector<pexhost::jam::Subfield> subfields;
        if (pexhost::jam::decode_subfields(rest.substr(0, std::min<std::size_t>(rest.size(), header.subfield_length)),
                                           subfields))
            for (const auto &subfield : subfields) {
                if (subfield.id == pexhost::jam::subfield_sender_name)
                    head.from = subfield.data;
                else if (subfield.id == pexhost::jam::subfield_receiver_name)
                    head.to = subfield.data;
                else if (subfield.id == pexhost::jam::subfield_subject)
                    head.subject = subfield.data;
            }
        head.number = header.message_number;
        head.date_written = header.date_written;
        head.is_private = (header.attribute & pexhost::jam::attribute_private) != 0;
    }
    check_lines(pexhost::head_lines(head, width), width);
    check_lines(pexhost::text_lines(text, width), width);

    const pexhost::jam::LastReadPlan plan = pexhost::jam::plan_last_read(last_read, 0x5706A1FFu, 7, 3);
    if (plan.kind != pexhost::jam::LastReadPlan::Kind::NotKept &&
        plan.offset + pexhost::jam::last_read_record_size > last_read.size() + pexhost::jam::last_read_record_size)
        std::abort();
    if (plan.kind == pexhost::jam::LastReadPlan::Kind::Added && last_read.size() % pexhost::jam::last_read_record_size)
        std::abort();
    return 0;
}
