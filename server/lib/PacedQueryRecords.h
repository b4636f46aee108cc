#pragma once
// The records of one kind of management query that a peer can make fail as
// often as it likes: a failing report query writes two to four Error
// records (the query's own, the report functions', the field parsers'), and
// a few addresses repeating one wrote thousands of lines a second. Each
// query runs with its thread's Warning and Error records held
// (HeldRecords); those of at most one query a period (RecordPace) are then
// written, whole and in their order, the first at once, with a Warning of
// how many queries' records were held back since; the others are counted
// and dropped. One query writes at most KEPT records of its own (a report
// file with many bad lines would write one a line), then a Warning of how
// many more it had. Anything else a query does (its events, its Debug
// records, its reply) is as before.
//
// Queries run on the TCP API's thread, the web API's and its reply
// builders': one lock around the pace, none around the query.

#include "RecordPace.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace rrm {

class PacedQueryRecords {
public:
    static constexpr std::size_t KEPT = 16;

    // `kind` names the queries at the head of the Warnings ("Report
    // queries"); a string that lives as long as the object.
    explicit PacedQueryRecords(const char* kind) : kind_(kind) {}
    PacedQueryRecords(const PacedQueryRecords&) = delete;
    PacedQueryRecords& operator=(const PacedQueryRecords&) = delete;

    // Runs `query`, its records paced at `now_s` (seconds of a clock that
    // does not go back); returns its result.
    int run(const std::function<int()>& query, int64_t now_s);

private:
    const char* const kind_;
    std::mutex mutex_;
    RecordPace pace_;
};

}  // namespace rrm
