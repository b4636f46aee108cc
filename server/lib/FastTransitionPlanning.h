#pragma once
// The 802.11r planning of a domain's active APs: key-holder identities and
// RRB keys for the VAPs that lack them, and the links between the VAPs
// that serve one SSID on different APs. The planning sub-worker runs it on
// the domain worker's thread (TpcDcaSubworker::update_802dot11r) and
// sends the result in "fbt-info".

#include "MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rrm {

class ApEntry;
class ApMap;
class Vap;
struct FbtKeyHolder;
class LinkPlanner;

// The size of the 802.11r mesh: the most 802.11r VAPs (on enabled radios
// of active APs) a domain may hold for every 802.11r VAP to be linked with
// every VAP of its SSID on every other AP, and past it the most VAPs of
// other APs that one AP's links are drawn from. An AP serves an SSID on
// at most three VAPs (one a radio), so one AP holds at most 3 x 1,200
// remotes (some 400 KB of "fbt-info" at typical key holders, 700 KB at
// the longest), whatever the others report; and 100 typical tri-band APs
// with 4 VAPs a radio keep the full mesh. (The full mesh's text grows with
// the square of the domain: at 1,000 tri-band APs a round is gigabytes.)
constexpr std::size_t FBT_FULL_MESH_MAX_VAPS = 1200;

// Gives every VAP with 802.11r on an enabled radio of the AP what it lacks:
// an R0 identity (the AP's serial, or the VAP's MAC as twelve hexadecimal
// digits when the server and the AP both use the wildcard key holder), an
// R1 identity (the VAP's MAC) and a 16-letter RRB key. Set values stay.
void fill_missing_key_holders(ApEntry& ap, bool server_wildcard);

// The R0 identities fill_missing_key_holders gave (Vap::fbt_r0_given) set
// again as the wildcard settings give them now; an AP's own stay. When one
// changed, the links of every AP of the map are dropped (they name the
// identities of before, and the planning matches a link by its R0) for the
// next update to plan from none, as at a start; true then.
bool refresh_given_key_holders(ApMap& aps, bool server_wildcard);

// One pass of the link planning over every AP of `aps`, in ascending MAC
// order: links whose remote key holder no VAP of another AP holds any more
// are erased, links to VAPs of another SSID are removed, the missing links
// to the VAPs of the same SSID on the other APs (same band, or any band
// once one of the two APs has a 6 GHz radio enabled) are added, and, with
// both wildcard settings on, the broadcast link. Sets fbt_changed of every
// AP whose links changed; returns whether any did (or was marked so).
//
// The result is that of comparing every link with every VAP of the domain,
// found through indexes built once per pass: the cost grows with the
// number of VAPs and of links, not with their product.
//
// Past mesh_max_vaps 802.11r VAPs in the domain, "the other APs" of an AP
// are its partners: the APs it hears, then those that hear it
// (ApMap::hearing_partners), as long as their 802.11r VAPs together stay
// within mesh_max_vaps. The steps are the same, so links to any other AP
// are erased as broken; an AP that nobody hears and that hears nobody has
// no partner.
bool plan_fbt_links(ApMap& aps, bool server_wildcard,
                    std::size_t mesh_max_vaps = FBT_FULL_MESH_MAX_VAPS);

// The key-holder records a pass made for the links to one remote VAP: as
// stored, and as some AP hears it. New links to the remote share them.
struct MadeHolders {
    std::shared_ptr<const FbtKeyHolder> stored;
    std::shared_ptr<const FbtKeyHolder> heard;
};
using MadeHolderCache = std::unordered_map<const Vap*, MadeHolders>;

// One pass of plan_fbt_links spread over steps: each step plans the APs
// that follow the last one planned (in MAC order) until it has done a given
// amount of work, on the domain as it is then (APs that came or went
// between steps are planned or not as they are found). With no change
// between the steps the result is that of one pass. The work of an AP is
// the links and candidate remotes its VAPs are checked against; counting
// it rather than time makes a step's share the same on any machine.
class FbtPlanning {
public:
    // With `only`, the steps plan those APs only, in the order given, the
    // other APs read: once the indexes are made, each step plans the next
    // ones until its work reaches `work` (at least one), and the domain
    // must not change until the last is planned (building() holds).
    FbtPlanning(bool server_wildcard, std::size_t mesh_max_vaps,
                std::vector<MacAddress> only = {});
    ~FbtPlanning();
    FbtPlanning(const FbtPlanning&) = delete;
    FbtPlanning& operator=(const FbtPlanning&) = delete;

    // Plans on from where the last step ended, at least one AP, until its
    // work reaches `work`; appends the keys of the APs it planned whose
    // fbt_changed is set. True once the last AP is planned. `activity`
    // tells whether the domain may have changed since the last step (it
    // differs then): the indexes of the domain are made again only when it
    // may have. They are made in shares of `build_vaps` 802.11r VAPs (at
    // least one AP) a step: a step that leaves them incomplete plans
    // nothing, and the domain must not change until they are complete (a
    // change makes them start over).
    bool step(ApMap& aps, std::size_t work, std::vector<MacAddress>& changed_aps,
              uint64_t activity = 0, std::size_t build_vaps = SIZE_MAX);
    // The indexes are partly made, or (with `only`) some of the APs are
    // planned on them: a message handled now would make them start over.
    bool building() const;
    // A step has begun the work (and the last has not ended it).
    bool under_way() const { return planner_ != nullptr; }
    // Some AP's links changed (or it was marked so) in a step so far.
    bool changed() const { return changed_; }
    // One more AP of `only` to plan (once, however often it is added
    // before its turn).
    void add(const MacAddress& key);
    // The domain was past the full mesh when the indexes were last made.
    bool limited() const { return limited_; }
    // The 802.11r VAPs the indexes held when they were last made.
    std::size_t indexed_vaps() const { return indexed_vaps_; }

private:
    const bool server_wildcard_;
    const std::size_t mesh_max_vaps_;
    std::vector<MacAddress> only_;
    std::size_t next_only_ = 0;  // the first of `only_` not planned yet
    std::unordered_set<MacAddress, MacHash> waiting_;  // of `only_`, from next_only_ on
    bool started_ = false;
    MacAddress next_;  // the AP to plan next: the first at or after it
    bool changed_ = false;
    bool limited_ = false;
    std::size_t indexed_vaps_ = 0;
    MadeHolderCache holders_;
    std::unique_ptr<LinkPlanner> planner_;
    uint64_t activity_ = 0;
};

}  // namespace rrm
