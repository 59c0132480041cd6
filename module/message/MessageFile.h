// The table of message lines that the carrier-loss handler posts, and its reader.
// A load reads at most 60 slots of at most 79 bytes each from a message file and replaces
// each by its macro expansion, which is kept whole however long it grows.
#ifndef QUENLOW_MODULE_MESSAGE_MESSAGEFILE_H
#define QUENLOW_MODULE_MESSAGE_MESSAGEFILE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "module/text/HeapText.h"

inline constexpr std::size_t MessageSlotCount = 60;
// Bytes one read takes from the file, terminator included: a line of 78 characters and its
// newline fill one slot; anything longer goes on in the next slot.
inline constexpr std::size_t MessageReadCapacity = 80;

// Slots 0 to MessageLineCount - 1 hold the expanded lines of the latest load, in file
// order, each with its newline where the file had one. All other slots are empty.
extern std::array<HeapText, MessageSlotCount> MessageLines;
extern std::int16_t MessageLineCount;

// Clears every slot, then reads the file at path. A file that cannot be opened
// leaves the count at 0. Should memory run out, reading stops at the lines held so far,
// and a line whose expansion cannot be held stays as it was read.
void LoadMessageFile(const char* path);

#endif // QUENLOW_MODULE_MESSAGE_MESSAGEFILE_H
