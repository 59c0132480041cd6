// The drafts of callers whose line went while they wrote: one file a user, DRAFTS/NUMBER in
// the system directory, readable by the system's owner only, written whole by a new file
// renamed into place and never through a link, so that the next logon can offer it. The
// file's text is a pure function of the draft, read back by its inverse.
#pragma once

#include "pexhost/common/Status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

struct Draft {
    int area = 0;
    std::string to, subject; // CP437
    uint32_t reply_to = 0;   // the number of the message it answers in the area; 0: none
    bool is_private = false;
    std::vector<std::string> lines; // CP437, no line ends

    bool operator==(const Draft &) const = default;
};

// The file's text: a first line naming the format, the head's lines "Key: value", an empty
// line, then the text's lines, each ended by LF.
std::string draft_text(const Draft &draft);
// Reads draft_text's form back; the error names what is wrong ("line 3: ...").
Status parse_draft(std::string_view text, Draft &draft);

// The user's draft in the system directory (ending in '/').
class DraftFile {
public:
    DraftFile(std::string system_directory, uint32_t user_number);

    // Writes the draft anew, in place of any before it.
    Status save(const Draft &draft) const;
    // The draft kept, nullopt when there is none; a file that is no draft (or a link, or
    // not a plain file) is an error and is left where it is.
    Status load(std::optional<Draft> &draft) const;
    // Removes the draft; none there is no error.
    Status remove() const;

    // DRAFTS/NUMBER, as the log names it.
    const std::string &name() const { return name_; }

private:
    std::string system_directory_;
    std::string file_; // NUMBER, the file's name in DRAFTS
    std::string name_;
};

} // namespace pexhost
