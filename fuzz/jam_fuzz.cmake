quenlow_add_fuzzer(jam_fuzz jam_fuzz.cpp pexhost_jam)
