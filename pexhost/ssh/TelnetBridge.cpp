// The client half of telnet, around libtelnet as the node's server half is: it agrees to
// what the node proposes for a terminal that the node echoes for, answers DO NAWS with the
// size and TTYPE SEND with the type, and doubles a 0xFF typed by the caller.
#include "pexhost/ssh/TelnetBridge.h"

#include <libtelnet.h>

#include <algorithm>
#include <utility>

namespace pexhost {

namespace {
// What a telnet client agrees to: the node echoes and may send 8-bit data and go without
// go-ahead; we report the window size and the terminal type when asked.
const telnet_telopt_t client_options[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},  {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT}, {-1, 0, 0},
};

int clamp_size(int value) { return std::clamp(value, 0, 0xFFFF); }
} // namespace

TelnetBridge::TelnetBridge(std::string terminal_type, int width, int height)
    : terminal_type_(std::move(terminal_type)), width_(clamp_size(width)), height_(clamp_size(height)) {
    telnet_ = telnet_init(client_options, &TelnetBridge::on_event, 0, this);
}

TelnetBridge::~TelnetBridge() {
    if (telnet_ != nullptr)
        telnet_free(telnet_);
}

void TelnetBridge::typed(std::string_view bytes) {
    if (telnet_ != nullptr && !bytes.empty())
        telnet_send(telnet_, bytes.data(), bytes.size());
}

void TelnetBridge::resize(int width, int height) {
    width_ = clamp_size(width);
    height_ = clamp_size(height);
    if (size_wanted_)
        send_size();
}

void TelnetBridge::from_node(std::string_view bytes) {
    if (telnet_ != nullptr && !bytes.empty())
        telnet_recv(telnet_, bytes.data(), bytes.size());
}

std::string TelnetBridge::take_for_node() { return std::exchange(for_node_, {}); }
std::string TelnetBridge::take_for_caller() { return std::exchange(for_caller_, {}); }

void TelnetBridge::send_size() {
    const unsigned char size[4] = {static_cast<unsigned char>(width_ >> 8), static_cast<unsigned char>(width_),
                                   static_cast<unsigned char>(height_ >> 8), static_cast<unsigned char>(height_)};
    telnet_begin_sb(telnet_, TELNET_TELOPT_NAWS);
    telnet_send(telnet_, reinterpret_cast<const char *>(size), sizeof size);
    telnet_finish_sb(telnet_);
}

void TelnetBridge::on_event(telnet_t *, telnet_event_t *event, void *self) {
    auto &bridge = *static_cast<TelnetBridge *>(self);
    switch (event->type) {
    case TELNET_EV_SEND: bridge.for_node_.append(event->data.buffer, event->data.size); break;
    case TELNET_EV_DATA: bridge.for_caller_.append(event->data.buffer, event->data.size); break;
    case TELNET_EV_DO:
        if (event->neg.telopt == TELNET_TELOPT_NAWS) {
            bridge.size_wanted_ = true;
            bridge.send_size();
        }
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_SEND)
            telnet_ttype_is(bridge.telnet_, bridge.terminal_type_.c_str());
        break;
    default: break;
    }
}

} // namespace pexhost
