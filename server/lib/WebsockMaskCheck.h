#pragma once
// Whether an AP connection has sent an unmasked frame. A client must mask
// every frame it sends, and a server must close a connection that does not
// (RFC 6455, 5.1: 1002); libwebsockets 4.1 takes such frames as any other
// and tells nobody. So the check looks at the bytes themselves, as the
// library reads them: the program defines `recv` (the library calls it
// through its procedure linkage table, as it calls the log entry points of
// LwsLog), which hands what the AP service thread reads to the check of
// that thread, and follows each connection's stream: the HTTP request head
// up to its empty line, then the frames' headers, their payloads skipped.
//
// The service thread's alone (connections are added, read and removed
// there): no lock. Other threads' reads pass straight through.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace rrm {

class WebsockMaskCheck {
public:
    // A connection accepted: its stream is followed from its first byte.
    void add(int fd);
    void remove(int fd);
    // Whether the connection has sent a frame without a mask.
    bool unmasked(int fd) const;
    // Bytes read from the connection, in order.
    void seen(int fd, const unsigned char* data, std::size_t size);

    // The check that reads on this thread follow (null: none).
    static void set_for_this_thread(WebsockMaskCheck* check);
    static WebsockMaskCheck* for_this_thread();

private:
    enum class State : uint8_t { Head, Opcode, Length, Extended, Key, Payload, Unmasked };
    struct Stream {
        State state = State::Head;
        // The last bytes of the head, to find its empty line.
        uint32_t tail = 0;
        // Bytes of the extended length or key still to come.
        uint8_t left = 0;
        uint64_t payload = 0;
    };
    static void step(Stream& stream, const unsigned char* data, std::size_t size);

    std::unordered_map<int, Stream> streams_;
};

}  // namespace rrm
