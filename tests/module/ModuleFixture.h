// The fixture of the module's unit tests: a fake host attached to the linked module's own
// pex_header, a system directory in a temporary directory, a caller, and the module's
// static data put back to its state at load before every test.
#ifndef QUENLOW_TESTS_MODULE_MODULEFIXTURE_H
#define QUENLOW_TESTS_MODULE_MODULEFIXTURE_H

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "module/handlers/OnCarrierLost.h"
#include "module/handlers/OnSysopKey.h"
#include "module/host/Host.h"
#include "module/message/MessageFile.h"
#include "module/settings/ModuleSettings.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TemporaryDirectory.h"

class ModuleFixture : public testing::Test {
protected:
    void SetUp() override {
        host.attach(pex_header);
        host.nameHandler(reinterpret_cast<void*>(&OnSysopKey), "OnSysopKey");
        host.nameHandler(reinterpret_cast<void*>(&OnCarrierLost), "OnCarrierLost");
        reset();
    }

    // The module as just loaded and the host as at the start of a session; table-driven
    // tests call it between their cases.
    void reset() {
        ModuleSettings = ModuleSettingsRecord{};
        for (HeapText& line : MessageLines)
            line.clear();
        MessageLineCount = 0;

        host.calls.clear();
        host.screen.clear();
        host.ini.clear();
        host.keys.clear();
        host.handlers.clear();
        host.user.fill(0);
        host.setSysPath(sysPath());
        host.setMenuName("FILES");
        host.setTextF("ANN");
        host.setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "ANN SMITH");
        host.setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, "English");
        host.setUserWord(PEX_USER_LEVEL, 100);
        host.setUserWord(PEX_USER_EXPIRY_LEVEL, 10);
    }

    // The system directory as the host gives it, ending in a separator.
    std::string sysPath() const { return directory.path() + "/"; }
    std::string configurationPath() const { return sysPath() + "QUENLOW.INI"; }

    // Writes QUENLOW.INI, gives the fake reader these values and reads the settings, as
    // start-up does; the reads are then dropped from the transcript.
    void loadSettings(const std::map<std::string, std::string>& values) {
        directory.write("QUENLOW.INI", "");
        host.ini = values;
        LoadModuleSettings(configurationPath().c_str());
        host.calls.clear();
    }

    test_support::TemporaryDirectory directory;
    FakeHost host;
};

#endif // QUENLOW_TESTS_MODULE_MODULEFIXTURE_H
