/*
 * Tests rrm::JsonReader, a read-only view of a parsed JSON document. The tests cover parsing and
 * the compact text the reader gives back, converting members to int and string with their
 * fallbacks, child views that outlive a move of their source, arena choices and limits, and whole
 * documents read from file descriptors and pipes. Every failure case is expected to produce an
 * empty reader. An empty reader reads as null and answers each query with 0, "" or false. The
 * descriptor tests use the TempDir fixture, which records each file it writes and removes the
 * files and the folder in TearDown. One pipe test forks a child that watches the parent through
 * /proc and sends it a signal at the right moment.
 */
#include "JsonReader.h"

#include "LogFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using rrm::JsonReader;

// ---------------------------------------------------------------- parsing

struct ParseCase {
    // Used only as the SCOPED_TRACE label.
    const char* name;
    const char* text;
    // Expected true both for text that fails to parse and for a literal null, so is_null alone
    // does not tell the two apart.
    bool is_null;
    // size() counts the elements of an array only: the rows show 0 for an object with members and
    // for a scalar.
    int size;
    // Expected compact text. Every failure gives "null", the same as a literal null.
    const char* compact;
};

TEST(JsonReaderParse, OutcomeAndCompactText)
{
    // In the duplicate row, the later "a" keeps its own position and the earlier one is dropped,
    // so "b" comes first: {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}.
    const ParseCase cases[] = {
        {"empty text", "", true, 0, "null"},
        {"blanks only", "   ", true, 0, "null"},
        {"trailing content", "{} x", true, 0, "null"},
        {"unterminated", "[1,2", true, 0, "null"},
        {"single quotes are not JSON", "{'a':1}", true, 0, "null"},
        {"comment is not JSON", "// c\n{}", true, 0, "null"},
        {"literal null", "null", true, 0, "null"},
        {"empty object", "{}", false, 0, "{}"},
        {"object size is 0", "{\"a\":[1,2]}", false, 0, "{\"a\":[1,2]}"},
        {"array", " [1, \"x\", null] ", false, 3, "[1,\"x\",null]"},
        {"whitespace dropped, order kept", "{ \"b\" : 1 ,\n \"a\" : [ true , false ] }", false, 0,
         "{\"b\":1,\"a\":[true,false]}"},
        {"last duplicate wins at its own place", "{\"a\":1,\"b\":2,\"a\":3}", false, 0,
         "{\"b\":2,\"a\":3}"},
        {"top-level scalar", "17", false, 0, "17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonReader r(c.text);
        EXPECT_EQ(c.is_null, r.is_null());
        EXPECT_EQ(c.size, r.size());
        EXPECT_STREQ(c.compact, r.to_string());
        // Comparing both accessors checks that the view and the C string agree.
        EXPECT_EQ(std::string_view(c.compact), r.to_string_view());
    }
}

TEST(JsonReaderParse, NullTextIsEmpty)
{
    // A null pointer is taken like empty text.
    JsonReader r(static_cast<const char*>(nullptr));
    EXPECT_TRUE(r.is_null());
    EXPECT_STREQ("null", r.to_string());
}

TEST(JsonReaderParse, DepthLimitIs512)
{
    // 512 opening brackets nest 512 arrays, the deepest depth that still parses. One more level
    // makes the whole document fail.
    std::string ok(512, '[');
    ok += std::string(512, ']');
    EXPECT_FALSE(JsonReader(ok.c_str()).is_null());
    std::string deep(513, '[');
    deep += std::string(513, ']');
    EXPECT_TRUE(JsonReader(deep.c_str()).is_null());
}

TEST(JsonReaderParse, DuplicateKeysInLargeObjectKeepLast)
{
    // Twenty distinct keys k0..k19, then a repeat of k3, so the object has 21 members and the last
    // value for k3 is the one kept.
    std::string text = "{";
    for (int i = 0; i < 20; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":300}";
    JsonReader r(text.c_str());
    EXPECT_EQ(300, r.get_int("k3"));
    EXPECT_EQ(19, r.get_int("k19"));
    EXPECT_EQ(0, r.get_int("k20"));
    EXPECT_TRUE(r.has("k0"));
    // Key lookup compares exact bytes, so case matters.
    EXPECT_FALSE(r.has("K0"));
}

TEST(JsonReaderParse, CopyThrowsLogicError)
{
    JsonReader r("{\"a\":1}");
    try {
        // Copy construction throws instead of sharing or duplicating the document. The message
        // ends in a newline.
        JsonReader copy(r);
        FAIL() << "copy succeeded";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Copy JsonReader not allowed\n", e.what());
    }
    // The failed copy leaves the source intact and usable.
    EXPECT_EQ(1, r.get_int("a"));
}

// ------------------------------------------------------------- conversion

// One member per row, read both by key and (from an array of the same
// values) by index.
struct IntCase {
    // Inserted as the value of key "v" in an object, and as one element of a shared array.
    const char* json; // the member value as JSON text
    int expected;
};

// Numbers wrap to their low 32 bits: 3000000000 − 2^32 = −1294967296, 4294967297 gives 1, and
// INT64_MAX and UINT64_MAX both give −1. Floats give 0 even when whole, as 5.0 shows. Strings may
// have leading blanks and one sign, but no trailing text. A string in int64 range wraps the same
// way, so "-2147483649" + 2^32 = 2147483647. A string beyond int64, or one with an embedded NUL,
// gives 0.
const IntCase kIntCases[] = {
    {"42", 42},
    {"-7", -7},
    {"0", 0},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"3000000000", -1294967296},
    {"4294967297", 1},
    {"-4294967297", -1},
    {"9223372036854775807", -1},
    {"18446744073709551615", -1},
    {"true", 1},
    {"false", 0},
    {"2.5", 0},
    {"5.0", 0},
    {"-1e2", 0},
    {"null", 0},
    {"[1]", 0},
    {"{\"a\":1}", 0},
    {"\"12\"", 12},
    {"\" 12\"", 12},
    {"\"\\t\\n 9\"", 9},
    {"\"+7\"", 7},
    {"\"-12\"", -12},
    {"\"12 \"", 0},
    {"\"1e3\"", 0},
    {"\"0x10\"", 0},
    {"\"2.5\"", 0},
    {"\"\"", 0},
    {"\" \"", 0},
    {"\"+-5\"", 0},
    {"\"abc\"", 0},
    {"\"4294967297\"", 1},
    {"\"-2147483649\"", 2147483647},
    {"\"9223372036854775807\"", -1},
    {"\"9223372036854775808\"", 0},
    {"\"-9223372036854775809\"", 0},
    {"\"1\\u00002\"", 0},
    {"\"7\\u0000\"", 0},
};

TEST(JsonReaderConversion, GetIntByKey)
{
    for (const auto& c : kIntCases) {
        SCOPED_TRACE(c.json);
        // Wraps each row as the member "v" of its own one-member object.
        std::string text = std::string("{\"v\":") + c.json + "}";
        JsonReader r(text.c_str());
        // A row whose JSON text is malformed would fail here rather than silently read 0.
        ASSERT_FALSE(r.is_null());
        EXPECT_EQ(c.expected, r.get_int("v"));
    }
}

TEST(JsonReaderConversion, GetIntByIndex)
{
    std::string text = "[";
    for (const auto& c : kIntCases) {
        // The size is above 1 once an element follows the "[", so a comma goes before every
        // element but the first.
        if (text.size() > 1)
            text += ",";
        text += c.json;
    }
    text += "]";
    JsonReader r(text.c_str());
    ASSERT_EQ(static_cast<int>(std::size(kIntCases)), r.size());
    for (int i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(kIntCases[i].json);
        EXPECT_EQ(kIntCases[i].expected, r.get_int(i));
    }
    // Indices outside [0, size) read as 0.
    EXPECT_EQ(0, r.get_int(-1));
    EXPECT_EQ(0, r.get_int(r.size()));
}

TEST(JsonReaderConversion, GetIntOutsideItsContainerKind)
{
    JsonReader obj("{\"0\":5}");
    // Index access on an object and key access on an array both fall back to 0, whatever the
    // members hold.
    EXPECT_EQ(0, obj.get_int(0)); // an object is not indexed
    JsonReader arr("[5]");
    EXPECT_EQ(0, arr.get_int("0")); // an array has no members
    EXPECT_EQ(5, arr.get_int(0));
    EXPECT_EQ(0, obj.get_int(static_cast<const char*>(nullptr)));
}

TEST(JsonReaderConversion, TryGetIntOnlyForNumbers)
{
    JsonReader r("{\"i\":-3,\"u\":18446744073709551615,\"big\":4294967297,\"f\":7.0,"
                 "\"b\":true,\"s\":\"12\",\"n\":null,\"a\":[1],\"o\":{}}");
    struct {
        const char* key;
        std::optional<int> expected;
    } cases[] = {
        {"i", -3},   {"u", -1},
        {"big", 1},  {"f", 0},
        {"b", std::nullopt}, {"s", std::nullopt},
        {"n", std::nullopt}, {"a", std::nullopt},
        {"o", std::nullopt}, {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.expected, r.try_get_int(c.key));
    }
    // Key access on an array, and any key on an empty reader, give nullopt.
    EXPECT_EQ(std::nullopt, JsonReader("[1]").try_get_int("0"));
    EXPECT_EQ(std::nullopt, JsonReader("").try_get_int("i"));
}

// int_in_range is true when get_int returns the whole value unchanged. "sbig" is 4294967236, which
// wraps to 4294967236 − 2^32 = −60, so it is out of range. Values that get_int maps to 0
// regardless of size count as in range.
TEST(JsonReaderConversion, IntInRangeWhenGetIntKeepsTheWholeNumber)
{
    JsonReader r("{\"min\":-2147483648,\"max\":2147483647,\"below\":-2147483649,"
                 "\"above\":2147483648,\"u\":18446744073709551615,\"tera\":-1000000000000,"
                 "\"s\":\"-61\",\"sbig\":\"4294967236\",\"sbad\":\"12x\",\"f\":1e12,"
                 "\"b\":true,\"n\":null,\"t\":\"text\",\"a\":[1]}");
    struct {
        const char* key;
        bool in_range;
    } cases[] = {
        {"min", true},   {"max", true},   {"below", false}, {"above", false},
        {"u", false},    {"tera", false}, {"s", true},      {"sbig", false},
        // What get_int reads as 0 anyway.
        {"sbad", true},  {"f", true},     {"b", true},      {"n", true},
        {"t", true},     {"a", true},     {"missing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.in_range, r.int_in_range(c.key));
    }
}

// Calls the string conversion directly. "010" is decimal 10, not octal. "2147483648" wraps to
// INT_MIN, and 4294967296 = 2^32 has low 32 bits of zero. INT64_MIN likewise has low 32 bits of
// zero, while anything beyond int64 gives 0.
TEST(JsonStringToInt, Table)
{
    struct {
        std::string text;
        int expected;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"-0", 0},
        {"  \t\n5", 5},
        {"+5", 5},
        {"5 ", 0},
        {"5x", 0},
        {"x5", 0},
        {"--5", 0},
        {"0x1A", 0},
        {"010", 10},
        {"1.0", 0},
        {"2147483648", -2147483647 - 1},
        {"4294967296", 0},
        {"-9223372036854775808", 0},
        {"9223372036854775808", 0},
        {"99999999999999999999999", 0},
        {std::string("12\0", 3), 0},
        {std::string("\0" "12", 3), 0},
    };
    for (const auto& c : cases) {
        // The trace shows the size because embedded NULs do not show in the quoted text.
        SCOPED_TRACE("'" + c.text + "' size " + std::to_string(c.text.size()));
        EXPECT_EQ(c.expected, rrm::json_string_to_int(c.text));
    }
}

TEST(JsonStringToInt, ErrnoFromEarlierCallDoesNotLeak)
{
    // A stale ERANGE left by an earlier call must not be taken as an overflow when converting "8".
    errno = ERANGE;
    EXPECT_EQ(8, rrm::json_string_to_int("8"));
}

// ---------------------------------------------------------------- strings

TEST(JsonReaderStrings, GetStringNeverNull)
{
    // Forty characters, long enough that the string is not a trivially short one.
    const std::string long_text(40, 'L');
    const std::string text = "{\"s\":\"abc\",\"long\":\"" + long_text +
                             "\",\"n\":5,\"z\":null,\"nul\":\"a\\u0000b\",\"e\":\"\","
                             "\"arr\":[\"x\",7,\"" + long_text + "\"]}";
    JsonReader r(text.c_str());
    struct {
        const char* key;
        std::string expected;
    } cases[] = {
        {"s", "abc"}, {"long", long_text}, {"n", ""}, {"z", ""},
        {"nul", "a"}, {"e", ""},           {"arr", ""}, {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // get_string never returns null. Members that are not strings, and missing members, give
        // "".
        const char* s = r.get_string(c.key);
        ASSERT_NE(nullptr, s);
        // For "nul", the C string ends at the decoded NUL, so only "a" is seen.
        EXPECT_EQ(c.expected, s);
    }
    JsonReader arr = r.child("arr");
    EXPECT_STREQ("x", arr.get_string(0));
    EXPECT_STREQ("", arr.get_string(1));
    EXPECT_EQ(long_text, arr.get_string(2));
    // Index 3 is one past the end of the three-element array.
    EXPECT_STREQ("", arr.get_string(3));
    EXPECT_STREQ("", arr.get_string(-1));
    // Index access on an object gives "".
    EXPECT_STREQ("", r.get_string(0));
    EXPECT_STREQ("", JsonReader("").get_string("s"));
    EXPECT_STREQ("", r.get_string(static_cast<const char*>(nullptr)));
}

TEST(JsonReaderStrings, ToStringOfChildAndReuse)
{
    JsonReader r("{\"a\":{\"x\":[1,{\"y\":\"\\u00e9\\n\"}]},\"b\":2.5}");
    JsonReader a = r.child("a");
    EXPECT_STREQ("{\"x\":[1,{\"y\":\"\xc3\xa9\\n\"}]}", a.to_string());
    EXPECT_STREQ("[1,{\"y\":\"\xc3\xa9\\n\"}]", a.child("x").to_string());
    EXPECT_STREQ("2.5", r.child("b").to_string());
    // The text is rebuilt on each call and kept by the reader until the next.
    const char* first = r.to_string();
    EXPECT_STREQ("{\"a\":{\"x\":[1,{\"y\":\"\xc3\xa9\\n\"}]},\"b\":2.5}", first);
    // Copied before to_string_view, since that call may rebuild the text.
    const std::string kept(first);
    EXPECT_EQ(kept, r.to_string_view());
}

// ------------------------------------------------------------ empty/views

TEST(JsonReaderViews, ChildrenOfMissingAreEmpty)
{
    JsonReader r("{\"a\":{\"b\":1},\"n\":null,\"arr\":[10,20]}");
    std::vector<JsonReader> empties;
    // Each entry is a different way to reach nothing: a missing key, a child of missing, a member
    // of a number, an index on an object, indices −1 and 2 on a two-element array, a key on an
    // array, invalid text, and a null key. Each temporary is moved into the vector.
    empties.push_back(r.child("missing"));
    empties.push_back(r.child("missing").child("deeper"));
    empties.push_back(r.child("a").child("b").child("c"));
    empties.push_back(r.child(0));
    empties.push_back(r.child("arr").child(-1));
    empties.push_back(r.child("arr").child(2));
    empties.push_back(r.child("arr").child("0"));
    empties.push_back(JsonReader("oops").child("a"));
    empties.push_back(r.child(static_cast<const char*>(nullptr)));
    for (std::size_t i = 0; i < empties.size(); ++i) {
        SCOPED_TRACE(i);
        const JsonReader& e = empties[i];
        // Every query on such a view gives the same answers as an empty reader.
        EXPECT_TRUE(e.is_null());
        EXPECT_EQ(0, e.size());
        EXPECT_EQ(0, e.get_int("x"));
        EXPECT_EQ(0, e.get_int(0));
        EXPECT_FALSE(e.has("x"));
        EXPECT_STREQ("", e.get_string("x"));
        EXPECT_STREQ("null", e.to_string());
        EXPECT_EQ("null", e.to_string_view());
    }
}

TEST(JsonReaderViews, HasSeesNullMembers)
{
    JsonReader r("{\"n\":null,\"a\":[]}");
    // has() is true for a member whose value is null, and that member's child is null too. has()
    // is therefore the only way to tell a null member from a missing one.
    EXPECT_TRUE(r.has("n"));
    EXPECT_TRUE(r.child("n").is_null());
    EXPECT_TRUE(r.has("a"));
    EXPECT_FALSE(r.child("a").is_null());
    EXPECT_EQ(0, r.child("a").size());
    EXPECT_FALSE(r.has("x"));
    // Array indices are not keys.
    EXPECT_FALSE(JsonReader("[1]").has("0"));
}

TEST(JsonReaderViews, MoveKeepsDocumentAndViews)
{
    const std::string long_text(64, 'q');
    std::string text = "{\"a\":{\"v\":5,\"s\":\"" + long_text + "\"},\"list\":[1,2,3],\"t\":\"short\"}";
    // Runs twice: once with the default constructor, and once with 8192 given as the second
    // argument.
    for (int owned_arena = 0; owned_arena < 2; ++owned_arena) {
        SCOPED_TRACE(owned_arena ? "owned arena" : "heap");
        auto source = owned_arena ? std::make_unique<JsonReader>(text.c_str(), std::size_t{8192})
                                  : std::make_unique<JsonReader>(text.c_str());
        JsonReader view_a = source->child("a");
        JsonReader view_list = source->child("list");
        // A pointer into the document, compared later to show that a move does not relocate the
        // string.
        const char* s_before = source->child("a").get_string("s");

        JsonReader moved(std::move(*source));
        // The moved-from reader becomes empty and answers like one.
        EXPECT_TRUE(source->is_null());
        EXPECT_STREQ("null", source->to_string());
        EXPECT_EQ(0, source->get_int("t"));
        // Destroys the moved-from reader before the views are used, so the views cannot be
        // depending on it.
        source.reset(); // the moved-from reader owns nothing any more

        EXPECT_EQ(5, moved.child("a").get_int("v"));
        EXPECT_STREQ("short", moved.get_string("t"));
        EXPECT_EQ(5, view_a.get_int("v"));
        EXPECT_EQ(long_text, view_a.get_string("s"));
        // Pointer equality: the moved reader hands out the very same bytes as before.
        EXPECT_EQ(s_before, moved.child("a").get_string("s"));
        EXPECT_EQ(3, view_list.size());
        EXPECT_EQ(2, view_list.get_int(1));

        // A moved view still points at the same value.
        JsonReader view_moved(std::move(view_a));
        EXPECT_EQ(5, view_moved.get_int("v"));
        // Moving a view empties the source view.
        EXPECT_TRUE(view_a.is_null());
    }
}

// ------------------------------------------------------------------ arenas

TEST(JsonReaderArena, GivenArenaIsRestoredAfterParse)
{
    yajson::MonotonicArena outer(256);
    yajson::MonotonicArena given(1024);
    // current_arena is global state, and each reader must leave it as it found it.
    yajson::current_arena = &outer;
    {
        // Both a given arena and an owned one (a size_t argument) must restore the previous
        // current_arena, whether parsing succeeds or fails.
        JsonReader ok("{\"s\":\"a string longer than fifteen\"}", &given);
        EXPECT_EQ(&outer, yajson::current_arena);
        JsonReader bad("{\"s\":", &given);
        EXPECT_EQ(&outer, yajson::current_arena);
        EXPECT_TRUE(bad.is_null());
        EXPECT_STREQ("a string longer than fifteen", ok.get_string("s"));
        JsonReader owned("[\"another string longer than fifteen\"]", std::size_t{0});
        EXPECT_EQ(&outer, yajson::current_arena);
        EXPECT_STREQ("another string longer than fifteen", owned.get_string(0));
        JsonReader owned_bad("[1,", std::size_t{100});
        EXPECT_EQ(&outer, yajson::current_arena);
        EXPECT_TRUE(owned_bad.is_null());
    }
    // Reset so that no later test sees a pointer to outer, which is destroyed at the end of this
    // function.
    yajson::current_arena = nullptr;
}

// A reader's own arena with a limit: a document that needs more stops being
// built there (the reader is empty and says why), and the arena never takes
// more than the limit.
TEST(JsonReaderArena, ALimitedArenaStopsADocumentThatOutgrowsIt)
{
    // 64 KiB of one-member objects take some 128 times their text once
    // parsed (docs/design/json.md): about 8 MiB.
    std::string costly = "[";
    // Appends 8-byte elements until the text reaches 64 KiB.
    while (costly.size() < 64 * 1024)
        costly += "{\"a\":0},";
    costly += "{\"a\":0}]";
    const std::size_t mib = 1024 * 1024;
    struct Case {
        const char* what;
        const std::string& text;
        std::size_t limit;
        bool parsed;
    };
    const std::string small = "{\"a\":[1,2,3],\"b\":\"a string longer than fifteen\"}";
    const Case cases[] = {
        {"small document within the limit", small, mib, true},
        {"costly document beyond the limit", costly, mib, false},
        {"costly document without a limit", costly, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third argument is the limit; the last row shows that 0 means none.
        JsonReader reader(c.text.c_str(), std::size_t{8192}, c.limit);
        EXPECT_EQ(c.parsed, !reader.is_null());
        EXPECT_EQ(!c.parsed, reader.arena_limit_reached());
        // Checked only with a limit, since with none arena_bytes has no bound to respect.
        if (c.limit != 0) {
            EXPECT_LE(reader.arena_bytes(), c.limit);
        }
    }
    JsonReader unlimited(costly.c_str(), std::size_t{8192}, 0);
    // Shows that the costly document really needs more than the 1 MiB limit in the second row.
    EXPECT_GT(unlimited.arena_bytes(), 4 * mib);
}

// --------------------------------------------------------------- descriptors

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh folder for each test, so that tests never share files.
        dir_ = testsupport::make_temp_folder("jsonreader");
    }
    void TearDown() override
    {
        // Removes only the files write_file recorded, then the folder.
        for (const auto& f : files_)
            ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string write_file(const std::string& name, const std::string& content)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before anyone opens it.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

using JsonReaderFd = TempDir;

TEST_F(JsonReaderFd, ReadsWholeFileInManyChunks)
{
    std::string text = "{\"list\":[";
    for (int i = 0; i < 3000; ++i)
        text += (i ? "," : "") + std::to_string(i);
    text += "],\"end\":\"done\"}";
    // More than three times 4096 bytes, so the reader cannot get the file in one small read.
    ASSERT_GT(text.size(), 3u * 4096);
    std::string path = write_file("big.json", text);

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        JsonReader r(fd);
        EXPECT_EQ(3000, r.child("list").size());
        EXPECT_EQ(2999, r.child("list").get_int(2999));
        EXPECT_STREQ("done", r.get_string("end"));
        // The written text has no blanks, so its compact form is exactly the same text.
        EXPECT_EQ(text, r.to_string());
    }
    // Neither closed nor rewound.
    EXPECT_EQ(static_cast<off_t>(text.size()), ::lseek(fd, 0, SEEK_CUR));
    // A second reader on the same descriptor starts at end of file, reads nothing, and is empty.
    EXPECT_TRUE(JsonReader(fd).is_null()); // at the end: nothing more to read
    ::close(fd);
}

TEST_F(JsonReaderFd, EmptyOrBadInputIsEmptyReader)
{
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"blank", " \n"},
        {"truncated", "{\"a\":[1,2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_file(c.name, c.content);
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        JsonReader r(fd);
        ::close(fd);
        EXPECT_TRUE(r.is_null());
    }
    // An invalid descriptor gives an empty reader.
    EXPECT_TRUE(JsonReader(-1).is_null());
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_TRUE(JsonReader(dfd).is_null()); // read() fails with EISDIR
    ::close(dfd);
}

TEST(JsonReaderPipe, ReadsUntilWriterCloses)
{
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    const char text[] = "{\"cmd\":\"x\",\"n\":[1,2]}";
    // The writer end is closed before reading, so after the data the read reaches end of file.
    ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), ::write(p[1], text, sizeof text - 1));
    ::close(p[1]);
    JsonReader r(p[0]);
    ::close(p[0]);
    EXPECT_STREQ("x", r.get_string("cmd"));
    EXPECT_EQ(2, r.child("n").size());
}

TEST(JsonReaderPipe, ReadErrorAfterDataGivesEmptyReader)
{
    int p[2];
    // Non-blocking, so once the data is drained a read returns at once with an error instead of
    // waiting.
    ASSERT_EQ(0, ::pipe2(p, O_NONBLOCK));
    const char text[] = "{\"a\":1}";
    ASSERT_EQ(static_cast<ssize_t>(sizeof text - 1), ::write(p[1], text, sizeof text - 1));
    // The writer stays open: after the data, read() fails with EAGAIN.
    JsonReader r(p[0]);
    // Although a complete document arrived, the read error discards it: the reader is empty, not
    // {"a":1}.
    EXPECT_TRUE(r.is_null());
    EXPECT_EQ(0, r.get_int("a"));
    ::close(p[0]);
    ::close(p[1]);
}

// Counts handler calls. sig_atomic_t keeps the handler's update well defined.
volatile sig_atomic_t g_signals = 0;
// The write end of a pipe that tells another process the handler ran.
volatile sig_atomic_t g_handled_fd = -1;
// Uses only write(), which may be called in a signal handler, to report to the child.
void count_signal(int)
{
    g_signals = g_signals + 1;
    if (g_handled_fd >= 0) {
        const ssize_t n = ::write(g_handled_fd, "s", 1);
        (void)n;
    }
}

// Whether `pid` is blocked in read() right now.
bool blocked_in_read(pid_t pid)
{
    char path[64];
    // The first field of this file is the number of the system call the process is blocked in. For
    // a process not blocked in one, fscanf reads no matching number, and the function returns
    // false.
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f)
        return false;
    long nr = -1;
    int got = std::fscanf(f, "%ld", &nr);
    std::fclose(f);
    return got == 1 && nr == SYS_read;
}

TEST(JsonReaderPipe, ReadInterruptedBySignalIsRetried)
{
    // No SA_RESTART: the signal makes the blocked read() fail with EINTR.
    struct sigaction sa {};
    // No SA_RESTART in sa_flags: the signal makes the blocked read() fail with EINTR, and the
    // reader itself must retry.
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
    g_signals = 0;

    int p[2], handled[2];
    ASSERT_EQ(0, ::pipe(p));
    // A second pipe lets the child learn that the handler ran before it waits for the next read.
    ASSERT_EQ(0, ::pipe(handled));
    g_handled_fd = handled[1];
    const pid_t parent = ::getpid();
    // The child inherits the handler and g_handled_fd, but only the parent receives SIGUSR1.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves with _exit, so that it runs none of the test framework's exit handling.
    if (child == 0) {
        ::close(p[0]);
        ::close(handled[1]);
        // Wait until the parent sits in read(), interrupt it, and once its
        // handler has run, wait until it reads again before the data comes
        // (each wait bounded: 30 s).
        for (int i = 0; i < 3000 && !blocked_in_read(parent); ++i)
            ::usleep(10000);
        ::kill(parent, SIGUSR1);
        char ran;
        // Blocks until the handler's byte arrives. Exit code 2 marks a failed wait.
        if (::read(handled[0], &ran, 1) != 1)
            ::_exit(2);
        for (int i = 0; i < 3000 && !blocked_in_read(parent); ++i)
            ::usleep(10000);
        const char text[] = "{\"after\":\"signal\"}";
        // Writes the document and closes the pipe, so the parent's read ends at end of file.
        ssize_t n = ::write(p[1], text, sizeof text - 1);
        ::close(p[1]);
        ::_exit(n == static_cast<ssize_t>(sizeof text - 1) ? 0 : 1);
    }
    ::close(p[1]);
    ::close(handled[0]);
    // Blocks in read() inside the constructor until the child writes and closes.
    JsonReader r(p[0]);
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ::sigaction(SIGUSR1, &old, nullptr);
    g_handled_fd = -1;
    ::close(handled[1]);

    // Exit code 0 means the whole document was written.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Exactly one interruption happened, and the reader still got the full document afterwards.
    EXPECT_EQ(1, g_signals);
    EXPECT_STREQ("signal", r.get_string("after"));
}

} // namespace
