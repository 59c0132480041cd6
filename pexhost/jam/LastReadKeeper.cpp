// Keeping a caller's reading: the .jlr read whole and planned over as bytes (plan_last_read
// in JamFormat), the read mark checked against the header the index gives before anything is
// written, then the record and the header's fields written in place, under the JAM lock.
#include "pexhost/jam/LastReadKeeper.h"

#include "pexhost/jam/BaseFile.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/LastReadFiles.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include <fcntl.h>

namespace pexhost {

using namespace jam;

// Moves one reader's last-read record and, on request, marks a message header read, with one
// routine serving both the real run and the dry run. The two public methods differ only in the
// write flag passed to reading, which picks the open mode, the locking and whether execution goes
// past the planning stage. Checks come first, then the plan, then the writes, and change is filled
// along the way so that a plan and a recording report the same fields. The object holds just the
// base path and the lock timeout; files are opened afresh on each call.
LastReadKeeper::LastReadKeeper(std::string base_path) : base_path_(std::move(base_path)) {}

Status LastReadKeeper::record_reading(const ReadingMark &mark, ReadingChange &change) const {
    return reading(mark, change, true);
}

Status LastReadKeeper::plan_reading(const ReadingMark &mark, ReadingChange &change) const {
    return reading(mark, change, false);
}

// The last-read file is read whole: 16 bytes a user, so even a large system's is small.
// Under the lock nobody else changes it; without (a plan) what it says may move on.
Status LastReadKeeper::reading(const ReadingMark &mark, ReadingChange &change, bool write) const {
    // Clears what an earlier call left in a reused change. A call that fails later can still leave
    // it partly filled.
    change = ReadingChange{};
    BaseFile headers;
    Status status = headers.open_existing(base_path_ + ".jhr", write ? O_RDWR : O_RDONLY);
    if (!status)
        return status;
    if (write) {
        bool locked_out = false;
        LockHolder holder;
        if (status = lock_base(headers, lock_timeout_, locked_out, holder); !status)
            return status;
    }
    std::string bytes;
    BaseHeader base{};
    // Read after the lock is taken, because mod_counter from this copy is written back plus one at
    // the end; a copy read before the lock could undo another writer's count.
    if (status = headers.read_at(0, base_header_size, bytes); status)
        status = decode_base_header(bytes, base);
    if (!status)
        return Status::failure(headers.path() + ": " + status.message());

    // The read mark: only a live message's header, found through the index, checked to be
    // the header of that number before anything is written into it.
    MessageHeader header;
    uint64_t header_offset = 0;
    if (mark.mark_read) {
        BaseFile index;
        uint64_t index_size = 0;
        if (status = index.open_existing(base_path_ + ".jdx", O_RDONLY); status)
            status = index.size(index_size);
        if (!status)
            return status;
        // Wraps to a huge value when the number lies below the base's first one, so the next test
        // rejects that case before position is used. With a first number of 1, message 5 has
        // position 4 and needs five whole index records.
        const uint64_t position = uint64_t{mark.number} - base.base_message_number;
        if (mark.number < base.base_message_number || (position + 1) * index_record_size > index_size)
            return Status::failure(base_path_ + ": no message " + std::to_string(mark.number));
        if (status = index.read_at(position * index_record_size, index_record_size, bytes); !status)
            return status;
        const IndexRecord record = decode_index_record(bytes);
        header_offset = record.header_offset;
        // An offset below base_header_size would point into the base header itself, which the
        // later write would then damage.
        if (record.blank() || header_offset < base_header_size)
            return Status::failure(headers.path() + ": message " + std::to_string(mark.number) +
                                   " has no header to mark read");
        if (status = headers.read_at(header_offset, message_header_size, bytes); status)
            status = decode_message_header(bytes, header);
        if (!status)
            return Status::failure(headers.path() + ": message " + std::to_string(mark.number) + ": " + status.message());
        if (header.message_number != mark.number)
            return Status::failure(headers.path() + ": the header the index gives for message " +
                                   std::to_string(mark.number) + " is that of message " +
                                   std::to_string(header.message_number) + "; not marking it read");
        // A message already read or deleted is no failure: its header stays as it is, and the
        // last-read record still moves.
        change.header_marked = (header.attribute & (attribute_read | attribute_deleted)) == 0;
        change.date_received = jam_local_time(mark.when != 0 ? mark.when : std::time(nullptr));
    }

    // Reached only once the read mark has passed its checks, so a bad message number neither
    // creates the .jlr nor moves a record.
    const std::string last_read_path = base_path_ + ".jlr";
    BaseFile last_read;
    status = last_read.open_existing(last_read_path, write ? O_RDWR : O_RDONLY);
    std::string records;
    // errno must still be the one the failed open left, so no other call may come between.
    if (!status && errno == ENOENT) {
        change.last_read_created = true;
        change.problems.push_back(last_read_path + " was missing" +
                                  std::string(write ? "; made it anew" : "; it would be made anew"));
        if (write && !(status = last_read.open_creating(last_read_path)))
            return status;
        if (write)
            note_last_read_present(base_path_);
        else
            note_last_read_missing(base_path_);
        // A missing file counts as an empty one: records stays empty and planning goes on instead
        // of returning the open's failure.
        status = Status::success();
    } else if (status) {
        note_last_read_present(base_path_);
        uint64_t size = 0;
        if (status = last_read.size(size); status)
            status = last_read.read_at(0, static_cast<std::size_t>(size), records);
    }
    if (!status)
        return status;
    const LastReadPlan plan = plan_last_read(records, mark.user_crc, mark.user_id, mark.number);
    if (!plan.problem.empty())
        change.problems.push_back(last_read_path + " " + plan.problem);
    // NotKept does not end the call; the header can still be marked, and the caller learns of it
    // from record_kept and problems.
    change.record_kept = plan.kind != LastReadPlan::Kind::NotKept;
    change.record_found = plan.kind == LastReadPlan::Kind::Updated;
    change.record_reused = plan.kind == LastReadPlan::Kind::Reused;
    change.record_offset = plan.offset;
    // The numbers in a freed record are not this reader's, so they are reported as 0.
    change.last_read_before = plan.before.freed() ? 0 : plan.before.last_read;
    change.high_read_before = plan.before.freed() ? 0 : plan.before.high_read;
    change.last_read_after = plan.after.last_read;
    change.high_read_after = plan.after.high_read;
    if (!write)
        return Status::success();

    if (change.record_kept)
        if (status = last_read.write_at(plan.offset, encode_last_read_record(plan.after)); !status)
            return status;
    if (change.header_marked) {
        header.attribute |= attribute_read;
        header.date_received = change.date_received;
        // The four fields are written as one run of 16 bytes; the middle two go back with the
        // values just read.
        std::string fields; // DateReceived, DateProcessed, MessageNumber, Attribute
        put_u32(fields, header.date_received);
        put_u32(fields, header.date_processed);
        put_u32(fields, header.message_number);
        put_u32(fields, header.attribute);
        if (status = headers.write_at(header_offset + date_received_offset, fields); !status)
            return status;
        std::string counter;
        // Only a header change raises the counter, not a moved last-read record. Just these four
        // bytes are written, leaving the active message count behind them untouched.
        put_u32(counter, base.mod_counter + 1);
        if (status = headers.write_at(mod_counter_offset, counter); !status)
            return status;
    }
    return Status::success();
}

} // namespace pexhost
