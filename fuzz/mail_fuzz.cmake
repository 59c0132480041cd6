# The message's head and text as the reader shows them, and the .jlr record's place.
quenlow_add_fuzzer(mail_fuzz mail_fuzz.cpp pexhost_mail pexhost_jam)
