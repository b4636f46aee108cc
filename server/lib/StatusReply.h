#pragma once
// A domain's status ("details") made as its peer takes it. The head (the
// reply's header, the domain's name, metrics, counts and planning states)
// and the MACs of its three AP lists are taken at the start, inside the
// domain worker's lock; each AP's short form is copied inside the lock when
// its turn comes, a few APs a take, and written after it. So a connection
// holds what its peer has not taken yet and about one AP's forms, never the
// whole text (which for a domain of large APs runs to hundreds of MB), and
// the domain's worker stops for one take at a time.
//
// The text is byte for byte the one-piece reply (Api::process_rrm_command)
// of the same state. When the domain changes while the reply is made, it
// shows the APs listed at the start, in their order, each as it is when its
// piece is made; an AP that has left its list by then (dropped, moved to
// another list, its domain removed) is left out, so an AP never appears
// twice and an AP that came since does not appear. The counts and states of
// the head are those of the start.

#include "ReplySource.h"

#include "MacAddress.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rrm {

class JsonWriter;
class RrmWorker;
class Worker;

class StatusReply : public ReplySource {
public:
    // VAPs and links copied in one take of the worker's lock, at most (an AP
    // whose records pass it alone is taken alone).
    static constexpr std::size_t kRecordsPerTake = 1024;

    // Takes the head and the lists from `domain`, the worker `worker` holds;
    // `reply` is the reply begun with its header, which the head completes.
    // The worker is not kept alive by the reply.
    StatusReply(const std::shared_ptr<Worker>& worker, RrmWorker& domain, JsonWriter& reply);

    bool more(std::string& out, std::size_t bytes) override;

private:
    // Copies the next APs of the current list inside the worker's lock and
    // appends their forms.
    void take(std::string& out);

    std::weak_ptr<Worker> worker_;
    RrmWorker* domain_;
    std::string head_;
    bool head_sent_ = false;
    // "aps", "unanswered-aps", "deleted-aps": the MACs listed at the start.
    std::array<std::vector<MacAddress>, 3> lists_;
    std::size_t list_ = 0;
    std::size_t next_ = 0;
    // APs written in the current list (a comma goes before each but its
    // first).
    std::size_t written_ = 0;
};

}  // namespace rrm
