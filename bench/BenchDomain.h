#pragma once
// What the benchmarks that drive one domain worker by hand share: the worker
// of a domain "bench" with balancing as asked and no optimisation event, a
// registry that hands every text the worker sends to a sink of the
// benchmark's, the MACs of a numbered AP and its radios, and the header of
// an AP's text. Everything runs on the benchmark's own thread.

#include "Config.h"
#include "DomainConfig.h"
#include "Log.h"
#include "QueueMessage.h"
#include "RRM.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace bench {

inline void discard_log(const char*, int, const char*, int, const char*, va_list)
{
}

inline std::string hex2(int v)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02x", v & 0xff);
    return text;
}

// AP i is <first>:00:00:ii:ii:00, its radio id ends in id * 16.
inline std::string ap_mac(int i, const char* first = "02")
{
    return std::string(first) + ":00:00:" + hex2(i >> 8) + ":" + hex2(i) + ":00";
}

inline std::string radio_mac(int i, int id)
{
    return "02:00:00:" + hex2(i >> 8) + ":" + hex2(i) + ":" + hex2(id * 16);
}

inline std::string header(const std::string& cmd, const std::string& mac)
{
    return "{\"service\":\"rrm\",\"cmd\":\"" + cmd +
           "\",\"version\":\"2.4\",\"domain\":\"bench\",\"ap-mac\":\"" + mac + "\"";
}

// The opening of a radio of a "subscribe-request", up to its "vaps" list.
inline std::string radio_head(int id, int channel, const char* band)
{
    return "{\"id\":" + std::to_string(id) + ",\"status\":1,\"channel\":" +
           std::to_string(channel) + ",\"band\":" + band +
           ",\"power\":17,\"power-max\":20,\"power-min\":5,\"bandwidth\":20,"
           "\"locked-for-balancer\":0,\"locked-for-80211v\":0,\"vaps\":[";
}

// Metres between APs a and b of a grid `columns` wide, `spacing` apart.
inline double grid_distance(int a, int b, int columns, double spacing)
{
    const double dx = (a % columns - b % columns) * spacing;
    const double dy = (a / columns - b / columns) * spacing;
    return std::sqrt(dx * dx + dy * dy);
}

inline BaseSession session_of(uint32_t id)
{
    return BaseSession{nullptr, 0, id};
}

// Hands whatever the worker sends to `take`, and sends nothing.
class SinkRegistry : public rrm::RRM {
public:
    using RRM::RRM;
    void enqueue_serialized(const char* text, const BaseSession& session) override
    {
        take(text ? text : "", text ? std::strlen(text) : 0, session);
    }
    void enqueue_serialized(std::string text, const BaseSession& session) override
    {
        take(text.c_str(), text.size(), session);
    }
    void enqueue_serialized(std::string text, const BaseSession& session,
                            std::shared_ptr<const void>) override
    {
        take(text.c_str(), text.size(), session);
    }

protected:
    virtual void take(const char*, size_t, const BaseSession&) {}
};

// The domain "bench" with one worker of type `Worker` and a registry of
// type `Registry`; the library's records go nowhere.
template <class Worker, class Registry>
struct Domain {
    explicit Domain(bool balance)
    {
        rrm::set_log_handler(&discard_log);
        config = std::make_unique<rrm::GlobalConfig>("");
        bool changed = false;
        config->domain_add("bench", "common", "+00:00", 0, changed);
        registry = std::make_unique<Registry>(config.get());
        rrm::DomainConfig settings;
        settings.use_optimization_event = false;
        settings.use_balance = balance;
        worker = std::make_shared<Worker>(config.get(), settings, "bench", registry.get(), 0, 2048);
    }

    void deliver(const std::string& text, const BaseSession& session, bool from_server = false)
    {
        rrm::QueueMessage msg(rrm::JsonReader(text.c_str()), session);
        msg.from_server = from_server;
        worker->process_message(msg.json, msg);
    }

    std::unique_ptr<rrm::GlobalConfig> config;
    std::unique_ptr<Registry> registry;
    std::shared_ptr<Worker> worker;
};

}  // namespace bench
