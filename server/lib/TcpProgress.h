#pragma once
// What a TCP peer has taken of what was sent to it: the bytes it has
// acknowledged, which grow as long as it reads (its receive window opens
// again), however slowly, and stop when it reads nothing.

#include <cstdint>

namespace rrm {

// The connection's acknowledged bytes (Linux's tcpi_bytes_acked); 0 when the
// kernel does not say.
uint64_t tcp_bytes_acked(int fd);

}  // namespace rrm
