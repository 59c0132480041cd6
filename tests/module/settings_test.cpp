// Tests of the reading of QUENLOW.INI: the 40 reads with their keys, capacities and order,
// the flags, MsgArea, and what lands in each field.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/ModuleFixture.h"

namespace {

using module_settings = ModuleFixture;

// Compares the entire record, so an extra read, a missing one or a changed order fails. The number
// at the end of each call is the capacity, which includes the terminating NUL: 80 leaves room for
// 79 characters.
TEST_F(module_settings, forty_reads_with_their_keys_capacities_and_order) {
    LoadModuleSettings(configurationPath().c_str());

    const std::string path = FakeHost::Quoted(configurationPath());
    std::vector<std::string> expected;
    // The three numbered keys are read together for each number, not one key for all ten numbers
    // at a time.
    for (int number = 1; number <= 10; ++number) {
        const std::string suffix = std::to_string(number);
        expected.push_back("ReadIniValue " + path + " \"MsgFile_" + suffix + "\" 80");
        expected.push_back("ReadIniValue " + path + " \"LangDesc_" + suffix + "\" 10");
        expected.push_back("ReadIniValue " + path + " \"AllowDrop_" + suffix + "\" 10");
    }
    // The single keys follow in this order, after all the numbered ones.
    for (const char* tail :
         {"\"MsgArea\" 5", "\"MsgFrom\" 40", "\"MsgSubject\" 60", "\"MsgPrivate\" 5", "\"LogToPB\" 5",
          "\"AddToTrashcan\" 5", "\"Expire\" 5", "\"RunSDKFile\" 5", "\"SDKDataLine\" 50", "\"LocalHangUp\" 5"}) {
        expected.push_back("ReadIniValue " + path + " " + tail);
    }
    EXPECT_EQ(host.calls, expected);
}

// The comparison covers the whole value, with its case and its blanks. "Yess" just fits the
// capacity of 5 and so arrives complete; a test of the first three characters alone would take it
// for a yes.
TEST_F(module_settings, a_flag_is_on_only_for_exactly_Yes) {
    struct Case {
        const char* value;
        std::uint8_t expected;
    };
    const Case cases[] = {{"Yes", 1},  {"yes", 0}, {"YES", 0},  {"Y", 0},    {"1", 0},
                          {"True", 0}, {"", 0},    {"Yes ", 0}, {" Yes", 0}, {"Yess", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        reset();
        // All six flags get the same value, so that one which is read by a different rule stands
        // out.
        for (const char* key : {"MsgPrivate", "LogToPB", "AddToTrashcan", "Expire", "RunSDKFile", "LocalHangUp"}) {
            host.ini[key] = c.value;
        }
        LoadModuleSettings(configurationPath().c_str());
        EXPECT_EQ(ModuleSettings.MsgPrivate, c.expected);
        EXPECT_EQ(ModuleSettings.LogToPB, c.expected);
        EXPECT_EQ(ModuleSettings.AddToTrashcan, c.expected);
        EXPECT_EQ(ModuleSettings.Expire, c.expected);
        EXPECT_EQ(ModuleSettings.RunSDKFile, c.expected);
        EXPECT_EQ(ModuleSettings.LocalHangUp, c.expected);
    }
}

// The capacity of 5 cuts the text before it is converted, so "12345" becomes 1234. The sign takes
// one of the four places. Conversion stops at the first character that is no digit, and a text
// without a leading number gives 0.
TEST_F(module_settings, message_area_is_the_decimal_value_of_at_most_four_characters) {
    struct Case {
        const char* value;
        std::int16_t expected;
    };
    const Case cases[] = {{"12", 12}, {"9999", 9999}, {"-5", -5}, {"12345", 1234}, {"7x", 7}, {"abc", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        reset();
        host.ini["MsgArea"] = c.value;
        LoadModuleSettings(configurationPath().c_str());
        EXPECT_EQ(ModuleSettings.MsgArea, c.expected);
    }
}

// Each length is the capacity less one for the NUL. Blanks at either end are kept, and "files"
// stays in lower case, because loading does not fold entries; the carrier handler does that later.
TEST_F(module_settings, longest_values_that_fit_are_kept_whole_and_untouched) {
    struct Case {
        const char* key;
        std::string value;
        // A function and not a value, because the table is built before any load and the field has
        // to be read afterwards.
        std::function<std::string()> field;
    };
    const Case cases[] = {
        {"MsgFile_1", std::string(79, 'm'), [] { return std::string(ModuleSettings.MsgFile[0].view()); }},
        {"MsgFile_10", " spaced name ", [] { return std::string(ModuleSettings.MsgFile[9].view()); }},
        {"LangDesc_1", std::string(9, 'l'), [] { return std::string(ModuleSettings.LangDesc[0].view()); }},
        {"AllowDrop_1", "files", [] { return std::string(ModuleSettings.AllowDrop[0].view()); }},
        {"AllowDrop_10", std::string(9, 'a'), [] { return std::string(ModuleSettings.AllowDrop[9].view()); }},
        {"MsgFrom", std::string(39, 'f'), [] { return std::string(ModuleSettings.MsgFrom.view()); }},
        {"MsgSubject", std::string(59, 's'), [] { return std::string(ModuleSettings.MsgSubject.view()); }},
        {"SDKDataLine", std::string(49, 'd'), [] { return std::string(ModuleSettings.SDKDataLine.view()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        reset();
        host.ini[c.key] = c.value;
        LoadModuleSettings(configurationPath().c_str());
        EXPECT_EQ(c.field(), c.value);
    }
}

TEST_F(module_settings, numbered_keys_run_one_to_ten_and_fill_entry_number_less_one) {
    // Replaces the whole map, so all other keys are missing and must give empty fields. The keys
    // numbered 0 and 11 are present on purpose: a loop running one too far at either end would
    // pick up "never".
    host.ini = {{"MsgFile_3", "english.msg"}, {"LangDesc_3", "English"}, {"MsgFile_0", "never"}, {"MsgFile_11", "never"}};
    LoadModuleSettings(configurationPath().c_str());

    EXPECT_EQ(host.calls.size(), 40u);
    // Key number 3 belongs in entry 2, and the other nine entries must stay empty.
    for (std::size_t entry = 0; entry < NumberedKeyCount; ++entry) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        EXPECT_EQ(ModuleSettings.MsgFile[entry].view(), entry == 2 ? "english.msg" : "");
        EXPECT_EQ(ModuleSettings.LangDesc[entry].view(), entry == 2 ? "English" : "");
    }
    for (const std::string& call : host.calls) {
        EXPECT_EQ(call.find("\"MsgFile_0\""), std::string::npos) << call;
        // The closing quote is part of the search, so only the complete key name matches. The
        // record would otherwise have to be told apart from names that merely begin the same way.
        EXPECT_EQ(call.find("\"MsgFile_11\""), std::string::npos) << call;
    }
}

} // namespace
