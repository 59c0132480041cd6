// Drives the built QUENLOW.PEX as a host does: dlopen, find pex_header, check it, fill its
// tables with the recording host, run the entry, then raise a carrier loss and an Alt-H.
// Nothing of the module is linked in; only the contract header is shared.
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pex/pex.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ModuleVersion.h"

namespace {

// Holds the loaded module and the recording host, and ends them in the order their pointers
// require.
class module_pex_file : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every symbol at once, so a missing one fails the load here and not in
        // the middle of a test. RTLD_LOCAL keeps the module's symbols out of the lookup of others.
        handle_ = dlopen(QUENLOW_BINARY_DIR "/QUENLOW.PEX", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        header = static_cast<PexHeader*>(dlsym(handle_, PEX_HEADER_SYMBOL));
        ASSERT_NE(header, nullptr) << dlerror();
    }
    void TearDown() override {
        // The host must go before the library is unloaded, because it holds handler addresses and
        // a header pointer that lie inside the module.
        host.reset();
        // TearDown also runs when an assertion in SetUp has failed, and then there may be no
        // handle to close.
        if (handle_ != nullptr)
            dlclose(handle_);
    }

    // Calls the entry as a program start would, with the module name as the only argument and a
    // null pointer after it. The name is a local array because argv needs writable characters.
    std::int16_t runEntry() {
        char name[] = "QUENLOW";
        char* argv[] = {name, nullptr};
        return header->entry(1, argv);
    }

    // Points into the loaded library, so it is valid only until dlclose.
    PexHeader* header = nullptr;
    // Held by pointer so that TearDown can destroy it early; a plain member would live on until
    // after the library was closed.
    std::unique_ptr<FakeHost> host = std::make_unique<FakeHost>();
    test_support::TemporaryDirectory directory;

private:
    void* handle_ = nullptr;
};

TEST_F(module_pex_file, header_carries_the_magic_and_the_abi_version) {
    const char magic[PEX_MAGIC_SIZE] = PEX_MAGIC_INITIALIZER;
    EXPECT_EQ(std::memcmp(header->magic, magic, PEX_MAGIC_SIZE), 0);
    EXPECT_EQ(header->abi_version, PEX_ABI_VERSION);
    EXPECT_NE(header->entry, nullptr);
}

// Follows one session in order: the entry installs two handlers, a carrier loss runs the whole
// sequence, and Alt-H withdraws the carrier handler before hanging up.
TEST_F(module_pex_file, starts_acts_on_carrier_loss_and_withdraws_on_alt_h) {
    const std::string sysPath = directory.path() + "/";
    const std::map<std::string, std::string> settings = {{"MsgFile_1", sysPath + "english.txt"},
                                                         {"LangDesc_1", "English"},
                                                         {"AllowDrop_1", "Main"},
                                                         {"MsgArea", "3"},
                                                         {"MsgFrom", "The Sysop"},
                                                         {"MsgSubject", "Your call"},
                                                         {"LogToPB", "Yes"},
                                                         {"AddToTrashcan", "Yes"},
                                                         {"Expire", "Yes"}};
    std::string file;
    // Writes the same settings to disk that the host's ini map receives below, so the file and the
    // host's answers agree.
    for (const auto& [key, value] : settings)
        file += key + "=" + value + "\n";
    directory.write("QUENLOW.INI", file);
    directory.write("english.txt", "Hello ~F, level ~L from ~E.\n");

    // Has to come before the entry runs, since the module reaches its services through the tables
    // filled here.
    host->attach(*header);
    host->ini = settings;
    host->setSysPath(sysPath);
    host->setMenuName("Files");
    host->setTextF("ANN");
    host->setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "ANN SMITH");
    host->setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, "English");
    host->setUserWord(PEX_USER_LEVEL, 50);
    host->setUserWord(PEX_USER_EXPIRY_LEVEL, 5);
    host->date = {24, 12, 99};

    ASSERT_EQ(runEntry(), PEX_RESULT_STAY_LOADED);
    ASSERT_EQ(host->handlers.size(), 2u);
    EXPECT_EQ(host->handlers[0].kind, PEX_HANDLER_KIND_KEY);
    EXPECT_EQ(host->handlers[1].kind, PEX_HANDLER_KIND_CARRIER);
    // Both handlers carry the module's header as their context, and the removal on Alt-H passes it
    // again.
    EXPECT_EQ(host->handlers[0].context, header);
    EXPECT_EQ(host->handlers[1].context, header);
    // Ten numbers with three keys each, and ten single keys.
    EXPECT_EQ(host->callsOf("ReadIniValue").size(), 40u);
    host->calls.clear();

    // One value in the list means that one carrier handler ran, and 1 that it acted: the menu
    // "Files" is not the allowed "Main".
    EXPECT_EQ(host->dropCarrier(), std::vector<std::int16_t>{1});
    EXPECT_EQ(
        host->calls,
        (std::vector<std::string>{
            R"(Log 0 "Vardell %s \xFE %s Dropped Carrier in %s!" => "Vardell 1.2 \xFE ANN SMITH Dropped Carrier in Files!")",
            R"(MsgBegin "Hello ANN, level 5 from 24/12/99.\n")",
            R"(MsgAppend "\xFE\xFE\xFE Quenlow )" QUENLOW_VERSION R"( \xFE\xFE\xFE")",
            R"(PostMessage "The Sysop" "ANN SMITH" "Your call" 3 0)",
        }));
    EXPECT_EQ(directory.read("TRASHCAN.CTL"), "ANN SMITH\n");
    EXPECT_EQ(host->userWord(PEX_USER_LEVEL), 5);
    host->calls.clear();

    // Any other key is left to the host: the handler does not claim it and, as the exact list
    // below shows, makes no call for it.
    EXPECT_FALSE(host->pressKey(0x2368));
    EXPECT_TRUE(host->pressKey(PEX_KEY_ALT_H));
    // The carrier handler is removed first, so the hang-up that the module asks for itself does
    // not count as a lost carrier and punish the caller.
    EXPECT_EQ(
        host->calls,
        (std::vector<std::string>{
            "RemoveHandler 7 handler#2 header",
            R"(Log 0 "Vardell %s \xFE Sysop pressed [ALT][H] in %s!" => "Vardell 1.2 \xFE Sysop pressed [ALT][H] in Files!")",
            "HangUp",
        }));
    ASSERT_EQ(host->handlers.size(), 1u);
    EXPECT_EQ(host->handlers[0].kind, PEX_HANDLER_KIND_KEY);
    EXPECT_TRUE(host->dropCarrier().empty()) << "the hang-up must not reach the carrier handler";
}

} // namespace
