#pragma once
// A domain for the tests of the status replies, described once: the APs
// are put into a domain worker's maps by hand (StatusDomain::put), and the
// text of its status is worked out from the same description, member by
// member, without the server's writers (status_text). SSIDs have two bytes,
// so that each is its own mobility domain (the SSID's bits reduced modulo
// a polynomial of degree 16: two bytes are left as they are).

#include "ApEntry.h"
#include "ApMap.h"
#include "MacAddress.h"
#include "RrmWorker.h"
#include "VapMap.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct StatusVap {
    int id = 0;
    std::string ssid;  // two bytes
    std::string mac;
    bool k = false;
    bool r = false;
    bool v = false;
    // The R1 key holders of its links, in the order they were made.
    std::vector<std::string> links;
};

struct StatusAp {
    std::string mac;
    std::string board;
    std::string serial;
    std::string hw;
    // Radios 0, 1 and 2: the VAPs of each, in any order.
    std::vector<StatusVap> radios[3];
};

// "02:00:00:HH:LL:<last>" for AP number n.
inline std::string numbered_mac(int n, int last)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02X:%02X:%02X", (n >> 8) & 0xff, n & 0xff,
                  last & 0xff);
    return text;
}

// AP number n of a large domain: three radios of `vaps` VAPs ("s0", "s1",
// ..., each with 802.11r) and `links` links each to the same VAP of the
// APs after it (of `aps` in all).
inline StatusAp large_ap(int n, int aps, int vaps, int links)
{
    StatusAp ap;
    ap.mac = numbered_mac(n, 0);
    ap.board = "tavik-ap-large";
    ap.serial = "SN-" + std::to_string(n);
    ap.hw = "rev-" + std::to_string(n % 7);
    for (int radio = 0; radio < 3; ++radio)
        for (int v = 0; v < vaps; ++v) {
            StatusVap vap;
            vap.id = v;
            vap.ssid = std::string("s") + "0123456789abcdefghijklmnopqrstuv"[v % 32];
            vap.mac = numbered_mac(n, radio * 16 + v);
            vap.k = v % 2 == 0;
            vap.r = true;
            vap.v = v % 3 == 0;
            for (int l = 1; l <= links; ++l)
                vap.links.push_back(numbered_mac((n + l) % aps, radio * 16 + v));
            ap.radios[radio].push_back(vap);
        }
    return ap;
}

// Puts APs into a domain worker's maps, each link a shared key holder
// record (one per R1 key holder, as the planning shares them).
class StatusDomain {
public:
    // Inside the worker's lock (or on a worker without a thread).
    void put(rrm::RrmWorker& worker, rrm::ApMap& map, const StatusAp& spec)
    {
        rrm::FactorySettings factory;
        factory.board = spec.board;
        factory.serial = spec.serial;
        factory.hw = spec.hw;
        factory.mac = rrm::mac_from_string(spec.mac.c_str());
        auto ap = std::make_shared<rrm::ApEntry>(&worker.config, factory.mac,
                                                 BaseSession{nullptr, 0, 0}, factory);
        ap->ttl = 1000000;
        for (int radio = 0; radio < 3; ++radio) {
            rrm::Radio& target = ap->radios.radios.at(static_cast<size_t>(radio));
            for (const StatusVap& v : spec.radios[radio]) {
                rrm::Vap vap(v.id, v.ssid, rrm::mac_from_string(v.mac.c_str()), v.k, v.r, v.v);
                for (const std::string& link : v.links)
                    vap.link(holder(link));
                target.vaps.set(v.ssid, vap);
            }
        }
        map.insert(ap->base_mac, ap);
    }

private:
    std::shared_ptr<const rrm::FbtKeyHolder> holder(const std::string& r1)
    {
        auto& record = holders_[r1];
        if (!record)
            record = std::make_shared<const rrm::FbtKeyHolder>(
                rrm::FbtKeyHolder{"R0-" + r1, r1, "0123456789abcdef"});
        return record;
    }
    std::map<std::string, std::shared_ptr<const rrm::FbtKeyHolder>> holders_;
};

// The short form of an AP in the status lists: identity, then every radio
// with its VAPs in ascending SSID order; links by their R1 key holder, for
// a VAP with 802.11r only.
inline std::string status_ap_text(const StatusAp& ap)
{
    std::string out = "{\"board\":\"" + ap.board + "\",\"mac\":\"" + ap.mac + "\",\"serial\":\"" +
                      ap.serial + "\",\"hw\":\"" + ap.hw + "\",\"radios\":[";
    for (int radio = 0; radio < 3; ++radio) {
        out += std::string(radio > 0 ? "," : "") + "{\"id\":" + std::to_string(radio) + ",\"vaps\":[";
        std::map<std::string, const StatusVap*> by_ssid;
        for (const StatusVap& vap : ap.radios[radio])
            by_ssid[vap.ssid] = &vap;
        bool first = true;
        for (const auto& [ssid, vap] : by_ssid) {
            const int mobility = (static_cast<unsigned char>(ssid[0]) << 8) |
                                 static_cast<unsigned char>(ssid[1]);
            out += std::string(first ? "" : ",") + "{\"id\":" + std::to_string(vap->id) +
                   ",\"ssid\":\"" + ssid + "\",\"mac\":\"" + vap->mac +
                   "\",\"mobility-domain\":" + std::to_string(mobility) +
                   ",\"use_802dot11k\":" + (vap->k ? "1" : "0") +
                   ",\"use_802dot11r\":" + (vap->r ? "1" : "0") +
                   ",\"use_802dot11v\":" + (vap->v ? "1" : "0");
            if (vap->r && !vap->links.empty()) {
                out += ",\"fbt-links\":[";
                for (size_t l = 0; l < vap->links.size(); ++l)
                    out += std::string(l > 0 ? "," : "") + "\"" + vap->links[l] + "\"";
                out += "]";
            }
            out += "}";
            first = false;
        }
        out += "]}";
    }
    return out + "]}";
}

// A domain's whole status reply: the header of every "rrm" reply, then
// "details" of a domain that has handled no answer and run no planning
// step, with the given counts and lists (each AP in the order given).
inline std::string status_text(const std::string& server, const std::string& version,
                               const std::string& domain, const size_t counts[3],
                               const std::vector<const StatusAp*> lists[3])
{
    std::string out = "{\"version\":\"2.1\",\"server\":\"" + server +
                      "\",\"wendara_version\":\"" + version + "\",\"details\":{\"name\":\"" +
                      domain + "\",\"metrics\":{";
    bool first = true;
    for (const char* name : {"rrm-response", "rrm-mode-response", "rrm-config-changed",
                             "timer-request-modes", "timer-request-scan", "timer-optimize"}) {
        out += std::string(first ? "" : ",") + "\"" + name + "-expected\":0,\"" + name +
               "-count\":0";
        first = false;
    }
    out += "},\"ap-count\":" + std::to_string(counts[0]) +
           ",\"unanswered-ap-count\":" + std::to_string(counts[1]) +
           ",\"deleted-ap-count\":" + std::to_string(counts[2]) +
           ",\"queue-size\":0,\"rrm-status\":0,\"fbt-status\":0";
    const char* keys[3] = {"aps", "unanswered-aps", "deleted-aps"};
    for (int list = 0; list < 3; ++list) {
        out += std::string(",\"") + keys[list] + "\":[";
        for (size_t i = 0; i < lists[list].size(); ++i)
            out += (i > 0 ? "," : "") + status_ap_text(*lists[list][i]);
        out += "]";
    }
    return out + "}}";
}

}  // namespace testsupport
