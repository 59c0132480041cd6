// The recording host: C entry points for the service table, each writing one transcript
// line, and the data the module reads. The variadic services format with vsnprintf, as
// the host's own printf-style services would.
#include "tests/support/FakeHost.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>

// The services are plain C functions with no argument for the host, so they find it through this
// pointer. attach() sets it and fills the header's tables; from then on a module's calls arrive in
// the Fake functions, which record them and read their answers from the host's members. One host
// is current at a time, and a later attach() takes over.
FakeHost* FakeHost::current = nullptr;

namespace {

// Formats in two passes, one to measure and one to write. The first uses a copy of the arguments
// because vsnprintf uses up the list it is given. "%d" with 42 measures 2, gets a buffer of 3 for
// the closing NUL and is cut back to 2.
std::string Format(const char* format, std::va_list arguments) {
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return "<bad format>";
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

FakeHost& Host() {
    // Throws when a service is called with no host attached, where the return below would
    // dereference null.
    if (FakeHost::current == nullptr)
        throw std::logic_error("no fake host attached");
    return *FakeHost::current;
}

extern "C" void FakeKeyOut(std::int16_t key) { Host().record("KeyOut " + std::to_string(key)); }

extern "C" void FakePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    Host().screen += text;
    // The transcript keeps the format beside the result, so a test can tell a text passed as the
    // format from one passed as an argument; screen collects the result alone.
    Host().record("Print " + FakeHost::Quoted(format) + " => " + FakeHost::Quoted(text));
}

extern "C" char FakeWaitKey(const char* accepted) {
    FakeHost& host = Host();
    char key = '\0';
    // Keys that are not accepted are used up on the way. With q, Y, N waiting and "YN" accepted, q
    // is dropped, Y returned and N left for the next call. When the keys run out the result is
    // NUL, as there is nobody to wait for.
    while (!host.keys.empty()) {
        const char next = host.keys.front();
        host.keys.pop_front();
        // strchr also finds the NUL that ends the string, so a NUL key would count as accepted
        // without the first check.
        if (next != '\0' && std::strchr(accepted, next) != nullptr) {
            key = next;
            break;
        }
    }
    host.record("WaitKey " + FakeHost::Quoted(accepted) + " => " + FakeHost::Quoted(std::string(1, key)));
    return key;
}

extern "C" void FakeLog(std::int16_t kind, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const std::string text = Format(format, arguments);
    va_end(arguments);
    Host().record("Log " + std::to_string(kind) + " " + FakeHost::Quoted(format) + " => " + FakeHost::Quoted(text));
}

extern "C" void FakeHangUp() { Host().record("HangUp"); }

extern "C" void FakePostMessage(const char* from, const char* to, const char* subject, std::int16_t area,
                                std::uint8_t isPrivate) {
    Host().record("PostMessage " + FakeHost::Quoted(from) + " " + FakeHost::Quoted(to) + " " +
                  FakeHost::Quoted(subject) + " " + std::to_string(area) + " " + std::to_string(isPrivate));
}

// A registration is identified by all three values: the same handler with another context or kind
// is a separate one.
bool SameRegistration(const FakeHost::Registration& a, const FakeHost::Registration& b) {
    return a.kind == b.kind && a.handler == b.handler && a.context == b.context;
}

bool IsInstalled(const std::vector<FakeHost::Registration>& handlers, const FakeHost::Registration& registration) {
    return std::any_of(handlers.begin(), handlers.end(), [&](const FakeHost::Registration& installed) {
        return SameRegistration(installed, registration);
    });
}

// The function type PEX_HANDLER_KINDS lists for each kind.
template <PexHandlerKind Kind> struct KindType;
// Makes one specialization of KindType for each kind in the list, so that Fire() can turn a stored
// pointer back into the function type of its kind.
#define FAKE_HOST_KIND_TYPE(id, number, name, type)                                                                    \
    template <> struct KindType<PEX_HANDLER_KIND_##id> { using Function = type; };
PEX_HANDLER_KINDS(FAKE_HOST_KIND_TYPE)
#undef FAKE_HOST_KIND_TYPE

// Calls the handlers of Kind in the order of installation with arguments, skipping those
// removed meanwhile, until one returns 1 when untilTaken; their results.
template <PexHandlerKind Kind, typename... Arguments>
std::vector<std::int16_t> Fire(const std::vector<FakeHost::Registration>& handlers, bool untilTaken,
                               Arguments... arguments) {
    std::vector<std::int16_t> results;
    // A copy: a handler may install or remove handlers while this loop runs.
    const std::vector<FakeHost::Registration> installed = handlers; // NOLINT(performance-unnecessary-copy-initialization)
    for (const FakeHost::Registration& registration : installed) {
        // handlers is the live list and installed the copy. A handler removed by an earlier one is
        // still in the copy, and this check skips it; one installed during the loop is not in the
        // copy and is first called at the next firing.
        if (registration.kind != Kind || !IsInstalled(handlers, registration))
            continue;
        // Handlers are stored as untyped pointers, so calling one is right only if it was
        // installed under the kind whose type it has.
        const auto routine = reinterpret_cast<typename KindType<Kind>::Function>(registration.handler);
        results.push_back(routine(arguments...));
        // The result that ends the loop has already been stored, so a caller sees from the last
        // element whether the event was taken.
        if (untilTaken && results.back() == 1)
            break;
    }
    return results;
}

extern "C" void FakeInstallHandler(std::int16_t kind, void* handler, void* context) {
    FakeHost& host = Host();
    host.record("InstallHandler " + std::to_string(kind) + " " + host.handlerName(handler) + " " +
                host.contextName(context));
    // As the host does, a registration installed again stays one.
    if (!IsInstalled(host.handlers, {kind, handler, context}))
        host.handlers.push_back({kind, handler, context});
}

extern "C" void FakeRemoveHandler(std::int16_t kind, void* handler, void* context) {
    FakeHost& host = Host();
    host.record("RemoveHandler " + std::to_string(kind) + " " + host.handlerName(handler) + " " +
                host.contextName(context));
    // Removing a registration that is not there is still recorded but changes nothing.
    std::erase_if(host.handlers, [&](const FakeHost::Registration& registration) {
        return SameRegistration(registration, {kind, handler, context});
    });
}

extern "C" void FakeMsgBegin(const char* line) { Host().record("MsgBegin " + FakeHost::Quoted(line)); }

extern "C" void FakeMsgAppend(const char* line) { Host().record("MsgAppend " + FakeHost::Quoted(line)); }

extern "C" void FakeSetColor(std::uint8_t attribute) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", attribute);
    Host().record(std::string("SetColor ") + text);
}

extern "C" void FakeReadIniValue(const char* path, const char* key, char* destination, std::int16_t capacity) {
    FakeHost& host = Host();
    host.record("ReadIniValue " + FakeHost::Quoted(path) + " " + FakeHost::Quoted(key) + " " + std::to_string(capacity));
    // The call is recorded before this check, so it shows in the transcript either way. Without
    // room for even the closing NUL nothing is written.
    if (capacity <= 0)
        return;
    // The value is looked up by the key alone; the path is only recorded. A missing key gives an
    // empty string.
    const auto found = host.ini.find(key);
    const std::string value = found == host.ini.end() ? std::string() : found->second;
    // One byte is kept for the NUL: a capacity of 5 takes "abcdefg" as "abcd". A longer value is
    // cut without notice.
    const std::size_t length = std::min(value.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(destination, value.data(), length);
    destination[length] = '\0';
}

} // namespace

FakeHost::~FakeHost() {
    // The data slots point into this object's buffers and would dangle after it. The header is
    // written to here, so it must outlive the host.
    if (header_ != nullptr) {
        std::fill(std::begin(header_->services), std::end(header_->services), nullptr);
        std::fill(std::begin(header_->data), std::end(header_->data), PexSlot{});
    }
    // If another host has been attached since, the pointer is that one's and stays.
    if (current == this)
        current = nullptr;
}

void FakeHost::attach(PexHeader& header) {
    // Set before the setters at the end of attach(), as they fill their slot only when a header is
    // known.
    header_ = &header;
    current = this;
    // Both tables are emptied first, so an entry that is not filled below is null or zero and not
    // left over from an earlier use of the header.
    std::fill(std::begin(header.services), std::end(header.services), nullptr);
    std::fill(std::begin(header.data), std::end(header.data), PexSlot{});
    // Every service of the contract, each by the routine named after it; a routine of
    // another type than the one listed for its number does not compile.
#define FAKE_HOST_SERVICE(id, number, name, type)                                                                      \
    static_assert(std::is_convertible_v<decltype(&Fake##name), type>,                                                  \
                  "Fake" #name " does not have the type PEX_SERVICES lists for it");                                   \
    header.services[PEX_SERVICE_##id] = reinterpret_cast<void*>(static_cast<type>(&Fake##name));
    PEX_SERVICES(FAKE_HOST_SERVICE)
#undef FAKE_HOST_SERVICE
    header.data[PEX_SLOT_USER].ptr = user.data();
    header.data[PEX_SLOT_DATE].ptr = date.data();
    header.data[PEX_SLOT_TIME].ptr = time.data();
    header.data[PEX_SLOT_RECORD_S].ptr = systemRecord.data();
    // Each of these three setters gets a copy of its own stored text and moves it back, which
    // leaves the text as it was and fills the slot. So a text set before attach() reaches the
    // module too.
    setMenuName(menuName_);
    setTextF(textF_);
    setSysPath(sysPath_);
}

std::vector<std::string> FakeHost::callsOf(std::string_view service) const {
    std::vector<std::string> selected;
    for (const std::string& call : calls) {
        // The name must be followed by a blank or the end of the line, so that a service whose
        // name begins with another's is not picked up with it. "HangUp" has no arguments and
        // matches by its length; the size is tested first, which keeps the index within the line.
        if (call.compare(0, service.size(), service) == 0 &&
            (call.size() == service.size() || call[service.size()] == ' ')) {
            selected.push_back(call);
        }
    }
    return selected;
}

void FakeHost::setMenuName(std::string text) {
    // The new text may lie in another buffer, so the slot is set again after each change; a
    // pointer the module took from the slot earlier may no longer be valid.
    menuName_ = std::move(text);
    if (header_ != nullptr)
        header_->data[PEX_SLOT_MENU_NAME].ptr = menuName_.data();
}

void FakeHost::setTextF(std::string text) {
    textF_ = std::move(text);
    if (header_ != nullptr)
        header_->data[PEX_SLOT_TEXT_F].ptr = textF_.data();
}

void FakeHost::setSysPath(std::string text) {
    sysPath_ = std::move(text);
    if (header_ != nullptr)
        header_->data[PEX_SLOT_SYS_PATH].ptr = sysPath_.data();
}

void FakeHost::setValueB(std::int32_t value) {
    // Unlike the texts, this value is kept only in the header: set before attach() it is lost, and
    // attach() clears it again.
    if (header_ != nullptr)
        header_->data[PEX_SLOT_VALUE_B].value = value;
}

void FakeHost::setUserText(std::size_t offset, std::size_t size, std::string_view text) {
    // One byte of the field stays free for the closing NUL, so a field of 5 takes at most 4
    // characters.
    if (text.size() >= size)
        throw std::length_error("user field too small for the text");
    // The whole field is cleared, not just the part the text covers, so nothing of a longer
    // earlier text is left behind it.
    std::fill_n(user.begin() + static_cast<std::ptrdiff_t>(offset), size, 0);
    std::copy(text.begin(), text.end(), user.begin() + static_cast<std::ptrdiff_t>(offset));
}

void FakeHost::setUserWord(std::size_t offset, std::uint16_t value) {
    // Words lie low byte first whatever the machine's own order: 0x1234 is stored as 34 12, and
    // userWord() puts it together the same way.
    user[offset] = static_cast<unsigned char>(value & 0xFF);
    user[offset + 1] = static_cast<unsigned char>(value >> 8);
}

std::uint16_t FakeHost::userWord(std::size_t offset) const {
    return static_cast<std::uint16_t>(user[offset] | (user[offset + 1] << 8));
}

void FakeHost::setSysopName(std::string_view text) {
    // Clears from the name to the end of the record, beyond the name itself, so anything a test
    // wants to set behind it has to be set afterwards.
    std::fill(systemRecord.begin() + PEX_SYSTEM_SYSOP_NAME, systemRecord.end(), 0);
    std::copy(text.begin(), text.end(), systemRecord.begin() + PEX_SYSTEM_SYSOP_NAME);
}

// To be called before the handler first shows up in a recorded call; lines already written keep
// the number it was given there.
void FakeHost::nameHandler(void* handler, std::string name) { handlerNames_[handler] = std::move(name); }

std::string FakeHost::handlerName(void* handler) {
    auto found = handlerNames_.find(handler);
    if (found == handlerNames_.end()) {
        // Unnamed handlers are numbered in the order they are first seen and keep that number, so
        // the transcript holds no addresses and reads the same from run to run.
        found = handlerNames_.emplace(handler, "handler#" + std::to_string(++unnamedHandlers_)).first;
    }
    return found->second;
}

std::string FakeHost::contextName(void* context) const { return isHeader(context) ? "header" : "other"; }

bool FakeHost::pressKey(std::uint16_t key) {
    const std::vector<std::int16_t> results = Fire<PEX_HANDLER_KIND_KEY>(handlers, true, key);
    // Firing stops at the first handler that returns 1, so only the last result can be a 1. With
    // no key handler installed the list is empty and the key counts as not taken.
    return !results.empty() && results.back() == 1;
}

// No result stops this one: each carrier handler still installed when its turn comes is called,
// and the results follow the order of installation.
std::vector<std::int16_t> FakeHost::dropCarrier() { return Fire<PEX_HANDLER_KIND_CARRIER>(handlers, false); }

std::string FakeHost::Quoted(std::string_view bytes) {
    std::string text = "\"";
    for (const char character : bytes) {
        // Where char is signed a byte such as 0xC9 is negative; unsigned, it falls in the range
        // tested below and prints as \xC9 and not with extra digits.
        const auto byte = static_cast<unsigned char>(character);
        switch (character) {
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\f': text += "\\f"; break;
        case '\t': text += "\\t"; break;
        case '\\': text += "\\\\"; break;
        case '"': text += "\\\""; break;
        default:
            // Everything outside printable ASCII is escaped, DEL (0x7F) included, so a transcript
            // line stays one line of plain text whatever the module sent.
            if (byte < 0x20 || byte >= 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                text += escape;
            } else {
                text += character;
            }
        }
    }
    return text + "\"";
}
