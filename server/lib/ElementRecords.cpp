/*
 * Counts each list-element record by kind for the records bound to this thread, keeping only the
 * first one's text, level and detail. Without a bound record set, the record is written to the log
 * at once. Scope binds records to the thread through a thread-local pointer and restores the
 * previous binding when it ends. While a Read is open, counts go to a separate per-reading array.
 * When the outermost Read closes, it merges that array into the totals.
 */
#include "ElementRecords.h"

#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace rrm {

namespace {
// The records of this thread being counted (null: none).
thread_local ElementRecords* t_records = nullptr;
}  // namespace

bool ElementRecords::empty() const
{
    for (const Kind& kind : totals_)
        if (kind.count != 0)
            return false;
    return true;
}

ElementRecords::Scope::Scope(ElementRecords* records) : previous_(t_records)
{
    if (records != nullptr)
        t_records = records;
}

ElementRecords::Scope::~Scope()
{
    t_records = previous_;
}

ElementRecords::Read::Read() : records_(t_records)
{
    if (records_ != nullptr)
        ++records_->reads_open_;
}

ElementRecords::Read::~Read()
{
    if (records_ == nullptr || --records_->reads_open_ != 0)
        return;
    // Only the outermost Read merges. Each kind keeps the larger of its total and this reading's
    // count, so a list read twice counts once. For example, a total of 3 and a reading of 5 give
    // 5, with the reading's first text.
    for (std::size_t k = 0; k < records_->totals_.size(); ++k) {
        Kind& read = records_->read_[k];
        if (read.count > records_->totals_[k].count)
            records_->totals_[k] = std::move(read);
        read = Kind();
    }
}

bool ElementRecords::count(ListElement kind, const std::string* detail, int level,
                           const char* fmt, va_list args)
{
    ElementRecords* records = t_records;
    if (records == nullptr)
        return false;
    const std::size_t k = static_cast<std::size_t>(kind);
    // While a Read is open, counts go to read_, so that a second reading of the same list is not
    // added twice.
    Kind& counted = records->reads_open_ > 0 ? records->read_[k] : records->totals_[k];
    // Only a kind's first record formats its text; later records only raise the count.
    if (counted.count++ != 0)
        return true;
    counted.level = level;
    char text[PEER_TEXT_MAX + 1];
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    // vsnprintf returns the untruncated length, so the copy is capped at the buffer size minus the
    // terminator. A negative result keeps an empty text.
    counted.first.assign(text, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0);
    counted.detail = detail != nullptr ? *detail : std::string();
    return true;
}

const char* list_element_unit(ListElement kind)
{
    switch (kind) {
    case ListElement::RADIO_ID:
    case ListElement::RADIO_BAND:
        return "radio elements";
    case ListElement::VAP_MAC:
    case ListElement::VAP_LEFT_OUT:
    case ListElement::VAP_TOO_MANY:
        return "VAPs";
    case ListElement::SCAN_BAND:
    case ListElement::SCAN_TOO_MANY:
        return "rf-environment entries";
    case ListElement::COUNT:
        break;
    }
    return "elements";
}

bool log_list_element(ListElement kind, const std::string* detail, const char* file, int line,
                      const char* func, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const bool counted = ElementRecords::count(kind, detail, level, fmt, args);
    va_end(args);
    if (counted || !log_enabled(level))
        return counted;
    // The argument list was used up by count, so it is started again before logging.
    va_start(args, fmt);
    log_message_v(file, line, func, level, fmt, args);
    va_end(args);
    return false;
}

}  // namespace rrm
