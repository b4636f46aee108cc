#pragma once
// The server library's only ways out: one log function and one event hook,
// each forwarding to a handler that the program installs at start-up.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rrm {

using LogHandler = void (*)(const char* file, int line, const char* func, int level,
                            const char* fmt, va_list args);
using EventHandler = void (*)(const int& code, const std::shared_ptr<std::string>& details);

// easylogging++'s el::Level values, passed through unchanged so the
// program's handler can hand them straight to the logging library.
enum LogLevel : int {
    LOG_LEVEL_TRACE = 2,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_ERROR = 16,
    LOG_LEVEL_WARNING = 32,
    LOG_LEVEL_INFO = 128,
};

// Every level at once: what the library hands to its log handler until
// the program says which levels its handler writes.
constexpr int LOG_LEVELS_ALL = ~0;

using EventCode = int;

// The contract between the library's raisers and any event handler. There
// is no code 9.
enum : EventCode {
    EVENT_MSG_VALIDATION_FAILED = 0,
    EVENT_MSG_VERSION_FAILED = 1,
    EVENT_BROADCAST_MSG_NULL = 2,
    EVENT_INVALID_MAC_PARAMS = 3,
    EVENT_WORKER_MSG_EXCEPTION = 4,
    EVENT_WORKER_THREAD_EXCEPTION = 5,
    EVENT_DEFAULT_WORKER_EXCEPTION = 6,
    EVENT_WS_SEND_JSON_NULL = 7,
    EVENT_WS_SEND_FAILED = 8,
    EVENT_WS_CALLBACK_EXCEPTION = 10,
    EVENT_INVALID_VAP_MAC = 11,
    EVENT_STOP_DOMAIN_EXCEPTION = 12,
    EVENT_DOMAIN_WORKER_CREATE_FAILED = 13,
    EVENT_JSON_PARSE_FAILED = 14,
    EVENT_REPORT_WORKER_ABSENT = 15,
    EVENT_REPORT_DELETE_FAILED = 16,
    EVENT_REPORT_ALARM_TIME_INVALID = 17,
    EVENT_REPORT_SAVE_FAILED = 18,
    EVENT_REPORT_LIST_FAILED = 19,
    EVENT_REPORT_LAST_FAILED = 20,
    EVENT_REPORT_NOT_FOUND = 21,
    EVENT_SETTINGS_ROW_INVALID = 22,
    EVENT_DOMAIN_CHANGED = 23,
    EVENT_TPC_DCA_STATE = 24,
    EVENT_WORKER_QUEUE_OVERFLOW = 25,
    EVENT_WS_QUEUE_OVERFLOW = 26,
};

void log_message(const char* file, int line, const char* func, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The same with the arguments as a va_list; no level test.
void log_message_v(const char* file, int line, const char* func, int level, const char* fmt,
                   va_list args);
void set_log_handler(LogHandler handler);
void default_log_handler(const char* file, int line, const char* func, int level, const char* fmt,
                         va_list args);

// The levels whose records the current handler writes, as a mask of
// LogLevel values. A record of any other level is never formatted, and the
// logging macros below do not even evaluate its arguments. LOG_LEVELS_ALL
// until the program sets it; whoever configures the handler's output keeps
// it up to date, at every change of that configuration.
void set_log_levels(int levels);
int log_levels();

namespace log_detail {
extern std::atomic<int> levels;
}
inline bool log_enabled(int level)
{
    return (log_detail::levels.load(std::memory_order_relaxed) & level) != 0;
}

void notify_event(const int& code, const std::shared_ptr<std::string>& details);
void set_event_handler(EventHandler handler);

// Most bytes of peer-supplied text (an AP's message or names, a management
// request's values) that one log record carries.
constexpr std::size_t PEER_TEXT_MAX = 1024;

// The Warning and Error records of one bulk operation that its caller writes
// as one record with their count: while a Scope of it is open on a thread,
// every such record of that thread is counted (the first one's text kept)
// instead of written. A restore of domains from backups uses it, so that a
// backup full of bad APs writes one record, not one per AP and VAP. Made to
// keep the first `keep` records whole, it lets its caller decide afterwards
// whether they are written after all, as they would have been (the paced
// records of failing report queries, PacedQueryRecords).
class HeldRecords {
public:
    HeldRecords() = default;
    explicit HeldRecords(std::size_t keep) : keep_(keep) {}

    // Records held back so far.
    unsigned long long count() const { return count_; }
    // The text of the first of them ("" when none), at most PEER_TEXT_MAX
    // bytes.
    const std::string& first() const { return first_; }
    // Whether an Error is among them: a bulk operation whose
    // records were all Warnings sums them up as a Warning.
    bool any_error() const { return any_error_; }
    // Records kept whole (the first `keep`, each at most KEPT_TEXT_MAX
    // bytes), and writes them in their order with their source, function
    // and level. No Scope of this thread may hold them then.
    std::size_t kept() const { return kept_.size(); }
    void write_kept() const;
    static constexpr std::size_t KEPT_TEXT_MAX = 8 * PEER_TEXT_MAX;

    // Holds the records of this thread for `held` (nothing when null) until
    // it ends; scopes nest, the innermost wins.
    class Scope {
    public:
        explicit Scope(HeldRecords* held);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HeldRecords* previous_;
    };

    // Called by log_message for a held record.
    void hold(const char* file, int line, const char* func, int level, const char* fmt,
              va_list args);

private:
    struct Record {
        const char* file;
        int line;
        const char* func;
        int level;
        std::string text;
    };
    unsigned long long count_ = 0;
    bool any_error_ = false;
    std::string first_;
    std::size_t keep_ = 0;
    std::vector<Record> kept_;
};

// Peer-supplied text as a record may quote it: at most PEER_TEXT_MAX bytes,
// and when the text does not fit, as much of its head as does, followed by
// "... (N bytes)" with its whole length. Control bytes (below 0x20, and
// 0x7f) are written as "\xNN", so that no peer can start a log line of its
// own or cut a record short with a NUL; every other byte is kept as sent.
// Log it with "%.*s" and size()/data(), or "%s" and c_str(); nothing is
// allocated.
class PeerText {
public:
    PeerText(const char* text, std::size_t length);
    explicit PeerText(const char* text);
    explicit PeerText(const std::string& text) : PeerText(text.data(), text.size()) {}
    PeerText(const PeerText&) = delete;
    PeerText& operator=(const PeerText&) = delete;

    const char* data() const { return data_; }
    const char* c_str() const { return data_; }
    int size() const { return size_; }

private:
    char buffer_[PEER_TEXT_MAX + 48];
    const char* data_;
    int size_;
};

}  // namespace rrm

// Every library record carries its source file (relative to the source
// tree, see the prefix map in CMakeLists.txt), line and function. The level
// is tested first: the arguments of a record that is not written are not
// evaluated (so they may be as costly as a record needs, and must have no
// effect the code relies on).
#define RRM_LOG(level, ...)                                                        \
    (__builtin_expect(::rrm::log_enabled(level), 0)                                \
         ? ::rrm::log_message(__FILE__, __LINE__, __func__, (level), __VA_ARGS__) \
         : (void)0)
// For a record that belongs to an operation other than the helper that
// writes it: func names that operation.
#define RRM_LOG_AS(func, level, ...)                                              \
    (__builtin_expect(::rrm::log_enabled(level), 0)                               \
         ? ::rrm::log_message(__FILE__, __LINE__, (func), (level), __VA_ARGS__)  \
         : (void)0)
#define RRM_TRACE(...) RRM_LOG(::rrm::LOG_LEVEL_TRACE, __VA_ARGS__)
#define RRM_DEBUG(...) RRM_LOG(::rrm::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define RRM_INFO(...) RRM_LOG(::rrm::LOG_LEVEL_INFO, __VA_ARGS__)
#define RRM_WARNING(...) RRM_LOG(::rrm::LOG_LEVEL_WARNING, __VA_ARGS__)
#define RRM_ERROR(...) RRM_LOG(::rrm::LOG_LEVEL_ERROR, __VA_ARGS__)
