// The loader finds modules on its path and refuses every kind of wrong file with a message
// that names the file and the reason.
#include "pexhost/loader/ModuleLoader.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pexhost {
namespace {

// QUENLOW_BINARY_DIR has to expand to a string literal; the tests below join file names to this
// path with a leading slash.
const std::string modules = std::string(QUENLOW_BINARY_DIR) + "/test-modules";

// A bare name is raised to upper case and gets .PEX only when it lacks it. A name with a slash is
// a path and stays as given, lower case included.
TEST(module_loader, module_names_become_upper_case_pex_files) {
    EXPECT_EQ(module_file_name("quenlow"), "QUENLOW.PEX");
    EXPECT_EQ(module_file_name("QUENLOW.PEX"), "QUENLOW.PEX");
    EXPECT_EQ(module_file_name("./x/quenlow.pex"), "./x/quenlow.pex");
}

TEST(module_loader, finds_the_first_directory_that_holds_the_file) {
    std::string path;
    // The first directory does not exist, so the search has to pass over it and go on to the next
    // one.
    ASSERT_TRUE(find_module("recorda", {"/nonexistent", modules}, path).ok());
    EXPECT_EQ(path, modules + "/RECORDA.PEX");
    const Status missing = find_module("nosuch", {"/nonexistent", modules}, path);
    ASSERT_FALSE(missing.ok());
    // A failed search names both the file it looked for, in its upper-case form, and the directory
    // it looked in.
    EXPECT_NE(missing.message().find("NOSUCH.PEX"), std::string::npos) << missing.message();
    EXPECT_NE(missing.message().find(modules), std::string::npos) << missing.message();
}

TEST(module_loader, refuses_wrong_files_saying_why) {
    const test_support::TemporaryDirectory scratch("loader-test");
    const std::string text_file = scratch.write("TEXT.PEX", "not a module\n");
    struct Case {
        const char *name;
        std::string path;
        const char *reason;
    } cases[] = {
        {"missing file", modules + "/MISSING.PEX", "cannot open"},
        {"text file", text_file, "not an ELF shared object"},
        {"program, not a library", "/bin/true", "cannot be loaded"},
        {"no header symbol", modules + "/NOHEADER.PEX", "no symbol pex_header"},
        {"wrong magic", modules + "/BADMAGIC.PEX", "wrong magic"},
        {"wrong ABI version", modules + "/BADABI.PEX", "ABI version 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LoadedModule> module;
        const Status status = open_module("X", c.path, module);
        ASSERT_FALSE(status.ok());
        // The caller tests the pointer as well as the status, so a refusal must leave it null.
        EXPECT_EQ(module, nullptr);
        // rfind with position 0 can match only at the start, so this demands that the message
        // begin with the path.
        EXPECT_EQ(status.message().rfind(c.path, 0), 0u) << status.message();
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
    }
}

TEST(module_loader, opens_a_good_module_without_running_it) {
    std::unique_ptr<LoadedModule> module;
    ASSERT_TRUE(open_module("RECORDA", modules + "/RECORDA.PEX", module).ok());
    ASSERT_NE(module->header(), nullptr);
    EXPECT_EQ(module->header()->abi_version, PEX_ABI_VERSION);
    // A null service slot shows that opening alone does not fill the table through which a module
    // calls its host.
    EXPECT_EQ(module->header()->services[PEX_SERVICE_PRINT], nullptr);
}

} // namespace
} // namespace pexhost
