// The SSH caller's channel as the telnet client the node line expects: what the caller
// types goes to the node as telnet data, the PTY's terminal type and size (and each window
// change) as the TTYPE and NAWS answers a telnet client gives, and the node's telnet stream
// comes back as the plain terminal bytes the SSH client shows. Buffers in and out, no socket,
// so the node's line, login and key decoding are the same for both ways in.
#pragma once

#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace pexhost {

class TelnetBridge {
public:
    // The PTY request's terminal type and size (0 for a size not given).
    TelnetBridge(std::string terminal_type, int width, int height);
    ~TelnetBridge();
    TelnetBridge(const TelnetBridge &) = delete;
    TelnetBridge &operator=(const TelnetBridge &) = delete;

    // The caller's side: bytes the caller typed, a new window size.
    void typed(std::string_view bytes);
    void resize(int width, int height);
    // The node's side: its telnet stream (answered as a client would, the answers waiting
    // in take_for_node()); the terminal bytes in it wait in take_for_caller().
    void from_node(std::string_view bytes);

    std::string take_for_node();
    std::string take_for_caller();
    bool has_for_node() const { return !for_node_.empty(); }

private:
    static void on_event(telnet_t *telnet, telnet_event_t *event, void *self);
    void send_size();

    telnet_t *telnet_ = nullptr;
    std::string terminal_type_;
    int width_ = 0;
    int height_ = 0;
    bool size_wanted_ = false; // the node asked for NAWS
    std::string for_node_;
    std::string for_caller_;
};

} // namespace pexhost
