#pragma once
// Reading UTF-8: where names are checked and where replies are made valid,
// one reading decides what is well-formed.

#include <cstddef>

namespace rrm {

// The length in bytes of the well-formed UTF-8 sequence that starts at
// bytes[at] (at < size), or 0 where none starts there: a stray continuation
// byte, a byte that leads nothing, a sequence cut short, an overlong form, a
// surrogate, anything past U+10FFFF. An ASCII byte is a sequence of 1.
std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t size, std::size_t at);

} // namespace rrm
