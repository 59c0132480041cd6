# The module's code with the recording fake host of the test-support library.
quenlow_add_fuzzer(message_fuzz message_fuzz.cpp quenlow_module quenlow_test_support)
