// The connection a node's caller is on, as the node process drives it: a descriptor to wait
// on, reads and writes of the telnet stream, and the close. The telnet node's socket and the
// SSH caller's channel are both one; every way one fails is a Status whose message is the
// reason the carrier was lost.
#pragma once

#include "pexhost/common/Status.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pexhost {

class CallerLink {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~CallerLink() = default;

    virtual int descriptor() const = 0;
    virtual bool open() const = 0;
    // The whole telnet stream for the caller, or a failure (the link is then closed).
    virtual Status write(std::string_view bytes) = 0;
    // What one read gives (nothing when there was nothing), or the reason it ended.
    virtual Status read(std::string &bytes) = 0;
    virtual void close() = 0;
    // Bytes (or an end) that read() would give at once although the descriptor shows none.
    virtual bool has_pending() const { return false; }
    // When the link has something of its own to do (a keepalive), and doing it; a failure
    // is the reason the carrier was lost.
    virtual std::optional<Clock::time_point> wake_at() const { return std::nullopt; }
    virtual Status tick(Clock::time_point) { return Status::success(); }
};

} // namespace pexhost
