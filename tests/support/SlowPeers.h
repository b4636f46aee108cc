#pragma once
// Access points that stop reading, for the program test and the benchmark of
// slow peers: StuckAp, the MACs of the APs of a group, a watch on the
// server's resident memory while they are answered, and the wait for their
// domain to have handled their reports.

#include "ApSimulator.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace testsupport {

// AP `index` (up to 65535) of a group: a base MAC of its own.
inline std::string group_ap_mac(int group, int index)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:%02X:00:%02X:%02X:00", group & 0xff, (index >> 8) & 0xff,
                  index & 0xff);
    return mac;
}

// An AP that answers the planning cycle's requests as a real one does until
// it stops reading (pause): a client with a small receive buffer, read by a
// thread of its own until then, and never again.
class StuckAp {
public:
    StuckAp(const ApSpec& ap_spec, int port) : spec(ap_spec)
    {
        connected = client.connect(port, "/apb/rrm", "websock-rrm", false, 4096) == 101;
        if (connected)
            reader_ = std::thread([this] {
                while (reading_.load()) {
                    auto text = client.read_text(100);
                    if (!text) {
                        if (client.eof || client.close_received)
                            return;
                        continue;
                    }
                    const std::string cmd = cmd_of(*text);
                    if (cmd == "rrm-request-mode")
                        client.send_text(spec.mode_response());
                    else if (cmd == "rrm-update")
                        client.send_text(spec.scan_response());
                    else if (cmd == "fbt-info")
                        ++links_;
                }
            });
    }
    ~StuckAp() { pause(); }
    // Reads nothing from now on; the connection stays open.
    void pause()
    {
        reading_.store(false);
        if (reader_.joinable())
            reader_.join();
    }
    bool send(const std::string& text) { return client.send_text(text); }
    std::size_t links() const { return links_.load(); }

    const ApSpec spec;
    WsTestClient client;
    bool connected = false;

private:
    std::atomic<bool> reading_{true};
    std::atomic<std::size_t> links_{0};
    std::thread reader_;
};

// Samples the server's resident memory until stopped; the most it saw.
class MemoryWatch {
public:
    explicit MemoryWatch(const WendaraProcess& p)
        : thread_([this, &p] {
              while (watching_.load()) {
                  most_.store(std::max(most_.load(), p.rss_kib()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~MemoryWatch() { stop(); }
    long stop()
    {
        watching_.store(false);
        if (thread_.joinable())
            thread_.join();
        return most_.load();
    }

private:
    std::atomic<bool> watching_{true};
    std::atomic<long> most_{0};
    std::thread thread_;
};

// How many "rrm-config-changed" `domain` has handled (its status counts
// them); -1 when the TCP API gave no count.
inline long config_changed_count(const WendaraProcess& p, const std::string& domain)
{
    const std::string counted = "\"rrm-config-changed-count\":";
    const std::string status = tcp_exchange(p.cli_port, R"({"rrm":{"domain":")" + domain + R"("}})",
                                            std::chrono::seconds(30));
    const size_t at = status.find(counted);
    return at == std::string::npos ? -1
                                   : std::strtol(status.c_str() + at + counted.size(), nullptr, 10);
}

// Whether `domain` comes to have handled `count` "rrm-config-changed" within
// `patience`.
inline bool config_changed_handled(const WendaraProcess& p, const std::string& domain, long count,
                                   std::chrono::milliseconds patience)
{
    return wait_until([&] { return config_changed_count(p, domain) >= count; }, patience);
}

// The same, waiting as long as the domain goes on handling them: it gives up
// once the count has stood still for `stall`, not at a deadline that a
// loaded machine can miss.
inline bool config_changed_handled_while_progressing(const WendaraProcess& p,
                                                     const std::string& domain, long count,
                                                     std::chrono::milliseconds stall)
{
    long seen = -1;
    return wait_while_progressing(
        [&] {
            seen = config_changed_count(p, domain);
            return seen >= count;
        },
        [&] { return static_cast<long long>(seen); }, stall);
}

} // namespace testsupport
