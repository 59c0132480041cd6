// Fuzzes the outbox file reader: any bytes must either be refused or decode to a message
// that encodes back to exactly those bytes (the format has one way of writing a message).
#include "pexhost/jam/Outbox.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    pexhost::WaitingMessage waiting;
    if (pexhost::decode_waiting_message(bytes, waiting) && pexhost::encode_waiting_message(waiting) != bytes)
        std::abort();
    return 0;
}
