/*
 * Decides whether a well-formed UTF-8 sequence starts at a byte. It takes the length from the lead
 * byte, checks each continuation byte and rebuilds the code point so overlong, surrogate and
 * out-of-range forms are rejected.
 */
#include "Utf8.h"

#include <cstdint>

namespace rrm {

std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t size, std::size_t at)
{
    const unsigned char lead = bytes[at];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;  // below it the form is overlong
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1Fu;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;  // a continuation byte, or no lead byte at all
    }
    // Checked before any continuation byte is read, so the loop stays inside the buffer.
    if (size - at < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((bytes[at + k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (bytes[at + k] & 0x3Fu);
    }
    // Example: C0 80 decodes to 0, below the least of 0x80, so this overlong form gives 0.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace rrm
