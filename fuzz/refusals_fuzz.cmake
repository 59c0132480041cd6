# The list of refused names as bytes, and the lift's rewrite of it.
quenlow_add_fuzzer(refusals_fuzz refusals_fuzz.cpp pexhost_refusals)
