// A chunked body decoded whatever the pieces the library hands over: every
// border between two pieces, and a byte a piece, give the same data and the
// same end. Each chunk's data ends with CR LF, nothing else.

#include "ChunkedBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one decode of a whole body yields: the result of the last call to feed, the data the sink
// kept, and the sum of the counts feed reported as taken over the pieces actually fed.
struct Outcome {
    ChunkedBody::Result result = ChunkedBody::Result::kMore;
    std::string data;
    size_t taken = 0;  // of all the bytes fed
};

// Feeds the body in two pieces, [0, split) and [split, size), so a split of 0 or of size gives one
// empty piece. The sink returns false once the kept data would pass bound (1 MiB unless given),
// which the cases expect to end as kBad. For example "0\r\n\r\n" with split 2 feeds "0\r" and then
// "\n\r\n".
Outcome decode(const std::string& bytes, size_t split, size_t bound = 1 << 20)
{
    ChunkedBody body;
    Outcome out;
    const auto keep = [&](const char* data, size_t size) {
        if (out.data.size() + size > bound)
            return false;
        out.data.append(data, size);
        return true;
    };
    // Each row holds a start and an end offset; the second piece starts where the first ends, so
    // no byte is fed twice or skipped.
    const size_t pieces[][2] = {{0, split}, {split, bytes.size()}};
    for (const auto& piece : pieces) {
        size_t taken = 0;
        out.result = body.feed(bytes.data() + piece[0], piece[1] - piece[0], keep, taken);
        out.taken += taken;
        // Once feed answers kDone or kBad the second piece is not fed, so taken counts only the
        // bytes up to the end or the fault.
        if (out.result != ChunkedBody::Result::kMore)
            break;
    }
    return out;
}

TEST(ChunkedBody, DecodedAlikeWhereverThePiecesEnd)
{
    using R = ChunkedBody::Result;
    struct Case {
        const char* name;
        std::string bytes;
        R result;
        std::string data;  // kept (for kBad: kept before the fault, at least)
        size_t left = 0;   // bytes after the end, not taken
    };
    // A 300-byte extension is past the 256-byte limit, so the size line itself is refused and
    // nothing is kept.
    const std::string extension_too_long = "1;" + std::string(300, 'x') + "\r\na\r\n0\r\n\r\n";
    // The fault comes in the trailer, after chunk "a" was handed to the sink, so "a" is still
    // expected as kept.
    const std::string trailer_too_long = "1\r\na\r\n0\r\nX: " + std::string(9000, 'x') + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", R::kDone, "hello world"},
        {"capitals, extensions, trailer",
         "A;n=v\r\n0123456789\r\nb ; x\r\nabcdefghijk\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", R::kDone,
         "0123456789abcdefghijk"},
        {"nothing in it", "0\r\n\r\n", R::kDone, ""},
        {"bytes after the end", "1\r\na\r\n0\r\n\r\nPOST /", R::kDone, "a", 6},
        {"not a size", "zz\r\nhello\r\n0\r\n\r\n", R::kBad, ""},
        {"no size", "\r\nhello\r\n0\r\n\r\n", R::kBad, ""},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", R::kBad, "hel"},
        {"a bare line end", "5\nhello\n0\n\n", R::kBad, ""},
        {"a size of 16 digits", "1000000000000000\r\n", R::kBad, ""},
        {"an extension over 256 bytes", extension_too_long, R::kBad, ""},
        {"a trailer over 8 KiB", trailer_too_long, R::kBad, "a"},
        {"data over the caller's bound of 32", "21\r\n" + std::string(33, 'd') + "\r\n0\r\n\r\n",
         R::kBad, ""},
        {"not ended yet", "5\r\nhello\r\n0\r\n", R::kMore, "hello"},
        {"more than three chunks",
         "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n4\r\nghij\r\n5\r\nklmno\r\n0\r\n\r\n", R::kDone,
         "abcdefghijklmno"},
        {"data ended by a bare line feed", "5\r\nhello\n0\r\n\r\n", R::kBad, "hello"},
        {"data ended by another byte than CR", "5\r\nhelloX\n0\r\n\r\n", R::kBad, "hello"},
        {"data ended by CR alone", "5\r\nhello\r0\r\n\r\n", R::kBad, "hello"},
    };
    // Each case is decoded twice over: one byte per call, then cut in two at every offset.
    for (const Case& c : cases) {
        // A byte a piece, as a slow peer's body comes.
        {
            SCOPED_TRACE(std::string(c.name) + ", a byte at a time");
            ChunkedBody body;
            std::string kept;
            size_t taken = 0;
            R result = R::kMore;
            // The loop stops at the first result other than kMore, so bytes after the end are
            // never fed. In "bytes after the end" 11 of the 17 bytes are taken and the 6 of "POST
            // /" are left.
            for (size_t at = 0; at < c.bytes.size() && result == R::kMore; ++at) {
                size_t took = 0;
                result = body.feed(
                    c.bytes.data() + at, 1,
                    [&](const char* data, size_t size) {
                        // The same bound of 32 as decode is given below, so the hex size 21 (33
                        // bytes) in the bound case is refused either way.
                        if (kept.size() + size > 32)
                            return false;
                        kept.append(data, size);
                        return true;
                    },
                    took);
                taken += took;
            }
            EXPECT_EQ(c.result, result);
            // Only a prefix is compared: on kBad the decoder may have kept more than the bytes the
            // case lists.
            EXPECT_EQ(c.data, kept.substr(0, c.data.size()));
            if (c.result == R::kDone) {
                EXPECT_EQ(c.bytes.size() - c.left, taken);
            }
        }
        // Using <= also tries a split at the very end, where the second piece is empty.
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
            const Outcome got = decode(c.bytes, split, 32);
            // ASSERT returns from the whole test, so the first mismatching split also skips every
            // later case.
            ASSERT_EQ(c.result, got.result);
            ASSERT_EQ(c.data, got.data.substr(0, c.data.size()));
            if (c.result == R::kDone) {
                // On kDone the kept data must match exactly, with nothing beyond the expected
                // prefix.
                EXPECT_EQ(c.data, got.data);
                EXPECT_EQ(c.bytes.size() - c.left, got.taken);
            }
        }
    }
}

}  // namespace
