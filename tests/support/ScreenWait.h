// The waits of the tests' callers (telnet and SSH alike), over what the caller has seen so
// far and a function that reads more: each has a deadline, and none sleeps longer than a
// read's own limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace node_test {

// How long a wait of a test gives what it waits for when the test names no time: what
// comes in milliseconds on an idle machine may take seconds when the machine runs a few test
// suites at once. Only a failing test waits it out.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(30);

// Until text shows in screen after seen (seen then moves past it), reading more with
// read_some(limit) while it gives something; false when the time is up or the line closed.
template <typename ReadSome>
bool wait_for_text(const std::string &screen, std::size_t &seen, const std::string &text,
                   std::chrono::milliseconds limit, ReadSome read_some) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const std::size_t found = screen.find(text, seen);
        if (found != std::string::npos) {
            seen = found + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(200))))
            return screen.find(text, seen) != std::string::npos;
    }
}

// Until the line closes (closed is set by read_some), reading and dropping what comes.
template <typename ReadSome>
bool wait_for_close(const bool &closed, std::chrono::milliseconds limit, ReadSome read_some) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (!read_some(std::chrono::milliseconds(100)))
            return closed;
    return closed;
}

} // namespace node_test
