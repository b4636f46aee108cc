/*
 * Serves a domain's status reply in pieces. The constructor copies the details and the sorted MAC
 * keys of the three AP maps under the domain's lock. It renders the details with empty AP lists
 * and cuts the text back to the opening of the first list. more sends that head once, then fills
 * each list through take, which looks the APs up again under the lock, and closes each list with
 * the opening of the next. APs gone since the snapshot are skipped.
 */
#include "StatusReply.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "DomainDetails.h"
#include "JsonWriter.h"
#include "RrmWorker.h"

#include <cstring>
#include <stdexcept>

namespace rrm {

namespace {

// How the one-piece reply ends when the domain has no AP: the head is the
// text before the first list's elements.
constexpr char kEmptyLists[] = "\"aps\":[],\"unanswered-aps\":[],\"deleted-aps\":[]}}";
constexpr char kFirstList[] = "\"aps\":[";
// What follows each list's elements.
constexpr const char* kListEnds[] = {"],\"unanswered-aps\":[", "],\"deleted-aps\":[", "]}}"};

const ApMap& list_map(const RrmWorker& domain, std::size_t list)
{
    // Lists 0, 1 and 2 are the maps in the order kListEnds closes them.
    return list == 0 ? domain.aps : list == 1 ? domain.unanswered_aps : domain.aps_to_delete;
}

std::size_t records(const ApDetails& ap)
{
    std::size_t count = 0;
    for (const auto& radio : ap.radios)
        for (const auto& entry : radio.second)
            count += 1 + entry.second.fbt_links.size();
    return count;
}

}  // namespace

StatusReply::StatusReply(const std::shared_ptr<Worker>& worker, RrmWorker& domain,
                         JsonWriter& reply)
    : worker_(worker), domain_(&domain)
{
    DomainDetails details;
    domain.run_locked([&] {
        details = domain.details(false);
        for (std::size_t list = 0; list < lists_.size(); ++list) {
            const std::vector<const ApMap::Table::value_type*> sorted =
                list_map(domain, list).sorted();
            lists_[list].reserve(sorted.size());
            for (const auto* entry : sorted)
                lists_[list].push_back(entry->first);
        }
    });
    details.to_json(reply);
    head_ = reply.to_string();
    const std::size_t tail = sizeof kEmptyLists - 1;
    if (head_.size() < tail || head_.compare(head_.size() - tail, tail, kEmptyLists) != 0)
        throw std::logic_error("domain status: the AP lists do not end the reply");
    // Keeps the head up to and including "aps":[, which is where kEmptyLists starts.
    head_.resize(head_.size() - tail + sizeof kFirstList - 1);
}

bool StatusReply::more(std::string& out, std::size_t bytes)
{
    const std::size_t goal = out.size() + bytes;
    if (!head_sent_) {
        out += head_;
        std::string().swap(head_);
        head_sent_ = true;
    }
    // The goal is checked only between takes, so one take may run past it.
    while (list_ < lists_.size() && out.size() < goal) {
        if (next_ < lists_[list_].size()) {
            take(out);
            continue;
        }
        out += kListEnds[list_];
        std::vector<MacAddress>().swap(lists_[list_]);
        ++list_;
        next_ = 0;
        written_ = 0;
    }
    return list_ < lists_.size();
}

void StatusReply::take(std::string& out)
{
    const std::vector<MacAddress>& list = lists_[list_];
    const std::shared_ptr<Worker> alive = worker_.lock();
    if (!alive) {
        // The domain is gone, and its APs with it.
        next_ = list.size();
        return;
    }
    std::vector<ApDetails> batch;
    domain_->run_locked([&] {
        const ApMap& map = list_map(*domain_, list_);
        std::size_t copied = 0;
        // batch.empty() lets a single AP exceed kRecordsPerTake, so every take makes progress.
        while (next_ < list.size() && (batch.empty() || copied < kRecordsPerTake)) {
            const auto found = map.table.find(list[next_++]);
            if (found == map.table.end())
                continue;
            batch.push_back(ApDetails::of(found->first, *found->second));
            copied += records(batch.back());
        }
    });
    if (batch.empty())
        return;
    // Written as the one-piece reply writes them: elements of an array.
    JsonWriter document("");
    JsonWriter array = document.add_array("aps");
    for (const ApDetails& ap : batch)
        ap.to_json(array);
    const char* text = array.to_string();
    const std::size_t length = std::strlen(text);
    if (written_ > 0)
        out += ',';
    // Drops the first and last characters, the array's brackets, so "[{...},{...}]" is appended as
    // "{...},{...}"; the comma above joins batches within one list.
    out.append(text + 1, length - 2);
    written_ += batch.size();
}

}  // namespace rrm
