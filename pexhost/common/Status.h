// The host's error value: success, or a message that says what went wrong and where.
// Library code returns a Status (or fills an out-parameter and returns one); only the
// command line prints it.
#pragma once

#include <string>
#include <utility>

namespace pexhost {

class Status {
public:
    static Status success() { return Status{}; }
    static Status failure(std::string message) { return Status{std::move(message)}; }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string &message() const { return message_; }

private:
    Status() = default;
    explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

    bool failed_ = false;
    std::string message_;
};

} // namespace pexhost
