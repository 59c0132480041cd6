// The host's error value: success, or a message that says what went wrong and where.
// Library code returns a Status (or fills an out-parameter and returns one); only the
// command line prints it. A Status is [[nodiscard]]: a result dropped without a look is a
// warning, and so a build error.
#pragma once

#include <string>
#include <utility>

namespace pexhost {

class [[nodiscard]] Status {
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
