#pragma once
// Probe-based load balancing. Sub-worker [2] of a domain worker.
//
// It follows the clients of the domain's APs ("rrm-client-assoc",
// "rrm-client-disassoc", "rrm-disassoc-all-clients"), keeps each client's
// blocks on the other radios up to date through the block-list helpers, and
// moves clients by probing: a client that associates with a weak signal, or
// on a radio that already carries more than load_balance_sta_low clients,
// gets a probe round: the radios of the APs that hear its AP are asked to
// listen for it ("rrm-probe-request"), their "rrm-probe-response" answers
// fill the round, and at most five seconds later (or at the first tick
// after every asked radio answered) the round is evaluated: the client is
// moved to the least loaded radio that hears it well (unblocked and
// expected there, blocked around it, disassociated from the APs that hold
// it), or its association is acknowledged ("rrm-client-assoc-ack") when the
// AP asked for that. A round that ends while steering is paused (the domain
// worker's load_balancer_stop or load_balancer_lock) moves nothing: what it
// would change could not be sent, so it is only acknowledged.
//
// It has no timer: the domain worker's one-second load-balancer tick calls
// process_timer, which also stops load balancing for about a minute while
// the domain worker's queue holds 256 messages or more.
//
// Ties are broken by MAC: the answers of a round are visited in ascending
// radio MAC order, and rounds that end in the same tick are evaluated in
// ascending client MAC order, so the same events always give the same
// moves.
//
// Everything runs on the domain worker's thread, inside its lock.

#include "AssocMap.h"
#include "IRrmSubworker.h"
#include "MacAddress.h"
#include "RrmProblist.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rrm {

class Radio;

class LoadBalancerSubworker : public IRrmSubworker {
public:
    // A round lasts at most this many ticks.
    static constexpr int32_t PROBE_ROUND_SECONDS = 5;
    // Steps of the queued releases one share takes at most (a client on its
    // AP, and one more for each AP around it): some tenths of a
    // millisecond, so that a message queued behind a batch of releases
    // waits for a share at most between two of the worker's turns.
    static constexpr std::size_t RELEASE_SHARE_STEPS = 4096;
    // Queue length from which load balancing stops for a while.
    static constexpr std::size_t QUEUE_GUARD = 256;

    using IRrmSubworker::IRrmSubworker;
    ~LoadBalancerSubworker() override;

    void force_optimization() override;
    // "rrm-client-assoc", "rrm-client-disassoc", "rrm-probe-response" and
    // "rrm-disassoc-all-clients"; anything else is ignored. Always true.
    bool process_message(const JsonReader& message, const char* cmd, ApEntry* ap) override;
    // The one-second tick: ends and evaluates rounds, then the queue guard.
    void process_timer() override;
    void stop() override;

    void process_client_assoc(const JsonReader& message, ApEntry* ap);
    void process_client_disassoc(const JsonReader& message, ApEntry* ap);
    void process_client_disassoc_all(const JsonReader& message, ApEntry* ap);
    void process_probe_response(const JsonReader& message, ApEntry* ap);
    // The AP's clients leave the steering: their rounds that started on its
    // radios end, their blocks on its radios are forgotten and those around
    // it lifted ("rrm-disassoc-all-clients", and the AP's session ended),
    // but for a client another AP holds as recently or more. Its client
    // tables stay as they are.
    void release_clients(ApEntry& ap);
    // The clients an "assoclist" took out of the AP's tables
    // (AssocMap::left, emptied here) leave as by their disassociation from
    // that radio: an AP that reports its clients gone by a new list lifts
    // what a disassociation would have lifted, and no more.
    void release_left(ApEntry& ap);
    // The same as release_clients for an AP whose session ended, queued and
    // done a share at a time (continue_releases) while the worker takes its
    // other messages between the shares: one address that drops a thousand
    // APs of thousands of clients each would otherwise hold every other AP
    // of the domain for seconds. The AP's client tables are taken into the
    // release (the AP leaves its maps without them in any case), and
    // whether each radio's MAC is another AP's is decided now, while the
    // AP is still where its session left it. Its blocks on its own radios
    // are not looked at: it keeps none once it has left.
    void queue_release(const std::shared_ptr<ApEntry>& ap);
    // At most `steps` steps of the queued releases, oldest first; true
    // while some are left.
    bool continue_releases(std::size_t steps = RELEASE_SHARE_STEPS);
    // The queued release of the AP, whole and now: the AP is back, and its
    // new clients must not be mistaken for those it had.
    void settle_release(const ApEntry& ap);
    bool releasing() const { return !releases.empty(); }
    // The client's round ends when it started on that radio; a round that
    // started elsewhere goes on.
    void end_round_from(const MacAddress& client, const MacAddress& radio_mac);

    // "rrm-probe-request" to every active AP (other than `source`) that
    // hears `source`, or to every other AP with use_all_ap_balance; then the
    // broadcast buffer is flushed. True when some AP was asked. The caller
    // starts the client's round before and drops it when nobody was asked.
    bool post_probe_req(const ApEntry* source, const char* client_mac, const char* ssid,
                        int timeout, int band);
    // The request for one AP, queued (not flushed) when it lists a radio:
    // enabled, with a VAP for the SSID, open to the balancer, below
    // load_balance_sta_high clients, and on the band of a 5 or 6 GHz source.
    bool post_probe_req_ap(const ApEntry* ap, const char* client_mac, const char* ssid,
                           int timeout, int band);
    // "rrm-client-assoc-ack", sent at once, only while the client is still
    // associated on that radio with that SSID and its association asked for
    // one.
    void post_client_assoc_ack(const ApEntry* ap, const char* client_mac, const char* ssid,
                               int radio_id);
    // Drops the client's expected-station entries for the SSID on the APs
    // that hear `ap` (every other AP with use_all_ap_balance).
    void erase_expected_elsewhere(const ApEntry* ap, const MacAddress& client, const char* ssid);

    // The evaluation of one ended round.
    void process_result(const MacAddress& client, const RrmProblistEntry& round);

    // Lookups of a radio by its MAC in a map (the MAC index gives the radio
    // id, the table the AP): its client load or -1, the client's stored
    // signal there or 0, whether the client is associated there.
    static int get_radio_size(const MacAddress& radio_mac, ApMap& map);
    static int get_client_rssi(const MacAddress& radio_mac, const MacAddress& client, ApMap& map);
    static bool has_client(const MacAddress& radio_mac, const MacAddress& client, ApMap& map);
    // The AP a MAC names in a map: the table entry under it, else the owner
    // of it as a radio or VAP BSSID; null when none.
    static ApEntry* find_ap(const MacAddress& mac, ApMap& map);
    static Radio* find_radio(const MacAddress& radio_mac, ApMap& map);

    RrmProblist& get_problist() { return problist; }
    const RrmProblist& get_problist() const { return problist; }

private:
    // 1 while steering is paused (load_balancer_stop, load_balancer_lock)
    // or held for the AP whose text is being handled (steering_held).
    int lock_balancer() const;
    // The "probe-list" of one answering radio; false when a broken entry
    // ends the whole answer.
    bool take_probe_answers(const JsonReader& list, const Radio& radio,
                            const std::string& ap_text);
    // Acknowledges the association of a client that is not moved, through
    // the AP of `map` that its source radio belongs to.
    void acknowledge(ApMap& map, const MacAddress& src, const MacAddress& client,
                     const char* ssid, int src_radio);
    // The same for a round that ends without being evaluated: the source
    // radio is looked for among the active APs, then the unanswered ones.
    void acknowledge_anywhere(const MacAddress& src, const MacAddress& client, const char* ssid);

    // A client leaving a radio of the AP, with the radio's record of it.
    struct Leaving {
        Radio* radio;
        MacAddress client;
        AssocClient record;
        bool lift = false;
    };
    // The clients leave the steering: each one's block on its radio is
    // forgotten and its round from there ended (but for a radio whose MAC is
    // another AP's radio); with `lift` the blocks around the AP are lifted
    // for those that left strong (for all with `any_signal`), unless they
    // are held where they are now: on another radio of the AP (with
    // `other_radios`), or on another AP whose record of them is as recent as
    // the AP's or more (a record from an "assoclist", time 0, is never
    // older). Lifting them then would let go a client that roamed there.
    void release(ApEntry& ap, std::vector<Leaving>& leaving, bool lift, bool other_radios,
                 bool any_signal = false);
    // Of the clients `since` names, those an AP other than `ap`, active or
    // waiting aside, holds with a record made at their time there or later.
    std::unordered_set<MacAddress, MacHash> held_by_other_aps(
        const ApEntry& ap, const std::unordered_map<MacAddress, int64_t, MacHash>& since) const;

    // One AP's release under way: its radios' client tables, taken from it,
    // and the next client.
    struct ReleasedRadio {
        MacAddress mac;
        int id = 0;
        // The radio's MAC is the AP's own (not another AP's radio).
        bool own = true;
        std::unordered_map<MacAddress, AssocClient, MacHash> clients;
    };
    struct Release {
        std::shared_ptr<ApEntry> ap;
        std::vector<ReleasedRadio> radios;
        std::size_t radio = 0;
        std::unordered_map<MacAddress, AssocClient, MacHash>::iterator next;
        bool started = false;
    };
    // At most `steps` steps of one release; true when it is done.
    bool continue_release(Release& release, std::size_t& steps);
    // Whether a radio of an AP around the released one (`around`) keeps a
    // block of the client: only such a client has anything to lift.
    bool blocked_around(const MacAddress& client) const;

    RrmProblist problist;
    // A list: a release is settled out of turn, and its iterator must stay
    // valid whatever is erased around it.
    std::list<Release> releases;
    // The APs around the AP being released, looked up once a share.
    std::vector<ApEntry*> around;
    // Scratch of a share: the domain's radio sizes in order, the clients
    // with blocks around, the time of each one's record, those held.
    std::vector<std::size_t> sizes;
    std::vector<const std::pair<const MacAddress, AssocClient>*> share;
    std::unordered_map<MacAddress, int64_t, MacHash> share_since;
    std::unordered_set<MacAddress, MacHash> held;
};

}  // namespace rrm
