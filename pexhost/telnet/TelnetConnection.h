// One caller's telnet connection as a state machine over buffers: bytes read from the
// socket go in through receive(), the caller's typed bytes and the bytes to write back come
// out through take_input() and take_output(). The node proposes ECHO, SGA, BINARY, NAWS and
// TTYPE; a client that negotiates nothing gets plain bytes and still works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct telnet_t;
union telnet_event_t;

namespace pexhost {

struct TelnetLimits {
    // Typed bytes kept until taken; what arrives past this is read and dropped.
    std::size_t input_bound = 4096;
    // A subnegotiation longer than this is ignored whole (libtelnet itself stops at 16 KiB).
    std::size_t subnegotiation_bound = 256;
    // The terminal type is kept to this many printable characters.
    std::size_t terminal_type_bound = 40;
};

class TelnetConnection {
public:
    explicit TelnetConnection(TelnetLimits limits = {});
    ~TelnetConnection();
    TelnetConnection(const TelnetConnection &) = delete;
    TelnetConnection &operator=(const TelnetConnection &) = delete;

    // Queues the node's proposals: WILL ECHO, WILL SGA, WILL BINARY, DO SGA, DO BINARY,
    // DO NAWS, DO TTYPE.
    void start();

    // Bytes as read from the socket, in any split. Telnet commands are answered (the answers
    // wait in take_output()); the caller's data bytes go to take_input() with every Enter,
    // whether it came as CR LF, CR NUL, a lone CR or a bare LF, as one CR; other NULs are
    // dropped.
    void receive(std::string_view bytes);

    // Terminal bytes for the caller; 0xFF is doubled as the protocol needs.
    void send(std::string_view bytes);

    std::string take_output();
    std::size_t pending_output() const { return output_.size(); }
    std::string take_input();

    // Typed bytes dropped because input_bound was reached.
    std::size_t dropped_input() const { return dropped_input_; }
    // Subnegotiations ignored for being too long or malformed, and protocol errors seen.
    std::size_t ignored_subnegotiations() const { return ignored_subnegotiations_; }
    std::size_t protocol_errors() const { return protocol_errors_; }

    // What the client told: 0 for a size not reported; "" for a type not reported.
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string &terminal_type() const { return terminal_type_; }
    // The client agreed to 8-bit data from us (DO BINARY) and sends it (WILL BINARY).
    bool binary_output() const { return binary_output_; }
    bool binary_input() const { return binary_input_; }
    // The client agreed that we echo (DO ECHO).
    bool server_echo() const { return server_echo_; }
    // The terminal type names UTF-8 ("...UTF-8" or "...UTF8", any case).
    bool wants_utf8() const;

private:
    static void on_event(telnet_t *telnet, telnet_event_t *event, void *self);
    void handle(telnet_event_t &event);
    void add_data(std::string_view bytes);
    void subnegotiation(unsigned char option, std::string_view bytes);

    TelnetLimits limits_;
    telnet_t *telnet_ = nullptr;
    std::string output_;
    std::string input_;
    bool after_cr_ = false;
    std::size_t dropped_input_ = 0;
    std::size_t ignored_subnegotiations_ = 0;
    std::size_t protocol_errors_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::string terminal_type_;
    bool binary_output_ = false;
    bool binary_input_ = false;
    bool server_echo_ = false;
    bool ttype_requested_ = false;
};

} // namespace pexhost
