#pragma once
// The pace of a record about one thing a peer names (an AP's MAC) that the
// peer can repeat as often as it likes: at most one record per key per
// period (RecordPace::PERIOD_S), the first at once, and at most
// RECORDS_PER_PERIOD records a period in all, so that a peer naming ever new
// keys does not grow the log (nor the keys remembered) with its rate. Each
// record written says how many were held back since the one before, for any
// key.
//
// No lock: the owner serialises the calls.

#include "RecordPace.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace rrm {

class KeyedRecordPace {
public:
    static constexpr int64_t PERIOD_S = RecordPace::PERIOD_S;
    static constexpr std::size_t RECORDS_PER_PERIOD = 8;

    // True when a record about `key` is to be written at now_s (seconds of
    // any clock that does not go back); otherwise it is counted as held
    // back.
    bool allow(uint64_t key, int64_t now_s);
    // How many records were held back before the one allow() just let
    // through.
    unsigned long long held_back() const { return reported_; }
    // Keys remembered now: those written within the last period.
    std::size_t keys() const { return next_.size(); }

private:
    // Key -> the second from which it may be written again; only keys
    // written within the last period, so at most twice RECORDS_PER_PERIOD.
    std::unordered_map<uint64_t, int64_t> next_;
    // The window of the bound in all: its start and what it wrote.
    bool started_ = false;
    int64_t window_ = 0;
    std::size_t written_ = 0;
    unsigned long long held_ = 0;
    unsigned long long reported_ = 0;
};

}  // namespace rrm
