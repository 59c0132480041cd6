// The node's telnet side and the SSH bridge joined in memory, for the bridge's tests and its
// fuzzer: what one writes the other reads, until both are quiet.
#pragma once

#include "pexhost/ssh/TelnetBridge.h"
#include "pexhost/telnet/TelnetConnection.h"

#include <string>

namespace test_support {

// Passes the node's output to the bridge and the bridge's answers back to the node until
// neither has more to say (or rounds have passed); what reaches the caller is appended to
// caller_saw.
inline void settle_bridge(pexhost::TelnetConnection &node, pexhost::TelnetBridge &bridge, std::string &caller_saw,
                          int rounds = 16) {
    for (int round = 0; round < rounds; ++round) {
        const std::string to_caller = node.take_output();
        bridge.from_node(to_caller);
        caller_saw += bridge.take_for_caller();
        const std::string to_node = bridge.take_for_node();
        if (to_caller.empty() && to_node.empty())
            return;
        node.receive(to_node);
    }
}

} // namespace test_support
