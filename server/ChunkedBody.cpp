/*
 * Decodes a chunked body as a state machine whose state, pending chunk size and line counters live
 * in the members, so one body may arrive split across any number of feed() calls. Each call walks
 * its bytes, hands chunk data to the callback in place, skips extensions and trailer lines within
 * their byte bounds, and reports how many bytes it consumed.
 */
#include "ChunkedBody.h"

#include <algorithm>

namespace {

// The digit's value, or -1 when c is not a hex digit; either letter case is accepted.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

ChunkedBody::Result ChunkedBody::feed(const char* in, size_t len,
                                      const std::function<bool(const char*, size_t)>& data,
                                      size_t& taken)
{
    size_t at = 0;
    // Leaves the decoder in kBad, so every later call fails at once, and reports the bytes
    // consumed up to and including the offending one.
    const auto bad = [&] {
        state_ = State::kBad;
        taken = at;
        return Result::kBad;
    };
    while (at < len && state_ != State::kDone) {
        if (state_ == State::kBad)
            return bad();
        if (state_ == State::kData) {
            // A chunk may end in a later call: size_ keeps the bytes still owed.
            const size_t take = std::min(size_, len - at);
            if (!data(in + at, take))
                return bad();
            at += take;
            size_ -= take;
            if (size_ == 0)
                state_ = State::kDataCr;
            continue;
        }
        const char c = in[at++];
        switch (state_) {
        case State::kSize: {
            const int value = hex_value(c);
            if (value >= 0) {
                // 15 digits hold any size a bound could allow.
                if (++digits_ > 15)
                    return bad();
                // For "1A", size_ goes 0, then 1, then 26.
                size_ = size_ * 16 + static_cast<size_t>(value);
                ++line_;
                break;
            }
            // A size line with no digit before its delimiter is rejected.
            if (digits_ == 0)
                return bad();
            if (c == '\r')
                state_ = State::kSizeLf;
            else if (c == ';' || c == ' ' || c == '\t')
                state_ = State::kExtension;
            else
                return bad();
            ++line_;
            break;
        }
        case State::kExtension:
            // line_ counts the digits and the extension bytes of one size line together.
            if (++line_ > kMaxLineBytes)
                return bad();
            if (c == '\r')
                state_ = State::kSizeLf;
            break;
        case State::kSizeLf:
            if (c != '\n')
                return bad();
            line_ = 0;
            digits_ = 0;
            // Size 0 marks the last chunk, so the trailer follows.
            state_ = size_ == 0 ? State::kTrailerStart : State::kData;
            break;
        case State::kDataCr:
            if (c != '\r')
                return bad();
            state_ = State::kDataLf;
            break;
        case State::kDataLf:
            if (c != '\n')
                return bad();
            state_ = State::kSize;
            break;
        case State::kTrailerStart:
            if (c == '\r') {
                state_ = State::kEndLf;
                break;
            }
            state_ = State::kTrailerLine;
            [[fallthrough]];
        case State::kTrailerLine:
            // trailer_ is never reset, so the bound covers all trailer lines together.
            if (++trailer_ > kMaxTrailerBytes)
                return bad();
            if (c == '\r')
                state_ = State::kTrailerLf;
            break;
        case State::kTrailerLf:
            if (c != '\n')
                return bad();
            state_ = State::kTrailerStart;
            break;
        case State::kEndLf:
            if (c != '\n')
                return bad();
            state_ = State::kDone;
            break;
        default:
            return bad();
        }
    }
    // The loop stops at kDone, so bytes after the final LF stay untaken.
    taken = at;
    return state_ == State::kDone ? Result::kDone : Result::kMore;
}
