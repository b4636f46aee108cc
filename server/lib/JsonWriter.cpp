/*
 * Builds JSON documents through a tree of writers. A root writer owns the document value, and
 * after reserve() also the arena that holds it. Each child writer stores only its parent, key and
 * array index, and walks up through resolve() on every call to find its container. New values are
 * created with the root's arena installed through ArenaScope, so they land in the same storage as
 * the document. Teardown always clears the document before its arena. valid_utf8 is a separate
 * helper that replaces ill-formed bytes with U+FFFD.
 */
#include "JsonWriter.h"

#include "Utf8.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace rrm {

namespace {

yajson::JsonValue make_string(const char* s)
{
    // A null C string becomes an empty JSON string rather than a JSON null.
    return yajson::JsonValue::make_string(s ? std::string_view(s) : std::string_view());
}

std::string serialize(const yajson::JsonValue& v, int indent)
{
    yajson::SerializeOptions options;
    options.indent = indent;
    return yajson::serialize(options, v);
}

const char kSlotMissing[] =
    "found != nullptr && \"JsonWriter child slot must exist (see nested ctor)\"";

} // namespace

JsonWriter::JsonWriter(const char* version)
{
    // A new root has no arena yet: its document starts on the heap, whatever
    // arena the thread has installed.
    yajson::ArenaScope scope(nullptr);
    root_ = yajson::JsonValue::make_object();
    if (version != nullptr && *version != '\0')
        root_.set("version", make_string(version));
}

JsonWriter::JsonWriter(const char* service, const char* cmd, const char* version)
    : JsonWriter(version)
{
    // When no version was given and the service is "rrm", a default version member is added; a
    // version that was given has already been set by the delegated constructor.
    const bool no_version = version == nullptr || *version == '\0';
    yajson::ArenaScope scope(nullptr);
    if (service != nullptr && *service != '\0') {
        root_.set("service", make_string(service));
        if (no_version && std::strcmp(service, "rrm") == 0)
            root_.set("version", make_string("2.4"));
    }
    if (cmd != nullptr && *cmd != '\0')
        root_.set("cmd", make_string(cmd));
}

JsonWriter::JsonWriter(bool is_array, JsonWriter& parent, const char* key)
    : is_array_(is_array), parent_(&parent), key_(key ? key : "")
{
    // The new container is built with the root's arena installed, so it lives in the same storage
    // as the rest of the document.
    yajson::ArenaScope scope(parent.arena());
    yajson::JsonValue container =
        is_array ? yajson::JsonValue::make_array() : yajson::JsonValue::make_object();
    yajson::JsonValue& p = parent.resolve();
    if (parent.is_array_) {
        auto& elements = p.as_array();
        elements.push_back(std::move(container));
        // index_ stays -1 for an object parent; resolve() uses index_ >= 0 to look the slot up by
        // position instead of by key.
        index_ = static_cast<std::int32_t>(elements.size() - 1);
    } else {
        p.set(key_, std::move(container));
    }
}

JsonWriter::JsonWriter(JsonWriter&& other) noexcept
    : arena_(std::move(other.arena_)),
      root_(std::move(other.root_)),
      is_array_(other.is_array_),
      parent_(other.parent_),
      key_(std::move(other.key_)),
      index_(other.index_)
{
    // With parent_ cleared, the moved-from writer counts as a root, so is_null() on it looks only
    // at its own root_.
    other.parent_ = nullptr;
    other.key_.clear();
}

JsonWriter& JsonWriter::operator=(JsonWriter&& other) noexcept
{
    if (this == &other)
        return *this;
    // Our document may live in our arena: both go, in that order. The
    // incoming document lives on the heap or in the arena that comes with it.
    root_ = yajson::JsonValue();
    arena_.reset();

    arena_ = std::move(other.arena_);
    root_ = std::move(other.root_);
    is_array_ = other.is_array_;
    parent_ = other.parent_;
    key_ = std::move(other.key_);
    index_ = other.index_;
    // The cached text belonged to the old document, so it is dropped rather than kept.
    compact_.clear();
    pretty_.clear();

    other.parent_ = nullptr;
    other.key_.clear();
    return *this;
}

JsonWriter::~JsonWriter()
{
    key_.clear();
    compact_.clear();
    pretty_.clear();
    // The document may live in the arena: it goes first.
    root_ = yajson::JsonValue();
    arena_.reset();
}

JsonWriter JsonWriter::add_array(const char* key)
{
    // The child is returned by value and holds a raw pointer to this writer, so it is usable only
    // while this writer stays at its address.
    return JsonWriter(true, *this, key);
}

JsonWriter JsonWriter::add_object(const char* key)
{
    return JsonWriter(false, *this, key);
}

// The caller has this writer's arena installed.
JsonWriter& JsonWriter::add_value(const char* key, yajson::JsonValue&& item)
{
    yajson::JsonValue& v = resolve();
    if (is_array_) {
        v.as_array().push_back(std::move(item));
    } else {
        // A null key is rejected only for objects; in an array writer the key is never read.
        if (key == nullptr)
            throw std::logic_error("basic_string: construction from null is not valid");
        v.set(std::string(key), std::move(item));
    }
    return *this;
}

JsonWriter& JsonWriter::add_int(const char* key, int value)
{
    yajson::ArenaScope scope(arena());
    // The int is widened to int64 for the JSON number, created while the document's arena, if any,
    // is installed.
    return add_value(key, yajson::JsonValue(static_cast<std::int64_t>(value)));
}

JsonWriter& JsonWriter::add_int(const char* key, std::optional<int> value)
{
    // An empty optional adds nothing, leaving any earlier member under key untouched.
    if (value)
        add_int(key, *value);
    return *this;
}

JsonWriter& JsonWriter::add_string(const char* key, const char* value)
{
    yajson::ArenaScope scope(arena());
    return add_value(key, make_string(value));
}

const char* JsonWriter::to_string() const
{
    // Serializes resolve(), so a child yields only its own subtree; each call overwrites the
    // buffer, and a pointer returned earlier no longer holds.
    compact_ = serialize(resolve(), -1);
    return compact_.c_str();
}

const char* JsonWriter::to_pretty_string() const
{
    pretty_ = serialize(resolve(), 4);
    return pretty_.c_str();
}

bool JsonWriter::is_null() const
{
    return parent_ == nullptr && root_.is_null();
}

yajson::JsonValue& JsonWriter::resolve()
{
    // Shares the lookup with the const overload; casting constness away is valid because this
    // overload only runs on a non-const writer.
    return const_cast<yajson::JsonValue&>(static_cast<const JsonWriter&>(*this).resolve());
}

const yajson::JsonValue& JsonWriter::resolve() const
{
    if (parent_ == nullptr)
        return root_;
    // Recursion climbs to the root, so a child nested d levels deep does d lookups on every
    // operation.
    const yajson::JsonValue& p = static_cast<const JsonWriter*>(parent_)->resolve();
    // For example, a child made as the third element of an array parent has index_ 2.
    if (index_ >= 0)
        return p.at(static_cast<std::size_t>(index_));
    const yajson::JsonValue* found = nullptr;
    if (p.is_object())
        found = p.as_object().find(key_);
    // A vanished object slot means a live child's path was overwritten; that
    // is the caller's bug, reported as such instead of taking the server down.
    if (found == nullptr)
        throw std::logic_error(kSlotMissing);
    return *found;
}

yajson::MonotonicArena* JsonWriter::arena() const
{
    const JsonWriter* root = this;
    // Only the root's arena counts; a child never gets one, because reserve() returns early for
    // children.
    while (root->parent_ != nullptr)
        root = root->parent_;
    return root->arena_.get();
}

void JsonWriter::reserve(std::size_t first_block)
{
    // A second call changes nothing, so the document is moved into an arena at most once.
    if (parent_ != nullptr || arena_)
        return;
    auto arena = std::make_unique<yajson::MonotonicArena>(first_block);

    // Carry the document over into the arena; the heap copy goes when the
    // copy replaces it.
    yajson::JsonValue copy;
    {
        yajson::ArenaScope scope(arena.get());
        // The copy is always an object; only members of an object root are carried over, each
        // copied while the new arena is installed.
        copy = yajson::JsonValue::make_object();
        if (root_.is_object()) {
            for (const auto& m : root_.as_object())
                copy.set(m.key, yajson::JsonValue(m.value));
        }
    }
    // The heap document is released by this assignment; children find their slots through root_ on
    // each call, so they keep working afterwards.
    root_ = std::move(copy);
    arena_ = std::move(arena);
}

std::string valid_utf8(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::string out;
    std::size_t copied = 0;  // bytes of text up to here are in out, or need not be
    for (std::size_t i = 0; i < size;) {
        // ASCII bytes are never copied here; out stays empty until the first bad byte.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        // A length of 0 marks a byte that starts no well-formed sequence; a valid multibyte
        // sequence is skipped as a whole.
        const std::size_t length = utf8_sequence_length(bytes, size, i);
        if (length != 0) {
            i += length;
            continue;
        }
        if (out.empty())
            out.reserve(size + 16);
        // Flushes the good run since copied, then writes the three bytes of U+FFFD and moves on by
        // one byte, so each bad byte gets its own replacement: 41 FF 42 gives 41 EF BF BD 42.
        out.append(text.data() + copied, i - copied);
        out += "\xEF\xBF\xBD";
        ++i;
        copied = i;
    }
    // copied is still 0 only when nothing was replaced, because every replacement sets it to at
    // least 1; the input is then returned as it is.
    if (copied == 0)
        return std::string(text);
    out.append(text.data() + copied, size - copied);
    return out;
}

} // namespace rrm
