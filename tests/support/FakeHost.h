// A recording host for the module's tests: it fills the service table and data block of a
// real PexHeader, as a host does at load, and writes every service call into a transcript.
// It also keeps the handler registrations and fires the key and carrier events through them.
#ifndef QUENLOW_TESTS_MODULE_FAKEHOST_H
#define QUENLOW_TESTS_MODULE_FAKEHOST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pex/pex.h"

class FakeHost {
public:
    struct Registration {
        std::int16_t kind;
        void* handler;
        void* context;
    };

    FakeHost() = default;
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
    ~FakeHost();

    // Fills header's services and data and makes this the host the services report to.
    void attach(PexHeader& header);

    // One line per service call, in order, for example
    //   Print "\nQuenlow %s" => "\nQuenlow 1.2"
    //   ReadIniValue "/sys/QUENLOW.INI" "MsgFile_1" 80
    //   InstallHandler 6 OnSysopKey header
    // Texts are quoted with C escapes; bytes outside printable ASCII appear as \xHH.
    std::vector<std::string> calls;
    // The calls of one service only.
    std::vector<std::string> callsOf(std::string_view service) const;
    // Everything printed with HostPrint, bytes as they would reach the terminal.
    std::string screen;

    // INI values by key; a key that is absent reads as the empty text.
    std::map<std::string, std::string> ini;
    // Keys the sysop or caller will press; HostWaitKey skips keys it was not told to accept.
    std::deque<char> keys;

    // The data the module reads.
    std::array<unsigned char, PEX_USER_RECORD_SIZE> user{};
    std::array<unsigned char, 3> date{};
    std::array<unsigned char, 3> time{};
    std::array<unsigned char, 256> systemRecord{};
    void setMenuName(std::string text);
    void setTextF(std::string text);
    void setSysPath(std::string text);
    void setValueB(std::int32_t value);
    void setUserText(std::size_t offset, std::size_t size, std::string_view text);
    void setUserWord(std::size_t offset, std::uint16_t value);
    std::uint16_t userWord(std::size_t offset) const;
    void setSysopName(std::string_view text);

    // Handlers as the host holds them, in the order of installation; like the host, it keeps
    // a (kind, handler, context) installed twice once.
    std::vector<Registration> handlers;
    // A name for a handler in the transcript; unnamed ones appear as handler#1, handler#2...
    void nameHandler(void* handler, std::string name);
    // The sysop presses a key: kind 6 handlers in order until one takes it. True if taken.
    // Here and at a carrier drop, a handler removed by one called before it is skipped.
    bool pressKey(std::uint16_t key);
    // The carrier drops: every kind 7 handler once, in order. Their results.
    std::vector<std::int16_t> dropCarrier();

    // The text of bytes with C escapes, in double quotes.
    static std::string Quoted(std::string_view bytes);

    // Entry points of the service table; public so the C callbacks can reach them.
    void record(std::string line) { calls.push_back(std::move(line)); }
    std::string handlerName(void* handler);
    std::string contextName(void* context) const;
    bool isHeader(const void* context) const { return context == header_; }

    static FakeHost* current;

private:
    PexHeader* header_ = nullptr;
    std::string menuName_;
    std::string textF_;
    std::string sysPath_;
    std::map<void*, std::string> handlerNames_;
    int unnamedHandlers_ = 0;
};

#endif // QUENLOW_TESTS_MODULE_FAKEHOST_H
