/*
 * Watches the bytes each accepted AP connection sends and flags one whose WebSocket frame comes
 * without a mask. The recv override below feeds every non-peeking read on a thread to that
 * thread's check. step, a small state machine, skips the request head, then each frame's header,
 * key and payload; unmasked reports a stream stopped at an unmasked frame.
 */
#include "WebsockMaskCheck.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>

namespace rrm {

namespace {

// Null on threads that set no check, so their reads pass through untouched.
thread_local WebsockMaskCheck* t_check = nullptr;

}  // namespace

void WebsockMaskCheck::set_for_this_thread(WebsockMaskCheck* check)
{
    t_check = check;
}

WebsockMaskCheck* WebsockMaskCheck::for_this_thread()
{
    return t_check;
}

void WebsockMaskCheck::add(int fd)
{
    // Assigns a fresh Stream, so a reused descriptor number starts over.
    streams_[fd] = Stream();
}

void WebsockMaskCheck::remove(int fd)
{
    streams_.erase(fd);
}

bool WebsockMaskCheck::unmasked(int fd) const
{
    auto it = streams_.find(fd);
    return it != streams_.end() && it->second.state == State::Unmasked;
}

void WebsockMaskCheck::seen(int fd, const unsigned char* data, std::size_t size)
{
    auto it = streams_.find(fd);
    if (it != streams_.end())
        step(it->second, data, size);
}

void WebsockMaskCheck::step(Stream& s, const unsigned char* data, std::size_t size)
{
    std::size_t i = 0;
    // Unmasked is final: later bytes of that stream are not looked at.
    while (i < size && s.state != State::Unmasked) {
        const unsigned char c = data[i];
        switch (s.state) {
        case State::Head:
            // Up to the empty line that ends the upgrade request.
            s.tail = (s.tail << 8) | c;
            ++i;
            // tail keeps the last four bytes; the head ends at CR LF CR LF.
            if (s.tail == 0x0d0a0d0au)
                s.state = State::Opcode;
            break;
        case State::Opcode:
            ++i;
            s.state = State::Length;
            break;
        case State::Length:
            ++i;
            // Mask bit of the second byte; e.g. 0x85 is masked with payload 5, so four key bytes
            // follow.
            if ((c & 0x80) == 0) {
                s.state = State::Unmasked;
                break;
            }
            s.payload = c & 0x7f;
            // 126 and 127 announce 2 or 8 length bytes, read big-endian in Extended.
            s.left = s.payload == 126 ? 2 : s.payload == 127 ? 8 : 0;
            if (s.left != 0) {
                s.payload = 0;
                s.state = State::Extended;
            } else {
                s.left = 4;
                s.state = State::Key;
            }
            break;
        case State::Extended:
            ++i;
            s.payload = (s.payload << 8) | c;
            if (--s.left == 0) {
                s.left = 4;
                s.state = State::Key;
            }
            break;
        case State::Key:
            ++i;
            if (--s.left == 0)
                s.state = s.payload == 0 ? State::Opcode : State::Payload;
            break;
        case State::Payload: {
            // A payload may span several reads: only what this buffer holds is skipped.
            const uint64_t skip = std::min<uint64_t>(s.payload, size - i);
            i += static_cast<std::size_t>(skip);
            s.payload -= skip;
            if (s.payload == 0)
                s.state = State::Opcode;
            break;
        }
        case State::Unmasked:
            break;
        }
    }
}

}  // namespace rrm

// The library's reads of sockets. The AP service thread's go through its
// check; every other read is the C library's own.
extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
    const ssize_t n = ::recvfrom(fd, buffer, length, flags, nullptr, nullptr);
    // Peeked bytes arrive again in a later read; counting them twice would throw the parser off.
    if (n > 0 && (flags & MSG_PEEK) == 0)
        if (rrm::WebsockMaskCheck* check = rrm::WebsockMaskCheck::for_this_thread())
            check->seen(fd, static_cast<const unsigned char*>(buffer), static_cast<size_t>(n));
    return n;
}
