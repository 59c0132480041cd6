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
    explicit TurnedAwayCalls(std::chrono::seconds window = std::chrono::seconds(60),
                             std::size_t address_bound = 256);

    // A call from address (peer: the address with its port, for the log) turned away for
    // reason at now. Returns the line to log now, for the first call of an address's minute.
    std::optional<std::string> count(const std::string &address, std::string_view peer,
                                     std::string_view reason, Clock::time_point now);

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

} // namespace pexhost
