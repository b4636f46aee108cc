#pragma once
// What the AP of a status domain's description (StatusText.h) sends to
// subscribe: its identity and its three radios (channels 6, 36 and 37) with
// their VAPs, each VAP with its own key holders and key and every link with
// an R0 key holder and a key of its own. The server's status of those APs
// is then the text status_text works out from the same description.

#include "ApSimulator.h"
#include "StatusText.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline ApSpec status_subscription(const StatusAp& ap, const std::string& domain)
{
    ApSpec spec;
    spec.mac = ap.mac;
    spec.domain = domain;
    spec.board = ap.board;
    spec.hw = ap.hw;
    spec.serial = ap.serial;
    static const int channels[] = {6, 36, 37};
    static const int bands[] = {2, 5, 6};
    for (int r = 0; r < 3; ++r) {
        SimRadio radio;
        radio.id = r;
        radio.channel = channels[r];
        radio.band = bands[r];
        for (const StatusVap& v : ap.radios[r]) {
            SimVap vap;
            vap.id = v.id;
            vap.ssid = v.ssid;
            vap.k = v.k;
            vap.r = v.r;
            vap.v = v.v;
            // Links are read only with the VAP's own key holders and key.
            vap.r0 = ap.serial;
            vap.r1 = v.mac;
            vap.rrb_key = "KEYabcdefghijklm";
            std::string links;
            for (const std::string& r1 : v.links)
                links += std::string(links.empty() ? "" : ",") + "{\"remote-r0-kh-id\":\"R0-" + r1 +
                         "\",\"remote-r1-kh-id\":\"" + r1 +
                         "\",\"remote-r1-kh-key\":\"0123456789abcdef\"}";
            if (!links.empty())
                vap.extra = ",\"fbt-links\":[" + links + "]";
            radio.vaps.push_back(vap);
        }
        spec.radios.push_back(radio);
    }
    return spec;
}

// `count` APs of the large kind (large_ap; no 802.11v, which the radios'
// locks decide) subscribed to `domain` of the running `p`, each answered
// "success" (the wait goes on while the server works on them); `whole` gets
// their status as worked out by hand. What went wrong, or "".
inline std::string subscribe_large_aps(const WendaraProcess& p, const std::string& domain, int count,
                                       int vaps, int links, std::vector<StatusAp>& specs,
                                       std::vector<std::unique_ptr<ApSimulator>>& aps,
                                       std::string& whole)
{
    for (int n = 0; n < count; ++n) {
        specs.push_back(large_ap(n, count, vaps, links));
        for (auto& radio : specs.back().radios)
            for (auto& vap : radio)
                vap.v = false;
        aps.push_back(std::make_unique<ApSimulator>(status_subscription(specs.back(), domain)));
        if (!aps.back()->connect(p.listen_port) || !aps.back()->subscribe())
            return "AP " + std::to_string(n) + " did not subscribe";
    }
    for (auto& ap : aps) {
        std::optional<std::string> response;
        // A closed connection gets no answer: told at once, not waited for
        // while the server's timers keep it at work.
        bool closed = false;
        if (!p.wait_while_working([&] {
                if ((response = ap->wait_for("subscribe-response", 100)).has_value())
                    return true;
                closed = ap->closed_by(std::chrono::steady_clock::now());
                return closed;
            }))
            return "an AP was not answered";
        if (closed)
            return "an AP's connection was closed before its answer: " +
                   std::to_string(ap->close_code()) + " " + ap->close_reason();
        if (response->find("\"status\":\"success\"") == std::string::npos)
            return "an AP was refused: " + response->substr(0, 300);
    }
    std::vector<const StatusAp*> lists[3];
    for (const StatusAp& ap : specs)
        lists[0].push_back(&ap);
    const size_t counts[3] = {static_cast<size_t>(count), 0, 0};
    char host[1024] = {0};
    ::gethostname(host, sizeof host - 1);
    whole = status_text(host, rrm::WENDARA_VERSION, domain, counts, lists);
    return "";
}

}  // namespace testsupport
