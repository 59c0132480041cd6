// The module's version as the build names it (the project's version in CMake, given to every
// test and benchmark as QUENLOW_VERSION), and the signature line that ends the module's
// messages, so that a new version changes no test.
#pragma once

#ifndef QUENLOW_VERSION
#error "QUENLOW_VERSION is set by the build (quenlow_add_test and quenlow_test_support)"
#endif

// The signature in CP437 as the module writes it, without its line end.
#define QUENLOW_SIGNATURE_CP437 "\xFE\xFE\xFE Quenlow " QUENLOW_VERSION " \xFE\xFE\xFE"
// The same in UTF-8, as a reader of the base shows it.
#define QUENLOW_SIGNATURE_UTF8 "\u25A0\u25A0\u25A0 Quenlow " QUENLOW_VERSION " \u25A0\u25A0\u25A0"
