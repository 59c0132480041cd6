// A caller's terminal made of buffers: the bytes the caller will type go in at the start,
// and everything the host shows comes out as one screen of text. The node's dialogues run
// on it in a test without a socket, a process or a clock.
#pragma once

#include "pexhost/line/CallerTerminal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class ScriptedTerminal : public pexhost::CallerTerminal {
public:
    // typed: every byte the caller types, Enter as CR; once they are all taken the caller
    // is gone (next_byte gives nullopt).
    explicit ScriptedTerminal(std::string typed) : typed_(std::move(typed)) {}

    void print(std::string_view cp437) override { screen_ += cp437; }
    void color(uint8_t) override {}
    std::optional<char> next_byte() override {
        if (next_ == typed_.size())
            return std::nullopt;
        return typed_[next_++];
    }

    // The host's text shown so far, in CP437 with LF for a new line.
    const std::string &screen() const { return screen_; }
    // The typed bytes the host never took.
    std::string untaken() const { return typed_.substr(next_); }

private:
    std::string typed_;
    std::size_t next_ = 0;
    std::string screen_;
};

} // namespace test_support
