# The node's own code gets the fuzzer's coverage, so that the fuzzer can steer through the
# login and the menus (libtelnet itself is the system's build).
quenlow_add_fuzzer(telnet_fuzz telnet_fuzz.cpp pexhost_node)
target_compile_options(pexhost_telnet PRIVATE -fsanitize=fuzzer-no-link)
target_compile_options(pexhost_node PRIVATE -fsanitize=fuzzer-no-link)
