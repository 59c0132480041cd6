// The count of turned-away calls: one window per address, opened by its first call (which is
// logged at once) and closed a window's time later with one line for the calls after it.
#include "pexhost/node/TurnedAway.h"

#include "pexhost/guard/AddressKey.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace pexhost {

namespace {
// A named string rather than a literal, so that count can bind its key to this or to the caller's
// address by reference.
const std::string other_addresses = "other addresses";
}

TurnedAwayCalls::TurnedAwayCalls(std::chrono::seconds window, std::size_t address_bound)
    : window_(window), address_bound_(address_bound) {}

std::optional<std::string> TurnedAwayCalls::count(const std::string &address, std::string_view peer,
                                                  std::string_view reason, Clock::time_point now) {
    const bool known = windows_.count(address) != 0;
    // An address that already has a window keeps it even when the table is full; only new ones
    // fall to the shared entry. That entry comes on top of a full table, so with a bound of 256
    // the map holds at most 257 windows.
    const std::string &key = known || windows_.size() < address_bound_ ? address : other_addresses;
    const auto [window, opened] = windows_.try_emplace(key, Window{now, {}});
    // The call that opens a window is logged here and never enters counts, which is why the later
    // summary says "more".
    if (opened)
        return "call from " + std::string(peer) + " turned away: " + std::string(reason);
    auto &counts = window->second.counts;
    const auto same = std::find_if(counts.begin(), counts.end(),
                                   [&](const auto &entry) { return entry.first == reason; });
    if (same != counts.end())
        ++same->second;
    else
        counts.emplace_back(std::string(reason), 1);
    return std::nullopt;
}

std::string TurnedAwayCalls::summary(const std::string &address, const Window &window) const {
    long long total = 0;
    std::string reasons;
    // Counts of busy 3 and full 2 give "5 more (busy: 3; full: 2)".
    for (const auto &[reason, calls] : window.counts) {
        total += calls;
        reasons += (reasons.empty() ? "" : "; ") + reason + ": " + std::to_string(calls);
    }
    const std::string span = window_ == std::chrono::seconds(60) ? std::string("minute")
                                                                 : std::to_string(window_.count()) + " seconds";
    return "calls from " + address + " turned away in the last " + span + ": " + std::to_string(total) + " more (" +
           reasons + ")";
}

std::vector<std::string> TurnedAwayCalls::take_due(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window &window = it->second;
        // A window is due at exactly start + window_. count does not look at the end itself, so a
        // call that comes late but before this pass still goes into the old window's line.
        if (now < window.start + window_) {
            ++it;
            continue;
        }
        if (window.counts.empty()) {
            it = windows_.erase(it); // a quiet window: the next call is logged as a first again
            continue;
        }
        lines.push_back(summary(it->first, window));
        // The flood goes on: the next window follows at once, so it is one line a window.
        window.counts.clear();
        // Restarted from now, not from the old end, so a late pass does not leave a row of windows
        // already overdue. With 60 seconds, calls at 0, 10 and 20 give one line at once and "2
        // more" at 60; the entry stays, and if nothing comes by 120 it is erased.
        window.start = now;
        ++it;
    }
    return lines;
}

std::vector<std::string> TurnedAwayCalls::take_all() {
    std::vector<std::string> lines;
    for (const auto &[address, window] : windows_)
        if (!window.counts.empty())
            lines.push_back(summary(address, window));
    windows_.clear();
    return lines;
}

std::optional<TurnedAwayCalls::Clock::time_point> TurnedAwayCalls::next_due() const {
    std::optional<Clock::time_point> due;
    // The map is ordered by address, not by time, so every window is looked at. Quiet ones count
    // too, since take_due has to run to forget them.
    for (const auto &[address, window] : windows_)
        if (!due || window.start + window_ < *due)
            due = window.start + window_;
    return due;
}

// One site holds a whole IPv6 /64: counted by address, it could call from a new one each time.
std::string call_origin(const sockaddr_storage &peer) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, host, sizeof host);
        return host;
    }
    // Callers of any other address family share the one origin "?".
    if (peer.ss_family != AF_INET6)
        return host;
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, host, sizeof host);
    return counted_address(host, 64);
}

PartingCalls::PartingCalls(std::chrono::milliseconds linger, std::size_t bound) : linger_(linger), bound_(bound) {}

// Descriptors given to add belong to this object, which closes those still held.
PartingCalls::~PartingCalls() {
    for (const Call &call : calls_)
        ::close(call.descriptor);
}

void PartingCalls::add(int descriptor, Clock::time_point now) {
    ::shutdown(descriptor, SHUT_WR);
    // Without this case a bound of 0 would reach front() on an empty vector below.
    if (bound_ == 0) {
        ::close(descriptor);
        return;
    }
    if (calls_.size() >= bound_) {
        ::close(calls_.front().descriptor);
        calls_.erase(calls_.begin());
    }
    // The deadline is fixed here; input that arrives later does not extend it.
    calls_.push_back({descriptor, now + linger_});
}

std::vector<int> PartingCalls::watched() const {
    std::vector<int> descriptors;
    descriptors.reserve(calls_.size());
    for (const Call &call : calls_)
        descriptors.push_back(call.descriptor);
    return descriptors;
}

// Results are matched to calls by position, so no add may come between watched() and this. A call
// beyond the end of returned_events is checked for its time only.
void PartingCalls::poll_done(const std::vector<short> &returned_events, Clock::time_point now) {
    std::vector<Call> kept;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        const Call &call = calls_[i];
        bool done = now >= call.until;
        if (!done && i < returned_events.size() && returned_events[i] != 0) {
            char discard[4096];
            // One read of at most 4096 bytes a pass, without blocking; what is left makes the next
            // poll return again.
            const ssize_t got = ::recv(call.descriptor, discard, sizeof discard, MSG_DONTWAIT);
            // Zero means the caller closed its side. EAGAIN and EINTR leave the call held, other
            // errors end it.
            done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done)
            ::close(call.descriptor);
        else
            kept.push_back(call);
    }
    calls_ = std::move(kept);
}

std::optional<PartingCalls::Clock::time_point> PartingCalls::next_due() const {
    if (calls_.empty())
        return std::nullopt;
    // The front is the earliest, as every call gets the same linger and poll_done keeps the order.
    return calls_.front().until;
}

} // namespace pexhost
