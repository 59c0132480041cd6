// Fuzzes the bridge between an SSH caller's channel and the node's telnet side: the input is
// a run of steps (the caller types bytes, the window changes size, the node sends screen
// bytes or raw telnet of its own), with the node's TelnetConnection answering as in a call.
// Checked on the way: a screen the node sends once the negotiation is over reaches the
// caller unchanged, and the size the node reads is the last one the caller's window had.
#include "pexhost/ssh/TelnetBridge.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "tests/support/BridgeSettle.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using test_support::settle_bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    pexhost::TelnetConnection node;
    pexhost::TelnetBridge bridge("xterm", 80, 25);
    std::string caller_saw;
    node.start();
    settle_bridge(node, bridge, caller_saw);
    int width = 80, height = 25;
    bool raw_telnet = false; // the node's stream had bytes of the fuzzer's own in it
    while (input.size() >= 2) {
        const unsigned char step = static_cast<unsigned char>(input[0]);
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(input[1]), input.size() - 2);
        const std::string_view bytes = input.substr(2, length);
        input.remove_prefix(2 + length);
        switch (step % 4) {
        case 0: bridge.typed(bytes); break;
        case 1:
            if (bytes.size() >= 4) {
                width = static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]);
                height = static_cast<unsigned char>(bytes[2]) << 8 | static_cast<unsigned char>(bytes[3]);
                bridge.resize(width, height);
            }
            break;
        case 2: {
            caller_saw.clear();
            node.send(bytes);
            settle_bridge(node, bridge, caller_saw);
            if (!raw_telnet && caller_saw != bytes)
                std::abort(); // a screen of the node's reached the caller changed
            continue;
        }
        case 3:
            raw_telnet = true;
            bridge.from_node(bytes);
            break;
        }
        settle_bridge(node, bridge, caller_saw);
        (void)node.take_input();
        if (!raw_telnet && (node.width() != width || node.height() != height))
            std::abort(); // the node reads another size than the caller's window
    }
    return 0;
}
