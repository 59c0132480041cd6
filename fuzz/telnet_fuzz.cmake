# The telnet input path with the login and the menus.
quenlow_add_fuzzer(telnet_fuzz telnet_fuzz.cpp pexhost_node quenlow_test_support)
