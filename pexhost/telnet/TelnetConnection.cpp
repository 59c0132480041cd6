// The telnet connection over libtelnet. libtelnet parses and answers the protocol; this
// file adds what it leaves to its user: Enter in all its spellings, the bounds on input
// and subnegotiations, and the caller's window size and terminal type.
#include "pexhost/telnet/TelnetConnection.h"

#include "pexhost/common/AsciiCase.h"

#include <cstddef>
#include <libtelnet.h>

#include <utility>

namespace pexhost {

namespace {
// Answers to what the client asks for itself: {option, our side, their side}.
const telnet_telopt_t option_table[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},  {-1, 0, 0},
};
} // namespace

TelnetConnection::TelnetConnection(TelnetLimits limits) : limits_(limits) {
    telnet_ = telnet_init(option_table, &TelnetConnection::on_event, 0, this);
}

TelnetConnection::~TelnetConnection() {
    if (telnet_ != nullptr)
        telnet_free(telnet_);
}

void TelnetConnection::start() {
    if (telnet_ == nullptr)
        return;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

void TelnetConnection::receive(std::string_view bytes) {
    if (telnet_ == nullptr) {
        add_data(bytes);
        return;
    }
    telnet_recv(telnet_, bytes.data(), bytes.size());
}

void TelnetConnection::send(std::string_view bytes) {
    if (telnet_ == nullptr) {
        output_.append(bytes);
        return;
    }
    telnet_send(telnet_, bytes.data(), bytes.size());
}

std::string TelnetConnection::take_output() { return std::exchange(output_, {}); }
std::string TelnetConnection::take_input() { return std::exchange(input_, {}); }

bool TelnetConnection::wants_utf8() const {
    const std::string upper = ascii_uppered(terminal_type_);
    return upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos;
}

void TelnetConnection::on_event(telnet_t *, telnet_event_t *event, void *self) {
    static_cast<TelnetConnection *>(self)->handle(*event);
}

void TelnetConnection::handle(telnet_event_t &event) {
    switch (event.type) {
    case TELNET_EV_SEND: output_.append(event.data.buffer, event.data.size); break;
    case TELNET_EV_DATA: add_data({event.data.buffer, event.data.size}); break;
    case TELNET_EV_DO:
        if (event.neg.telopt == TELNET_TELOPT_BINARY)
            binary_output_ = true;
        else if (event.neg.telopt == TELNET_TELOPT_ECHO)
            server_echo_ = true;
        break;
    case TELNET_EV_DONT:
        if (event.neg.telopt == TELNET_TELOPT_BINARY)
            binary_output_ = false;
        else if (event.neg.telopt == TELNET_TELOPT_ECHO)
            server_echo_ = false;
        break;
    case TELNET_EV_WILL:
        if (event.neg.telopt == TELNET_TELOPT_BINARY)
            binary_input_ = true;
        else if (event.neg.telopt == TELNET_TELOPT_TTYPE && !ttype_requested_) {
            // One request per connection: a client that says WILL again cannot make us loop.
            ttype_requested_ = true;
            telnet_ttype_send(telnet_);
        }
        break;
    case TELNET_EV_WONT:
        if (event.neg.telopt == TELNET_TELOPT_BINARY)
            binary_input_ = false;
        break;
    case TELNET_EV_SUBNEGOTIATION: subnegotiation(event.sub.telopt, {event.sub.buffer, event.sub.size}); break;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR: ++protocol_errors_; break;
    default: break; // TTYPE is read from the raw subnegotiation; the rest is not used
    }
}

void TelnetConnection::subnegotiation(unsigned char option, std::string_view bytes) {
    if (bytes.size() > limits_.subnegotiation_bound) {
        ++ignored_subnegotiations_;
        return;
    }
    if (option == TELNET_TELOPT_NAWS) {
        if (bytes.size() != 4) {
            ++ignored_subnegotiations_;
            return;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        width_ = byte(0) << 8 | byte(1);
        height_ = byte(2) << 8 | byte(3);
        return;
    }
    if (option == TELNET_TELOPT_TTYPE) {
        if (bytes.empty() || bytes[0] != TELNET_TTYPE_IS) {
            ++ignored_subnegotiations_;
            return;
        }
        // Only printable ASCII is kept: the type is shown on the console and written to the
        // log, so nothing of the caller's choosing may act there.
        std::string type;
        for (const char c : bytes.substr(1)) {
            if (type.size() == limits_.terminal_type_bound)
                break;
            if (c > 0x20 && c < 0x7F)
                type += c;
        }
        terminal_type_ = type;
    }
}

void TelnetConnection::add_data(std::string_view bytes) {
    for (const char byte : bytes) {
        const bool was_after_cr = after_cr_;
        after_cr_ = byte == '\r';
        if (byte == '\0' || (byte == '\n' && was_after_cr))
            continue; // CR NUL and CR LF are one Enter; a NUL on its own means nothing
        const char typed = byte == '\n' ? '\r' : byte;
        if (input_.size() >= limits_.input_bound) {
            ++dropped_input_;
            continue;
        }
        input_ += typed;
    }
}

} // namespace pexhost
