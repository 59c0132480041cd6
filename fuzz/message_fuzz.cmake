# The module's code with the recording host of its unit tests (compiled here from its
# source, as the fuzz build has no tests).
quenlow_add_fuzzer(message_fuzz message_fuzz.cpp quenlow_module)
target_sources(message_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/module/FakeHost.cpp)
target_include_directories(message_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
