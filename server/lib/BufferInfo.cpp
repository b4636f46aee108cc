/*
 * Keeps one malloc'd block that grows to exactly the bytes held plus a NUL, so data reads as a C
 * string after any append, or after a reserve on an empty buffer. The buffer owns the block until
 * release hands it to the caller or clear frees it. reserve grows it ahead for a known length, so
 * later appends up to that length need no realloc. dump renders the bytes into a separate calloc'd
 * text for the Debug log, 32 bytes per line, and leaves out the middle of long buffers.
 */
#include "BufferInfo.h"

#include "Log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

BufferInfo::~BufferInfo()
{
    std::free(data);
}

char* BufferInfo::append(const void* bytes, int32_t n)
{
    if (n < 0)
        throw std::invalid_argument("BufferInfo::append: negative length");
    // Summed in 64 bits so that size plus n plus the NUL cannot wrap; past INT32_MAX the append
    // fails before anything changes.
    int64_t total = static_cast<int64_t>(size) + n + 1;
    if (total > INT32_MAX)
        throw std::bad_alloc();
    if (total > capacity) {
        char* grown = static_cast<char*>(std::realloc(data, static_cast<size_t>(total)));
        if (!grown)
            throw std::bad_alloc();
        data = grown;
        capacity = total;
    }
    // Zeroing n+1 bytes writes the terminating NUL behind the new bytes; with n 0 it only
    // terminates the block again.
    std::memset(data + size, 0, static_cast<size_t>(n) + 1);
    if (n > 0)
        std::memcpy(data + size, bytes, static_cast<size_t>(n));
    size += n;
    return data;
}

void BufferInfo::reserve(int32_t n)
{
    if (n < 0)
        throw std::invalid_argument("BufferInfo::reserve: negative length");
    const int64_t total = static_cast<int64_t>(n) + 1;
    if (total <= capacity)
        return;
    char* grown = static_cast<char*>(std::realloc(data, static_cast<size_t>(total)));
    if (!grown)
        throw std::bad_alloc();
    // A fresh block gets its NUL at once, so an empty reserved buffer reads as an empty string;
    // size stays as it was.
    if (!data)
        grown[0] = '\0';
    data = grown;
    capacity = total;
}

void BufferInfo::clear()
{
    std::free(data);
    data = nullptr;
    size = 0;
    capacity = 0;
}

char* BufferInfo::release()
{
    // The fields are reset so that the destructor does not free the block the caller now owns.
    char* block = data;
    data = nullptr;
    size = 0;
    capacity = 0;
    return block;
}

namespace {

constexpr int32_t kLineBytes = 32;
constexpr int32_t kHeadLines = 50;
constexpr int32_t kTailLines = 49;
constexpr int32_t kShortenFrom = 401;  // full lines

char* put_line(char* out, const char* bytes, int32_t n)
{
    *out++ = '\t';
    std::memcpy(out, bytes, static_cast<size_t>(n));
    out += n;
    *out++ = '\n';
    return out;
}

}  // namespace

void BufferInfo::dump() const
{
    if (!rrm::log_enabled(rrm::LOG_LEVEL_DEBUG))
        return;
    static const char heading[] = "Buffer info dump:\n";
    static const char skipped[] = "\t....part of message are skipped...\n";

    const int32_t full = size / kLineBytes;
    const int32_t rest = size % kLineBytes;
    // calloc zeroes the text, so whatever put_line writes stays NUL-terminated for the log call.
    char* text = static_cast<char*>(std::calloc(static_cast<size_t>(full + 1) * 134 + 18, 1));
    if (!text)
        throw std::bad_alloc();

    char* out = text;
    std::memcpy(out, heading, sizeof heading - 1);
    out += sizeof heading - 1;
    if (data) {
        auto line = [&](int32_t i) { out = put_line(out, data + i * kLineBytes, kLineBytes); };
        if (full >= kShortenFrom) {
            for (int32_t i = 0; i < kHeadLines; ++i)
                line(i);
            std::memcpy(out, skipped, sizeof skipped - 1);
            out += sizeof skipped - 1;
            for (int32_t i = full - kTailLines; i < full; ++i)
                line(i);
        } else {
            for (int32_t i = 0; i < full; ++i)
                line(i);
        }
        // A final partial line carries the rest; for example, 70 bytes give two full lines and one
        // line of 6 bytes.
        if (rest > 0)
            out = put_line(out, data + full * kLineBytes, rest);
    }
    RRM_DEBUG("%s", text);
    std::free(text);
}
