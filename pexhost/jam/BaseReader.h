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

// Which messages a walk of the base looks at. Numbers below from_number and blank index
// records are passed over unread; with receiver_crcs given, so is every record whose ToCRC
// is none of them, unless the index is found not to be trusted (below).
struct IndexFilter {
    uint32_t from_number = 0;
    std::vector<uint32_t> receiver_crcs; // JAM CRCs of the names wanted; empty: every record
    // A tool that writes wrong ToCRCs (Debian's crashmail does) would hide its messages from
    // the filter: before it walks, the reader compares a few records' ToCRC with their headers'
    // receiver, and on any difference reads every header instead. false: always every header.
    bool trust_index = true;
    // false: the messages come without their texts, which are only checked to lie inside the
    // .jdt (a message whose text does not is damaged, as when it is read).
    bool read_texts = true;
};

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
    // Every message the filter lets through that can be read, in number order, deleted ones
    // included (flagged); a blank index record holds no message and gives none. A message
    // whose header or text is damaged is left out and named in problems. Fails only when the
    // base itself cannot be opened (a file missing, no base header). wanted, when given, sees
    // each message once its header is read (its text still empty): the messages it declines
    // are left out, their texts neither read nor checked. The index is read in large windows,
    // and of each header only the fields a StoredMessage holds are decoded.
    Status read_each(const IndexFilter &filter, std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                     const std::function<bool(const StoredMessage &)> &wanted = {}) const;
    // Every record the base holds (no filter), as above.
    Status read_each(std::vector<StoredMessage> &messages, std::vector<std::string> &problems,
                     const std::function<bool(const StoredMessage &)> &wanted = {}) const {
        return read_each(IndexFilter{}, messages, problems, wanted);
    }
    // Whether every one of the few records the filter's check samples has the ToCRC of its
    // header's receiver (a record whose header cannot be read is not counted against it).
    Status index_agrees(const IndexFilter &filter, bool &agrees) const;

    const std::string &path() const { return base_path_; }

private:
    std::string base_path_;
};

} // namespace pexhost
