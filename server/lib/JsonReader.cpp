/*
 * Wraps yajson parsing behind lenient accessors: each parsing constructor ends in parse, which
 * roots the reader at its own document or leaves it empty, and the accessors go through member or
 * element, which turn a missing node, a wrong kind or a bad index into null, so getters fall back
 * to 0, "" or an empty reader. Child readers are views into the parent's document and own nothing.
 * Integers are narrowed by keeping their low 32 bits.
 */
#include "JsonReader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace rrm {

namespace {

// Static empty text that get_string returns instead of null; it outlives any document.
const char kEmpty[] = "";
// What to_string_view gives for an empty or null reader, without serializing.
const char kNullText[] = "null";

// Puts `arena` in place as the thread's current arena for one parse and puts
// the previous one back on every way out, exceptions included.
class CurrentArena {
public:
    explicit CurrentArena(yajson::MonotonicArena* arena) : saved_(yajson::current_arena)
    {
        yajson::current_arena = arena;
    }
    ~CurrentArena() { yajson::current_arena = saved_; }
    CurrentArena(const CurrentArena&) = delete;
    CurrentArena& operator=(const CurrentArena&) = delete;

private:
    yajson::MonotonicArena* saved_;
};

// Truncation to the low 32 bits, as the wire format has always been read.
int low32(std::uint64_t v)
{
    // With the usual two's-complement conversion, 4294967297 (2^32 + 1) keeps 1 and 4294967295
    // reads as -1.
    return static_cast<int>(static_cast<std::uint32_t>(v));
}

// Turns any value into the int get_int reports: negative integers go through uint64_t so their low
// bits, and the sign of small ones, survive; true is 1; strings go through json_string_to_int;
// fractions, null, objects and arrays read as 0.
int value_to_int(const yajson::JsonValue& v)
{
    switch (v.kind()) {
    case yajson::Kind::Integer:
        return low32(static_cast<std::uint64_t>(v.as_integer()));
    case yajson::Kind::UInteger:
        return low32(v.as_uinteger());
    case yajson::Kind::Bool:
        return v.as_bool() ? 1 : 0;
    case yajson::Kind::String:
        return json_string_to_int(v.as_string());
    default:
        return 0;
    }
}

} // namespace

int json_string_to_int(std::string_view text)
{
    if (text.empty())
        return 0;
    // strtol needs a terminated copy; a NUL inside the text then ends the
    // conversion early and the whole-text check below rejects it.
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(copy.c_str(), &end, 10);
    // A partial conversion such as "12abc" stops at 'a', so end falls short and the result is 0;
    // strtol still accepts a leading sign or whitespace, so " -7" reads as -7.
    if (end != copy.c_str() + copy.size() || errno == ERANGE)
        return 0;
    return low32(static_cast<std::uint64_t>(v));
}

JsonReader::JsonReader(const char* text)
{
    parse(text);
}

JsonReader::JsonReader(const char* text, yajson::MonotonicArena* arena)
{
    CurrentArena scope(arena);
    parse(text);
}

JsonReader::JsonReader(const char* text, std::size_t arena_size) : JsonReader(text, arena_size, 0)
{
}

JsonReader::JsonReader(const char* text, std::size_t arena_size, std::size_t arena_limit)
    : arena_(std::make_unique<yajson::MonotonicArena>(arena_size == 0 ? 4096 : arena_size))
{
    arena_->set_limit(arena_limit);
    CurrentArena scope(arena_.get());
    parse(text);
}

JsonReader::JsonReader(int fd)
{
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        // A signal arriving while the file is read must not make it look
        // empty or broken.
        if (errno == EINTR)
            continue;
        return; // read error: whatever came before is not a document
    }
    if (data.empty())
        return;
    parse(data.c_str());
}

JsonReader::JsonReader(const yajson::JsonValue* node) : node_(node) {}

// node_ is rebased when it points at the source's own root_, which moves into this reader; a view
// into another document keeps its pointer. The source is left empty.
JsonReader::JsonReader(JsonReader&& other) noexcept
    : charge_(std::move(other.charge_)),
      ticket_(std::move(other.ticket_)),
      arena_(std::move(other.arena_)),
      root_(std::move(other.root_)),
      node_(other.node_ == &other.root_ ? &root_ : other.node_)
{
    other.node_ = nullptr;
}

JsonReader::JsonReader(const JsonReader&)
{
    throw std::logic_error("Copy JsonReader not allowed\n");
}

void JsonReader::parse(const char* text)
{
    if (text == nullptr)
        return;
    yajson::ParseOptions options;
    // Duplicate keys are accepted so a message that repeats a member still parses instead of being
    // dropped whole.
    options.allow_duplicate_keys = true;
    options.max_depth = 0;
    try {
        yajson::JsonValue value = yajson::detail::parse_document(std::string_view(text), options);
        // root_ is assigned only after a successful parse, so a throw leaves it untouched and only
        // node_ is cleared.
        root_ = std::move(value);
        node_ = &root_;
    } catch (...) {
        // A document that does not parse is simply absent; callers test
        // is_null where the difference matters.
        node_ = nullptr;
    }
}

const yajson::JsonValue* JsonReader::member(const char* key) const
{
    if (node_ == nullptr || key == nullptr || !node_->is_object())
        return nullptr;
    return node_->as_object().find(std::string_view(key));
}

const yajson::JsonValue* JsonReader::element(int index) const
{
    // A negative index is rejected before the size_t cast, which would turn -1 into a huge index.
    if (node_ == nullptr || !node_->is_array() || index < 0)
        return nullptr;
    const auto& arr = node_->as_array();
    if (static_cast<std::size_t>(index) >= arr.size())
        return nullptr;
    return &arr[static_cast<std::size_t>(index)];
}

bool JsonReader::is_null() const
{
    return node_ == nullptr || node_->is_null();
}

std::size_t JsonReader::arena_bytes() const
{
    return arena_ ? arena_->total() : 0;
}

bool JsonReader::arena_limit_reached() const
{
    return arena_ && arena_->limit_reached();
}

bool JsonReader::is_object() const
{
    return node_ != nullptr && node_->is_object();
}

bool JsonReader::is_array() const
{
    return node_ != nullptr && node_->is_array();
}

int JsonReader::size() const
{
    if (node_ == nullptr || !node_->is_array())
        return 0;
    return static_cast<int>(node_->as_array().size());
}

std::vector<std::pair<std::string_view, const yajson::JsonValue*>> JsonReader::members() const
{
    std::vector<std::pair<std::string_view, const yajson::JsonValue*>> list;
    if (node_ == nullptr || !node_->is_object())
        return list;
    const auto& object = node_->as_object();
    list.reserve(object.size());
    for (const auto& member : object)
        list.emplace_back(member.key, &member.value);
    return list;
}

bool JsonReader::has(const char* key) const
{
    return member(key) != nullptr;
}

JsonReader JsonReader::child(const char* key) const
{
    return JsonReader(member(key));
}

JsonReader JsonReader::child(int index) const
{
    return JsonReader(element(index));
}

int JsonReader::get_int(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    return v ? value_to_int(*v) : 0;
}

int JsonReader::get_int(int index) const
{
    const yajson::JsonValue* v = element(index);
    return v ? value_to_int(*v) : 0;
}

std::optional<int> JsonReader::try_get_int(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    if (v == nullptr)
        return std::nullopt;
    // Unlike get_int, only numbers count: an integer is narrowed to its low 32 bits, a fraction is
    // present but reads as 0, and a string, boolean or other kind gives nothing.
    switch (v->kind()) {
    case yajson::Kind::Integer:
    case yajson::Kind::UInteger:
        return value_to_int(*v);
    case yajson::Kind::Float:
        return 0;
    default:
        return std::nullopt;
    }
}

std::optional<int64_t> JsonReader::try_get_int64(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    if (v == nullptr)
        return std::nullopt;
    if (v->is_integer())
        return v->as_integer();
    // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be represented and
    // gives nothing.
    if (v->is_uinteger() && v->as_uinteger() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v->as_uinteger());
    return std::nullopt;
}

bool JsonReader::int_in_range(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    if (v == nullptr)
        return true;
    switch (v->kind()) {
    case yajson::Kind::Integer: {
        const auto value = v->as_integer();
        return value >= INT_MIN && value <= INT_MAX;
    }
    case yajson::Kind::UInteger:
        return v->as_uinteger() <= static_cast<std::uint64_t>(INT_MAX);
    case yajson::Kind::String: {
        const std::string copy(v->as_string());
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(copy.c_str(), &end, 10);
        // What get_int reads as 0 is in range.
        if (copy.empty() || end != copy.c_str() + copy.size() || errno == ERANGE)
            return true;
        return value >= INT_MIN && value <= INT_MAX;
    }
    default:
        return true;
    }
}

const char* JsonReader::get_string(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    // A non-string member, such as the number 5, reads as "" rather than as its digits.
    if (v == nullptr || !v->is_string())
        return kEmpty;
    // A caller reading this as C text stops at the first NUL byte; get_string_view keeps the full
    // length.
    return v->as_string().data();
}

std::string_view JsonReader::get_string_view(const char* key) const
{
    const yajson::JsonValue* v = member(key);
    if (v == nullptr || !v->is_string())
        return std::string_view();
    return v->as_string();
}

const char* JsonReader::get_string(int index) const
{
    const yajson::JsonValue* v = element(index);
    if (v == nullptr || !v->is_string())
        return kEmpty;
    return v->as_string().data();
}

const char* JsonReader::to_string() const
{
    return to_string_view().data();
}

std::string_view JsonReader::to_string_view() const
{
    if (is_null())
        return std::string_view(kNullText, sizeof kNullText - 1);
    yajson::SerializeOptions options;
    options.indent = -1;
    // Each call serializes afresh into text_, replacing the text that an earlier call returned.
    text_ = yajson::serialize(options, *node_);
    return text_;
}

} // namespace rrm
