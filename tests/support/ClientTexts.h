#pragma once
// The client events an AP reports, as the program tests of whole sites send
// them: a strong association that asks for its acknowledgement, and the
// client's departure.

#include "ApSimulator.h"

#include <string>

namespace testsupport {

// A strong association (rssi -40, open to steering) asking for its
// acknowledgement: no probe round is started for it while its radio holds
// few clients, so the acknowledgement comes at once.
inline std::string need_ack_assoc(const ApSpec& spec, int radio, const std::string& client)
{
    return spec.message("rrm-client-assoc", ",\"radio\":" + std::to_string(radio) +
                                                ",\"rssi\":-40,\"sta-mac\":\"" + client +
                                                "\",\"ssid\":\"ssid0\",\"no-balance\":0,"
                                                "\"need-ack\":1");
}

inline std::string client_disassoc(const ApSpec& spec, int radio, const std::string& client)
{
    return spec.message("rrm-client-disassoc", ",\"radio\":" + std::to_string(radio) +
                                                   ",\"sta-mac\":\"" + client +
                                                   "\",\"ssid\":\"ssid0\"");
}

// True once `sim` has received the acknowledgement of `client`'s
// association.
inline bool acknowledged(const ApSimulator& sim, const std::string& client)
{
    const std::string sta = "\"sta-mac\":\"" + client + "\"";
    for (const std::string& text : sim.received("rrm-client-assoc-ack"))
        if (text.find(sta) != std::string::npos)
            return true;
    return false;
}

}  // namespace testsupport
