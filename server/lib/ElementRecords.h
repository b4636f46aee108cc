#pragma once
// The records that reading the lists of one AP message would write element
// by element: a radio element with an id no radio has, a radio whose band
// cannot be placed, a VAP given its default MAC or left out for its MAC, a
// VAP past the most a radio keeps, a scan entry without a band whose
// channel cannot be placed, a scan entry past the most a scan view keeps.
// A list of any length makes one record per kind: while a Scope is open on
// a thread (the domain worker opens one for each AP message), each such
// record is counted by kind, the first one's text kept, and the worker
// writes each kind once for the message, paced.
// Without a scope (a backup being restored, which holds its records
// anyway) each is written as it comes.

#include <array>
#include <cstdarg>
#include <cstddef>
#include <string>

namespace rrm {

enum class ListElement : std::size_t {
    RADIO_ID,      // a radio element whose id names no radio (Warning)
    RADIO_BAND,    // a radio without band whose channel gives none (Warning)
    VAP_MAC,       // a VAP given its default MAC (Warning)
    VAP_LEFT_OUT,  // a VAP left out for its MAC (Error, event 11)
    VAP_TOO_MANY,  // a VAP past the most a radio keeps (Warning)
    SCAN_BAND,     // a scan entry without band whose channel gives none (Warning)
    SCAN_TOO_MANY, // a scan entry past the most a scan view keeps (Warning)
    COUNT
};

class ElementRecords {
public:
    struct Kind {
        unsigned long long count = 0;
        int level = 0;
        // The first element's record, at most PEER_TEXT_MAX bytes.
        std::string first;
        // The first element's event payload (VAP_LEFT_OUT: the radio MAC).
        std::string detail;
    };

    const Kind& operator[](ListElement kind) const
    {
        return totals_[static_cast<std::size_t>(kind)];
    }
    bool empty() const;

    // Counts the records of this thread for `records` (nothing when null)
    // until it ends; scopes nest, the innermost wins.
    class Scope {
    public:
        explicit Scope(ElementRecords* records);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ElementRecords* previous_;
    };

    // One reading of a message's radio list. A message whose radios are
    // read twice (once on the side to compare, once for good) counts, per
    // kind, what the reading that found most found, so each element counts
    // once.
    class Read {
    public:
        Read();
        ~Read();
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        ElementRecords* records_;
    };

    // Called by log_list_element: true when the record was counted.
    static bool count(ListElement kind, const std::string* detail, int level, const char* fmt,
                      va_list args);

private:
    std::array<Kind, static_cast<std::size_t>(ListElement::COUNT)> totals_;
    std::array<Kind, static_cast<std::size_t>(ListElement::COUNT)> read_;
    int reads_open_ = 0;
};

// What the worker writes after the count: "%llu <unit>", the unit of the
// kind ("radio elements", "VAPs", "rf-environment entries", ...).
const char* list_element_unit(ListElement kind);

// The record of one element of a list: counted when a scope is open on the
// thread (true; `detail` kept for the first), else written at `level` as
// log_message writes it (false: the caller raises whatever event goes with
// it).
bool log_list_element(ListElement kind, const std::string* detail, const char* file, int line,
                      const char* func, int level, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));

}  // namespace rrm

#define RRM_LIST_ELEMENT(kind, detail, level, ...) \
    ::rrm::log_list_element((kind), (detail), __FILE__, __LINE__, __func__, (level), __VA_ARGS__)
