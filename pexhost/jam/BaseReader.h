// Reading a JAM base: its header, and its messages through the index, each header with its
// subfields and its text. A reader takes no lock: a post in progress is not in the index
// until its message is whole, so what the index holds can always be read.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/jam/Messages.h"

#include <functional>
#include <string>
#include <vector>

namespace pexhost {

class BaseReader {
public:
    explicit BaseReader(std::string base_path); // path without extension

    // Reads message `number`. A deleted message (MSG_DELETED, or an index record JAM
    // tools blank on delete) is returned with deleted set; a blanked one carries only its
    // number. Damaged files give a failure naming the file and the message.
    Status read(uint32_t number, StoredMessage &message) const;
    // Every message in number order, deleted ones included (flagged).
    Status read_all(std::vector<StoredMessage> &messages) const;
    Status read_header(BaseHeader &header) const;
    // Every message that can be read, in number order, deleted ones included (flagged); a
    // message whose header or text is damaged is left out and named in problems. Fails only
    // when the base itself cannot be opened (a file missing, no base header). wanted, when
    // given, sees each message once its header is read (its text still empty): the messages
    // it declines are left out, their texts neither read nor checked.
    Status read_each(std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                     const std::function<bool(const StoredMessage &)> &wanted = {}) const;

    const std::string &path() const { return base_path_; }

private:
    std::string base_path_;
};

} // namespace pexhost
