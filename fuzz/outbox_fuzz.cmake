# The outbox file reader of the message base room.
quenlow_add_fuzzer(outbox_fuzz outbox_fuzz.cpp pexhost_jam)
