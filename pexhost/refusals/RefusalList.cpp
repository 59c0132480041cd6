// Splitting the list of refused names into lines and taking one name's lines out. The
// matching is the login check's own (refused_key), so what is lifted is what was refused.
#include "pexhost/refusals/RefusalList.h"

#include "pexhost/refusals/RefusedNames.h"

namespace pexhost {

std::vector<ListLine> split_list(std::string_view list) {
    std::vector<ListLine> lines;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = list.find('\n', start);
        ListLine line;
        line.offset = start;
        line.ends_line = end != std::string_view::npos;
        const std::size_t next = line.ends_line ? end + 1 : list.size();
        line.bytes = std::string(list.substr(start, next - start));
        line.text = std::string(list.substr(start, (line.ends_line ? end : list.size()) - start));
        if (line.ends_line && !line.text.empty() && line.text.back() == '\r')
            line.text.pop_back();
        line.key = refused_key(list.substr(start, (line.ends_line ? end : list.size()) - start));
        lines.push_back(std::move(line));
        start = next;
    }
    return lines;
}

std::string list_without(std::string_view list, std::string_view key, std::size_t &removed) {
    removed = 0;
    std::string kept;
    kept.reserve(list.size());
    for (const ListLine &line : split_list(list)) {
        if (!key.empty() && line.key == key) {
            ++removed;
            continue;
        }
        kept += line.bytes;
    }
    return kept;
}

} // namespace pexhost
