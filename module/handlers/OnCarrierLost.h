// The handler the host calls when the caller's carrier drops, and the upper-casing routine
// of its allowed-menu test. Outside the allowed menus the handler logs, adds the caller to
// TRASHCAN.CTL, lowers or raises the L value as configured, and always posts the message.
#ifndef QUENLOW_MODULE_HANDLERS_ONCARRIERLOST_H
#define QUENLOW_MODULE_HANDLERS_ONCARRIERLOST_H

#include <cstddef>
#include <cstdint>

#include "module/text/FixedText.h"

// 0 when the caller's menu is one of the AllowDrop menus and nothing was done, else 1.
std::int16_t OnCarrierLost() noexcept;

// Upper-cases a-z of text in place (every other byte stays) and returns a copy of the
// result. The copy is built in an 80-byte working text, so text holds at most 79 characters.
template <std::size_t Capacity> FixedText<80> UpperCaseCopy(FixedText<Capacity>& text) {
    static_assert(Capacity <= 80, "the working text holds at most 79 characters");
    FixedText<80> working;
    char* bytes = text.destination();
    const std::size_t length = text.size();
    for (std::size_t position = 0; position < length; ++position) {
        if (bytes[position] >= 'a' && bytes[position] <= 'z') {
            bytes[position] = static_cast<char>(bytes[position] - 'a' + 'A');
        }
        working.append(std::string_view(&bytes[position], 1));
    }
    return working;
}

#endif // QUENLOW_MODULE_HANDLERS_ONCARRIERLOST_H
