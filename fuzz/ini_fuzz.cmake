quenlow_add_fuzzer(ini_fuzz ini_fuzz.cpp pexhost_ini)
