// What the module's start-up costs the host's INI reader: the 40 reads of a full
// QUENLOW.INI through read_ini_value as the session makes them, in one burst (one stat, or
// with a fresh cache one open and read), and outside a burst (a stat each), fresh cache, no
// cache at all, against one read and parse of the same file.
#include "pexhost/ini/IniFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Every key the module reads, with comments between them as a sysop writes them.
std::string full_settings_text() {
    const char *languages[] = {"English", "Dutch",  "German",  "French",    "Spanish",
                               "Italian", "Danish", "Swedish", "Norwegian", "Finnish"};
    std::string text = "; QUENLOW.INI: what the module does when a caller's carrier drops.\r\n"
                       "; A flag is on only when its value is exactly Yes.\r\n\r\n";
    for (int n = 1; n <= 10; ++n) {
        const std::string number = std::to_string(n);
        text += "; language " + number + "\r\n";
        text += "MsgFile_" + number + " = MSG/" + languages[n - 1] + ".MSG\r\n";
        text += "LangDesc_" + number + " = " + languages[n - 1] + "\r\n";
    }
    text += "\r\n; Menus in which dropping carrier is allowed.\r\n";
    for (int n = 1; n <= 10; ++n)
        text += "AllowDrop_" + std::to_string(n) + " = MENU" + std::to_string(n) + "\r\n";
    text += "\r\n; The message posted to the caller.\r\n"
            "MsgArea = 12\r\n"
            "MsgFrom = \"Sam Sysop\"\r\n"
            "MsgSubject = You dropped carrier in a menu where that is not allowed\r\n"
            "MsgPrivate = Yes\r\n"
            "\r\n; The actions.\r\n"
            "LogToPB = Yes\r\n"
            "AddToTrashcan = Yes\r\n"
            "Expire = Yes\r\n"
            "RunSDKFile = No\r\n"
            "SDKDataLine = QUENLOW.SDK /node:1 /log\r\n"
            "LocalHangUp = No\r\n";
    return text;
}

class SettingsFile {
public:
    SettingsFile() : text_(full_settings_text()) { path_ = directory_.write("QUENLOW.INI", text_); }
    const std::string &path() const { return path_; }
    const std::string &text() const { return text_; }

private:
    test_support::TemporaryDirectory directory_{"ini_bench"};
    std::string text_;
    std::string path_;
};

const SettingsFile &settings_file() {
    static const SettingsFile file;
    return file;
}

// The module's reads: names, capacities and order as at its start-up.
void read_module_settings(pexhost::IniCache &cache, const char *path) {
    static char message_files[10][80], language_names[10][10], allowed_menus[10][10];
    static char from[40], subject[60], data_line[50], value[80];
    char key[80];
    for (int n = 1; n <= 10; ++n) {
        std::snprintf(key, sizeof key, "MsgFile_%i", n);
        pexhost::read_ini_value(cache, path, key, message_files[n - 1], 80);
        std::snprintf(key, sizeof key, "LangDesc_%i", n);
        pexhost::read_ini_value(cache, path, key, language_names[n - 1], 10);
        std::snprintf(key, sizeof key, "AllowDrop_%i", n);
        pexhost::read_ini_value(cache, path, key, allowed_menus[n - 1], 10);
    }
    pexhost::read_ini_value(cache, path, "MsgArea", value, 5);
    pexhost::read_ini_value(cache, path, "MsgFrom", from, 40);
    pexhost::read_ini_value(cache, path, "MsgSubject", subject, 60);
    for (const char *flag : {"MsgPrivate", "LogToPB", "AddToTrashcan", "Expire", "RunSDKFile"})
        pexhost::read_ini_value(cache, path, flag, value, 5);
    pexhost::read_ini_value(cache, path, "SDKDataLine", data_line, 50);
    pexhost::read_ini_value(cache, path, "LocalHangUp", value, 5);
    benchmark::DoNotOptimize(message_files);
    benchmark::DoNotOptimize(value);
}

// Outside a burst: each of the 40 reads looks at the file (a stat).
void forty_reads_cached(benchmark::State &state) {
    pexhost::IniCache cache;
    const char *path = settings_file().path().c_str();
    for (auto _ : state)
        read_module_settings(cache, path);
    state.counters["parses"] = static_cast<double>(cache.parse_count());
}
BENCHMARK(forty_reads_cached);

// A later event's reads, as the session makes them: the file is known, and the burst looks
// at it once.
void forty_reads_in_one_burst(benchmark::State &state) {
    pexhost::IniCache cache;
    const char *path = settings_file().path().c_str();
    for (auto _ : state) {
        const pexhost::IniCache::Burst burst(cache);
        read_module_settings(cache, path);
    }
    state.counters["parses"] = static_cast<double>(cache.parse_count());
}
BENCHMARK(forty_reads_in_one_burst);

// Start-up as it happens in a session: the first read opens and parses the file, the other
// 39 find it looked at in this burst.
void forty_reads_fresh_cache_in_one_burst(benchmark::State &state) {
    const char *path = settings_file().path().c_str();
    for (auto _ : state) {
        pexhost::IniCache cache;
        const pexhost::IniCache::Burst burst(cache);
        read_module_settings(cache, path);
    }
}
BENCHMARK(forty_reads_fresh_cache_in_one_burst);

// The same outside a burst: the first read parses the file, the other 39 stat it.
void forty_reads_fresh_cache(benchmark::State &state) {
    const char *path = settings_file().path().c_str();
    for (auto _ : state) {
        pexhost::IniCache cache;
        read_module_settings(cache, path);
    }
}
BENCHMARK(forty_reads_fresh_cache);

// What the cache saves: every one of the 40 reads reading and parsing the file itself.
void forty_reads_without_cache(benchmark::State &state) {
    const char *path = settings_file().path().c_str();
    for (auto _ : state) {
        for (int read = 0; read < 40; ++read) {
            pexhost::IniCache cache;
            char value[80];
            pexhost::read_ini_value(cache, path, "LocalHangUp", value, sizeof value);
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(forty_reads_without_cache);

void one_read_and_parse(benchmark::State &state) {
    std::string text;
    for (auto _ : state) {
        if (!pexhost::read_file_text(settings_file().path(), text))
            state.SkipWithError("cannot read the settings file");
        pexhost::IniFile file = pexhost::IniFile::parse(text);
        benchmark::DoNotOptimize(file);
    }
}
BENCHMARK(one_read_and_parse);

void one_parse_from_memory(benchmark::State &state) {
    const std::string &text = settings_file().text();
    for (auto _ : state) {
        pexhost::IniFile file = pexhost::IniFile::parse(text);
        benchmark::DoNotOptimize(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(one_parse_from_memory);

} // namespace

BENCHMARK_MAIN();
