# The bridge between an SSH caller's channel and the node's telnet side.
quenlow_add_fuzzer(ssh_bridge_fuzz ssh_bridge_fuzz.cpp pexhost_ssh_libssh pexhost_telnet)
