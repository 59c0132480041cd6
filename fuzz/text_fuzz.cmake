# The conversions between code page 437 and UTF-8.
quenlow_add_fuzzer(text_fuzz text_fuzz.cpp pexhost_text)
