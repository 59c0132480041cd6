// What a JAM base's callers hand over and get back: a message to post, a message as the base
// holds it, and the counters of the base header. Plain data shared by the reader, the append
// and the record format, so that none of them needs another's header for its types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace pexhost {

// The longest subject a person may write, caller or sysop: FidoNet's 72-byte subject field
// less its NUL, so that the subject survives a toss onto the network whole.
inline constexpr std::size_t written_subject_limit = 71;

// A message as the module hands it over.
struct NewMessage {
    std::string from, to, subject;  // CP437 bytes; SENDERNAME, RECEIVERNAME, SUBJECT
    std::vector<std::string> lines; // as the module gave them (see jam_text_from_lines)
    bool is_private = false;
    std::time_t when = 0;  // 0: now
    uint32_t reply_to = 0; // the number of the message this one replies to in its base; 0: none
    // Whether it gets a MSGID kludge (see message_id_of in BaseAppender.h): what a caller or
    // the sysop writes does; the module's own posts stay as they always were.
    bool with_message_id = false;
};

// A message as the base holds it.
struct StoredMessage {
    uint32_t number = 0;
    std::string from, to, subject;
    std::string text; // as stored, CR line ends
    uint32_t attribute = 0, date_written = 0, date_received = 0;
    bool deleted = false;
    uint32_t reply_to = 0; // ReplyTo: the message it answers, 0 for none
};

// The counters of the 1024-byte base header. Dates are local-time seconds (see
// jam_local_time in JamFormat.h).
struct BaseHeader {
    uint32_t date_created, mod_counter, active_messages, password_crc, base_message_number;
};

// The JAM text of a message: each line with one trailing line end removed (LF, or the CR LF
// of a file saved on DOS), any other line end made CR, then ended by CR. {"Line one\n", "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE"} gives
// "Line one\r\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE\r"; an empty line gives "\r".
std::string jam_text_from_lines(const std::vector<std::string> &lines);

} // namespace pexhost
