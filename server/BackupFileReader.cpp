#include "BackupFileReader.h"

#include "JsonReader.h"
#include "Log.h"

#include <yajson/yajson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

// The file, read forward through a buffer from a place up to another (or
// its end).
class BackupFileReader::Input {
public:
    Input(int fd, off_t begin, off_t end)
        : fd_(fd), offset_(begin), end_(end), buffer_(new char[BackupFileReader::kBuffer])
    {
    }

    // The next byte, or -1 at the end (or after a failed read: failed()).
    int peek()
    {
        if (at_ == size_ && !fill())
            return -1;
        return static_cast<unsigned char>(buffer_[at_]);
    }
    int get()
    {
        const int c = peek();
        if (c >= 0)
            ++at_;
        return c;
    }
    void skip_blanks()
    {
        for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek())
            ++at_;
    }
    // Takes the bytes up to the first for which `stop` holds (not taken),
    // appending them to `capture` when given; false at the end.
    template <typename Stop>
    bool take_until(Stop stop, std::string* capture)
    {
        for (;;) {
            if (at_ == size_ && !fill())
                return false;
            const char* begin = buffer_.get() + at_;
            const char* end = buffer_.get() + size_;
            const char* p = begin;
            while (p < end && !stop(static_cast<unsigned char>(*p)))
                ++p;
            if (capture)
                capture->append(begin, static_cast<size_t>(p - begin));
            at_ += static_cast<size_t>(p - begin);
            if (p < end)
                return true;
        }
    }
    // The place in the file of the next byte.
    off_t position() const { return offset_ - static_cast<off_t>(size_ - at_); }
    int read_error() const { return error_; }

private:
    bool fill()
    {
        size_t want = BackupFileReader::kBuffer;
        if (end_ >= 0) {
            if (offset_ >= end_)
                return false;
            want = std::min(want, static_cast<size_t>(end_ - offset_));
        }
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer_.get(), want, offset_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error_ = errno;
            if (n <= 0)
                return false;
            offset_ += n;
            size_ = static_cast<size_t>(n);
            at_ = 0;
            return true;
        }
    }

    int fd_;
    off_t offset_;
    off_t end_;
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0;
    size_t at_ = 0;
    int error_ = 0;
};

namespace {

constexpr size_t kMaxDepth = 512;

yajson::ParseResult parse_text(const std::string& text)
{
    yajson::ParseOptions options;
    options.allow_duplicate_keys = true;
    return yajson::parse(text, options);
}

bool is_scalar_byte(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '+' || c == '-' || c == '.';
}

// Reads one JSON value from the input, its bytes appended to `capture`
// when given. Only its shape is checked (texts closed, brackets matched,
// no control character in a text); what it holds is checked by the parse
// of the captured text. Null when it is whole, else what is wrong.
const char* read_value(BackupFileReader::Input& in, std::string* capture);

const char* read_text_rest(BackupFileReader::Input& in, std::string* capture)
{
    for (;;) {
        // The plain bytes of the text in bulk.
        if (!in.take_until([](unsigned char b) { return b == '"' || b == '\\' || b < 0x20; },
                           capture))
            return "the file ends inside a text";
        const int c = in.get();
        if (c < 0)
            return "the file ends inside a text";
        if (c < 0x20)
            return "a control character inside a text";
        if (capture)
            capture->push_back(static_cast<char>(c));
        if (c == '"')
            return nullptr;
        if (c == '\\') {
            const int escaped = in.get();
            if (escaped < 0)
                return "the file ends inside a text";
            if (capture)
                capture->push_back(static_cast<char>(escaped));
        }
    }
}

const char* read_value(BackupFileReader::Input& in, std::string* capture)
{
    const int first = in.peek();
    if (first < 0)
        return "the file ends where a value should be";
    if (first != '{' && first != '[' && first != '"') {
        if (!is_scalar_byte(first))
            return "an unexpected character where a value should be";
        for (int c = in.peek(); is_scalar_byte(c); c = in.peek()) {
            in.get();
            if (capture)
                capture->push_back(static_cast<char>(c));
        }
        return nullptr;
    }
    // The closers of the open containers.
    std::vector<char> open;
    for (;;) {
        // What is neither a text nor a bracket in bulk.
        if (!open.empty() &&
            !in.take_until(
                [](unsigned char b) {
                    return b == '"' || b == '{' || b == '[' || b == '}' || b == ']';
                },
                capture))
            return "the file ends inside an object or array";
        const int c = in.get();
        if (c < 0)
            return "the file ends inside an object or array";
        if (capture)
            capture->push_back(static_cast<char>(c));
        if (c == '"') {
            if (const char* problem = read_text_rest(in, capture))
                return problem;
        } else if (c == '{' || c == '[') {
            if (open.size() == kMaxDepth)
                return "objects and arrays nested too deep";
            open.push_back(c == '{' ? '}' : ']');
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != c)
                return "a bracket that closes nothing open";
            open.pop_back();
        }
        if (open.empty())
            return nullptr;
    }
}

}  // namespace

BackupFileReader::BackupFileReader(int fd, std::string file) : fd_(fd), file_(std::move(file)) {}

BackupFileReader::~BackupFileReader()
{
    ::close(fd_);
}

std::unique_ptr<BackupFileReader> BackupFileReader::open(const std::string& file,
                                                         std::string& error)
{
    const rrm::PeerText quoted(file);
    // Never waits for a writer: a named pipe opens at once and is then
    // passed over for what it is.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        error = std::string("Opening backup file ") + quoted.c_str() +
                " failed with error code: " + std::to_string(code) + " (" + std::strerror(code) +
                ").";
        return nullptr;
    }
    std::unique_ptr<BackupFileReader> reader(new BackupFileReader(fd, file));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = std::string("Reading backup file ") + quoted.c_str() +
                " failed: " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = std::string("Reading backup file ") + quoted.c_str() +
                " failed: " + std::strerror(EISDIR);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = std::string("Backup file ") + quoted.c_str() +
                " is not a regular file: not restored.";
        return nullptr;
    }
    if (st.st_size == 0) {
        error = std::string("Backup file ") + quoted.c_str() + " is empty: not restored.";
        return nullptr;
    }
    if (!reader->scan()) {
        error = reader->error_;
        return nullptr;
    }
    return reader;
}

bool BackupFileReader::fail(const std::string& what)
{
    if (error_.empty())
        error_ = std::string("Backup file ") + rrm::PeerText(file_).c_str() +
                 " does not parse: " + what + ". Not restored.";
    return false;
}

bool BackupFileReader::scan()
{
    Input in(fd_, 0, -1);
    const auto broken = [&](const char* what) {
        if (in.read_error() != 0) {
            error_ = std::string("Reading backup file ") + rrm::PeerText(file_).c_str() +
                     " failed: " + std::strerror(in.read_error());
            return false;
        }
        return fail(std::string(what) + " at byte " + std::to_string(in.position()));
    };
    in.skip_blanks();
    if (in.get() != '{')
        return broken("not a JSON object");
    // The head members' texts, the last of each name counting.
    std::string head_texts[3];
    const char* const head_keys[3] = {"name", "rrm-status", "fbt-status"};
    // Parsed on its own: a damaged day is no day, never a file skipped.
    std::string day_text;
    in.skip_blanks();
    if (in.peek() == '}') {
        in.get();
    } else {
        for (;;) {
            std::string key_text = "\"";
            if (in.get() != '"')
                return broken("a member without a name");
            if (const char* problem = read_text_rest(in, &key_text))
                return broken(problem);
            const yajson::ParseResult key = parse_text(key_text);
            if (key.error || !key.value.is_string())
                return broken("a member name that is no JSON text");
            const std::string name(key.value.as_string());
            in.skip_blanks();
            if (in.get() != ':')
                return broken("a member without its ':'");
            in.skip_blanks();
            std::string* capture = nullptr;
            for (int i = 0; i < 3; ++i)
                if (name == head_keys[i]) {
                    head_texts[i].clear();
                    capture = &head_texts[i];
                }
            if (name == kDailyRunDay) {
                day_text.clear();
                capture = &day_text;
            }
            Span span;
            span.begin = in.position();
            if (const char* problem = read_value(in, capture))
                return broken(problem);
            span.end = in.position();
            for (int i = 0; i < 3; ++i)
                if (name == kLists[i])
                    lists_[i] = span;
            in.skip_blanks();
            const int c = in.get();
            if (c == '}')
                break;
            if (c != ',')
                return broken("members not separated by ','");
            in.skip_blanks();
        }
    }
    in.skip_blanks();
    if (in.peek() >= 0)
        return broken("more than one JSON value");
    if (in.read_error() != 0)
        return broken("");
    // The head as one small object, read as a parsed backup reads it.
    std::string head = "{";
    for (int i = 0; i < 3; ++i) {
        if (head_texts[i].empty())
            continue;
        head += std::string(head.size() > 1 ? "," : "") + "\"" + head_keys[i] + "\":" +
                head_texts[i];
    }
    head += "}";
    const yajson::ParseResult parsed = parse_text(head);
    if (parsed.error)
        return fail(parsed.error.message());
    const rrm::JsonReader reader(&parsed.value);
    name_ = reader.get_string("name");
    rrm_status_ = reader.get_int("rrm-status");
    fbt_status_ = reader.get_int("fbt-status");
    if (!day_text.empty()) {
        const yajson::ParseResult day = parse_text("{\"" + std::string(kDailyRunDay) + "\":" +
                                                   day_text + "}");
        if (!day.error)
            daily_run_day_ = daily_run_day_of(rrm::JsonReader(&day.value));
    }
    return true;
}

bool BackupFileReader::for_each_ap(const std::function<void(const rrm::JsonReader& element)>& ap)
{
    for (int list = 0; list < 3; ++list) {
        if (lists_[list].begin < 0)
            continue;
        Input in(fd_, lists_[list].begin, lists_[list].end);
        const std::string where = std::string(" (an AP of \"") + kLists[list] + "\")";
        const auto broken = [&](const std::string& what) {
            if (in.read_error() != 0) {
                error_ = std::string("Reading backup file ") + rrm::PeerText(file_).c_str() +
                         " failed: " + std::strerror(in.read_error());
                return false;
            }
            return fail(what + where);
        };
        // A list that is no array is passed over, as a parsed backup's is.
        if (in.peek() != '[')
            continue;
        in.get();
        in.skip_blanks();
        if (in.peek() == ']')
            continue;
        // One AP's text and parsed form at a time. The text's buffer is
        // kept from one AP to the next, and each parse goes into an arena
        // that starts as large as the last one grew: a large AP's pieces
        // are blocks that malloc maps and unmaps on their own, and taking
        // them anew, AP by AP, piece by piece, made a restore three times
        // as slow.
        std::string text;
        size_t arena_block = 64 * 1024;
        for (;;) {
            text.clear();
            if (const char* problem = read_value(in, &text))
                return broken(problem);
            {
                yajson::MonotonicArena arena(arena_block);
                yajson::ParseResult parsed;
                {
                    yajson::ArenaScope scope(&arena);
                    parsed = parse_text(text);
                }
                arena_block = std::max(arena_block, arena.total());
                if (parsed.error)
                    return broken(parsed.error.message());
                if (!parsed.value.is_null())
                    ap(rrm::JsonReader(&parsed.value));
            }
            in.skip_blanks();
            const int c = in.get();
            if (c == ']')
                break;
            if (c != ',')
                return broken("elements not separated by ','");
            in.skip_blanks();
        }
    }
    return true;
}
