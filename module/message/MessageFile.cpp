// Reading of a message file into MessageLines: the file's first bytes, as many as 60 slots
// can take, are read in one go, cut into slots as a bounded line read would cut them, and
// every slot is then expanded in order. The file is open only while it is read.
#include "module/message/MessageFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "module/message/ExpandMacros.h"

std::array<HeapText, MessageSlotCount> MessageLines;
std::int16_t MessageLineCount = 0;

void LoadMessageFile(const char* path) {
    // Every load starts from an empty table, so no line of an earlier load can be posted.
    for (HeapText& line : MessageLines)
        line.clear();
    MessageLineCount = 0;

    // No slot holds more than MessageReadCapacity - 1 bytes, so what 60 slots can take is
    // all that is read. A read that returns less than it was asked for has met the file's
    // end: an open, one read and a close for any message file.
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return;
    char contents[MessageSlotCount * (MessageReadCapacity - 1)];
    std::size_t held = 0;
    while (held < sizeof contents) {
        const ssize_t got = ::read(file, contents + held, sizeof contents - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const bool shortRead = static_cast<std::size_t>(got) < sizeof contents - held;
        held += static_cast<std::size_t>(got);
        if (shortRead)
            break;
    }
    ::close(file);

    // Each slot: up to MessageReadCapacity - 1 bytes, ending after a line end if one comes
    // first; a NUL ends what the slot keeps of them.
    std::int16_t count = 0;
    std::size_t at = 0;
    while (static_cast<std::size_t>(count) < MessageSlotCount && at < held) {
        char buffer[MessageReadCapacity];
        std::size_t length = 0;
        while (length < MessageReadCapacity - 1 && at < held) {
            buffer[length] = contents[at++];
            if (buffer[length++] == '\n')
                break;
        }
        buffer[length] = '\0';
        if (!MessageLines[static_cast<std::size_t>(count)].append(buffer))
            break;
        ++count;
    }
    MessageLineCount = count;

    for (std::size_t slot = 0; slot < static_cast<std::size_t>(count); ++slot) {
        HeapText expanded = ExpandMacros(MessageLines[slot].view());
        if (expanded.complete())
            MessageLines[slot] = static_cast<HeapText&&>(expanded);
    }
}
