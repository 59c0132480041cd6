// The listener's count of the calls it turns away. A flood of connections must not fill the
// disk with one log line each: the first call from an address that is turned away is logged
// as it comes, the others of the same minute are counted and logged as one line with the
// count per reason. Over buffers and a clock it is given: the listener logs what it returns.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexhost {

// Where a call comes from, as the limit of nodes per address and this count see it: the
// IPv4 address (also when mapped into IPv6), or the IPv6 address's /64 ("2001:db8:1:2::/64").
std::string call_origin(const sockaddr_storage &peer);

class TurnedAwayCalls {
public:
    using Clock = std::chrono::steady_clock;

    // window: how long the calls of one address are counted into one line. address_bound:
    // addresses counted one by one; calls from any further address are counted together,
    // so that many addresses cannot grow the table or the log without limit either.
    explicit TurnedAwayCalls(std::chrono::seconds window = std::chrono::seconds(60), std::size_t address_bound = 256);

    // A call from address (peer: the address with its port, for the log) turned away for
    // reason at now. Returns the line to log now, for the first call of an address's minute.
    std::optional<std::string> count(const std::string &address, std::string_view peer, std::string_view reason,
                                     Clock::time_point now);

    // The lines of the windows that ended by now: one per address that had more calls,
    // "calls from ADDRESS turned away in the last minute: N more (REASON: n; ...)". An
    // address whose window passed without a call is forgotten.
    std::vector<std::string> take_due(Clock::time_point now);
    // Every count not yet logged, whatever the time (the listener is stopping).
    std::vector<std::string> take_all();
    // When take_due next has something to do; nullopt when nothing is counted.
    std::optional<Clock::time_point> next_due() const;

private:
    struct Window {
        Clock::time_point start;
        std::vector<std::pair<std::string, long long>> counts; // reason, calls, in first-seen order
    };
    std::string summary(const std::string &address, const Window &window) const;

    std::chrono::seconds window_;
    std::size_t address_bound_;
    std::map<std::string, Window> windows_;
};

// Calls told why they are turned away, kept a moment so that the words reach the caller: an
// SSH client writes its identification and key exchange while the answer is on its way, and
// a socket closed with that unread would answer with a reset, which the client may meet
// before it reads the answer. Each call is held until its caller closes or for `linger` at
// most; no more than `bound` are held, the oldest closed first, so a flood holds no more.
class PartingCalls {
public:
    using Clock = std::chrono::steady_clock;
    explicit PartingCalls(std::chrono::milliseconds linger = std::chrono::milliseconds(2000), std::size_t bound = 64);
    ~PartingCalls();
    PartingCalls(const PartingCalls &) = delete;
    PartingCalls &operator=(const PartingCalls &) = delete;

    // Takes the descriptor (its words already sent): its sending side is shut, and it is held.
    void add(int descriptor, Clock::time_point now);
    // The descriptors to watch for input, in the order poll_done expects their results.
    std::vector<int> watched() const;
    // After a poll of watched(): reads away what came, closes those whose callers closed or
    // whose time is up.
    void poll_done(const std::vector<short> &returned_events, Clock::time_point now);
    // When the next held call's time is up; nullopt when none is held.
    std::optional<Clock::time_point> next_due() const;
    std::size_t size() const { return calls_.size(); }

private:
    struct Call {
        int descriptor;
        Clock::time_point until;
    };
    std::chrono::milliseconds linger_;
    std::size_t bound_;
    std::vector<Call> calls_; // oldest first
};

} // namespace pexhost
