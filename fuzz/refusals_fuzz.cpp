// Fuzzes the list of refused names and the lift's rewrite of it: the first line of the input
// is a name, the rest a list. The lines put back together are the list, byte for byte; the
// list without the name's lines is the list with exactly those lines left out, in order, and
// none of what remains refuses the name.
#include "pexhost/refusals/RefusalList.h"
#include "pexhost/users/UserName.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view name = input.substr(0, end);
    const std::string_view list = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    const std::string key = pexhost::name_key(name);

    std::string whole, kept;
    std::size_t matching = 0;
    for (const pexhost::ListLine &line : pexhost::split_list(list)) {
        if (line.offset != whole.size())
            std::abort();
        whole += line.bytes;
        if (!key.empty() && line.key == key)
            ++matching;
        else
            kept += line.bytes;
    }
    if (whole != list)
        std::abort();
    std::size_t removed = 0;
    const std::string lifted = pexhost::list_without(list, key, removed);
    if (removed != matching || lifted != kept)
        std::abort();
    for (const pexhost::ListLine &line : pexhost::split_list(lifted))
        if (!key.empty() && line.key == key)
            std::abort();
    return 0;
}
