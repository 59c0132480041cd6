// The post record, BASE.pxpost: pexhost's own file beside a JAM base that tells the next
// post what the last one did. Its layout is pure functions over buffers, like the JAM records
// in JamFormat; the append writes and reads it under the JAM lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexhost::jam {

// JAM tools ignore the file. Before a post touches the base it records, under the JAM lock,
// where the post's message will go (its index position and header offset), a copy of the
// header it will write, and the counters it found; once the counters are written it is
// cleared. The next post, under the same lock, thus knows exactly what the last one did:
//   - cleared: no post of pexhost was cut off, and the counters are what the last writer
//     (pexhost or another JAM tool, which may have deleted messages) left: trusted as they
//     are, with no look at the index, however the base was changed since;
//   - in progress: the recorded index position holds the recorded header or it does not,
//     so the post was cut off after storing its message or before it; one index record and
//     one header are read to tell, and the counters are repaired exactly;
//   - missing (a base that pexhost's post record never knew): the counters are trusted when
//     they agree with the index, and otherwise the index is walked once.
// A delivery from the outbox leaves the record in progress until the caller has removed
// the outbox file, and the record names that file: a writer killed after storing the
// message and before the removal leaves the next one enough to remove it instead of
// delivering it twice. A record that cannot be written makes the post fail before it
// writes anything into the base.
struct PostRecord {
    bool known = false; // the file holds a record
    bool in_progress = false;
    uint32_t position = 0, header_offset = 0, mod_counter = 0, active = 0;
    std::string delivery, header;
};
inline constexpr std::string_view post_record_magic{"PXP\1", 4};
inline constexpr std::size_t post_record_head = 32;
inline constexpr std::size_t delivery_limit = 64;
inline constexpr std::size_t post_record_limit = 4096;

// A record that is torn, foreign or too short decodes as not known.
PostRecord decode_post_record(std::string_view bytes);
std::string encode_post_record(const PostRecord &record);
// The cleared record: 8 bytes at the start of the file, one write of part of one page.
std::string cleared_post_record();

} // namespace pexhost::jam
