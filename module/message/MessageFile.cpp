// Reading of a message file into MessageLines: one bounded line read per slot, then every
// slot read is expanded in order. The file is open only while it is read.
#include "module/message/MessageFile.h"

#include <cstdio>

#include "module/message/ExpandMacros.h"

std::array<HeapText, MessageSlotCount> MessageLines;
std::int16_t MessageLineCount = 0;

void LoadMessageFile(const char* path) {
    // Every load starts from an empty table, so no line of an earlier load can be posted.
    for (HeapText& line : MessageLines)
        line.clear();
    MessageLineCount = 0;

    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return;
    std::int16_t count = 0;
    char buffer[MessageReadCapacity];
    while (static_cast<std::size_t>(count) < MessageSlotCount &&
           std::fgets(buffer, static_cast<int>(sizeof buffer), file) != nullptr) {
        if (!MessageLines[static_cast<std::size_t>(count)].append(buffer))
            break;
        ++count;
    }
    MessageLineCount = count;
    std::fclose(file);

    for (std::size_t slot = 0; slot < static_cast<std::size_t>(count); ++slot) {
        HeapText expanded = ExpandMacros(MessageLines[slot].view());
        if (expanded.complete())
            MessageLines[slot] = static_cast<HeapText&&>(expanded);
    }
}
