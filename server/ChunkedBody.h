#pragma once
// A request body sent with "Transfer-Encoding: chunked", decoded as its
// bytes come: the library hands them over framing and all. Only the data is
// kept (by the caller); a size line may be kMaxLineBytes long (extensions
// included, skipped) and the trailer kMaxTrailerBytes, so what a peer sends
// beside its data costs nothing kept.

#include <cstddef>
#include <functional>

class ChunkedBody {
public:
    static constexpr size_t kMaxLineBytes = 256;
    static constexpr size_t kMaxTrailerBytes = 8192;

    enum class Result {
        kMore,  // all taken, more to come
        kDone,  // the last chunk and the trailer are through
        kBad,   // not chunked framing, or `data` refused a piece
    };

    // Takes `len` bytes; each piece of data goes to `data`, which refuses it
    // (returns false) beyond the caller's bounds. Bytes after the end are
    // not read: `taken` tells how many were.
    Result feed(const char* in, size_t len, const std::function<bool(const char*, size_t)>& data,
                size_t& taken);
    bool done() const { return state_ == State::kDone; }

private:
    enum class State {
        kSize,
        kExtension,
        kSizeLf,
        kData,
        kDataCr,
        kDataLf,
        kTrailerStart,
        kTrailerLine,
        kTrailerLf,
        kEndLf,
        kDone,
        kBad,
    };
    State state_ = State::kSize;
    size_t size_ = 0;
    size_t digits_ = 0;
    size_t line_ = 0;
    size_t trailer_ = 0;
};
