#pragma once
// What the AP of a status domain's description (StatusText.h) sends to
// subscribe: its identity and its three radios (channels 6, 36 and 37) with
// their VAPs, each VAP with its own key holders and key and every link with
// an R0 key holder and a key of its own. The server's status of those APs
// is then the text status_text works out from the same description.

#include "ApSimulator.h"
#include "StatusText.h"

#include <string>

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

}  // namespace testsupport
