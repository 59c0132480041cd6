// The thread fields of a JAM base's messages read straight from the format's offsets, with
// nothing of pexhost's reader: the tests' own look at ReplyTo, Reply1st, ReplyNext, the
// MSGID and REPLYID subfields and their CRCs, as any JAM tool would find them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct ThreadFields {
    bool present = false; // the index leads to a header numbered so
    uint32_t attribute = 0;
    uint32_t msgid_crc = 0, reply_crc = 0;
    uint32_t reply_to = 0, reply_first = 0, reply_next = 0;
    std::string msgid, replyid; // empty when the subfield is absent
    bool has_msgid = false, has_replyid = false;
};

// Message number of the base at path (without extension).
ThreadFields thread_fields(const std::string &base, uint32_t number);

// The replies to number in chain order: its Reply1st, then each one's ReplyNext. A number
// without a header, or limit steps (a loop), ends the walk, and the list then ends with 0.
std::vector<uint32_t> replies_to(const std::string &base, uint32_t number, std::size_t limit = 10000);

} // namespace test_support
