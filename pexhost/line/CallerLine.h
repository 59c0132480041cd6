// The caller's line as a session drives it: the rendered screen out, the bytes a module
// waits for in, and the host's hang-up. The node's line and a local session's script are
// behind it; the session itself knows neither.
#pragma once

#include <optional>
#include <string_view>

namespace pexhost {

// The caller's side of the line: where the screen goes and where typed bytes come from.
class CallerLine {
public:
    virtual ~CallerLine() = default;
    virtual void send(std::string_view terminal_bytes) = 0;
    // The next byte the caller typed, waiting for it; nullopt once the line has dropped or
    // the caller's input has ended.
    virtual std::optional<char> next_byte() = 0;
    // The byte last given was one the module asked for: the host's idle clock starts again.
    virtual void used_input() {}
    // The host drops the line.
    virtual void hang_up() = 0;
    // True when next_byte gave nothing because the host is closing the line in good order
    // (it is shutting down), not because the caller was lost: the session then ends as a
    // logoff.
    virtual bool closing_normally() const { return false; }
};

} // namespace pexhost
