// A domain on the common settings with 1,000 live APs, and an operator who
// sets common values one request at a time, a fraction of a second apart:
// over the TCP API, then one `clish -c` per key in the real klish (skipped
// without klish). Each change drops the domain's AP sessions, and each AP
// subscribes again after a delay of its own (0.2 to 1.1 s), writing its
// subscription and an association asking for an ack at once, as a real AP
// does. Once the sets are over, every AP is answered "success" on its
// latest connection, has its ack, and is active in the domain: no AP is
// left unanswered, and no AP's session stays open while its AP sits among
// the deleted ones.
//
// Before, 4 to 28 of 1,100 APs had a subscription never answered (it was
// still queued in the worker the change stopped) and stayed out for a
// minute, and with longer bursts some were answered "success", then kept
// as departed on a session never closed: after away_timeout their AP was
// "not found", and they never subscribed again.
#include "ApSimulator.h"
#include "JsonReader.h"
#include "KlishHost.h"
#include "LoopbackClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::cmd_of;
using testsupport::ServingProgram;
using testsupport::WsTestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAps = 1000;
constexpr int kThreads = 8;

std::string ap_mac(int n)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:5A:00:%02X:%02X:00", (n >> 8) & 0xff, n & 0xff);
    return mac;
}

// One AP: its connection, and what came on it.
struct Ap {
    int index = 0;
    ApSpec spec;
    std::string source;
    Clock::duration delay{};
    std::unique_ptr<WsTestClient> client;
    Clock::time_point reconnect_at{};
    int round = 0;
    bool answered = false;
    bool success = false;
    int fails = 0;
    bool acked = false;

    bool done() const { return client && success && acked; }
};

// The APs, each thread serving a slice of them: connecting again after the
// AP's delay once the server closed its connection, answering the planning
// requests as an AP does.
class Site {
public:
    Site(int port) : port_(port)
    {
        aps_.resize(kAps);
        for (int i = 0; i < kAps; ++i) {
            Ap& ap = aps_[static_cast<size_t>(i)];
            ap.index = i;
            ap.spec = ApSpec::typical(ap_mac(i), "site", 1, 1);
            for (testsupport::SimRadio& radio : ap.spec.radios)
                radio.locked_balancer = 0;
            ap.source = testsupport::ap_source(i);
            ap.delay = std::chrono::milliseconds(200 + (i * 7919) % 901);
        }
    }
    ~Site() { stop(); }

    void start()
    {
        for (int t = 0; t < kThreads; ++t)
            threads_.emplace_back([this, t] { serve(t); });
    }
    void stop()
    {
        stopping_ = true;
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }
    // APs answered "success" and acked on their open connection.
    int done() const { return done_.load(); }
    // Grows with every subscription answer, ack and connection.
    uint64_t progress() const { return progress_.load(); }
    // Connections the APs opened.
    uint64_t connections() const { return connections_.load(); }

    // Under the lock: what the APs stand at.
    struct Tally {
        int done = 0;
        int unanswered = 0;  // a connection whose subscription has no answer
        int unacked = 0;     // answered "success", the ack missing
        int waiting = 0;     // closed, to connect again
        int fails = 0;
        std::vector<std::string> done_macs;
    };
    Tally tally()
    {
        Tally t;
        std::lock_guard<std::mutex> g(lock_);
        for (const Ap& ap : aps_) {
            t.fails += ap.fails;
            if (!ap.client) {
                ++t.waiting;
            } else if (ap.done()) {
                ++t.done;
                t.done_macs.push_back(ap.spec.mac);
            } else if (!ap.answered) {
                ++t.unanswered;
            } else if (ap.success) {
                ++t.unacked;
            }
        }
        return t;
    }

private:
    void serve(int t)
    {
        while (!stopping_) {
            std::vector<pollfd> fds;
            std::vector<Ap*> polled;
            for (size_t i = static_cast<size_t>(t); i < aps_.size(); i += kThreads) {
                Ap& ap = aps_[i];
                if (!ap.client && Clock::now() >= ap.reconnect_at)
                    connect(ap);
                if (ap.client) {
                    fds.push_back(pollfd{ap.client->fd(), POLLIN, 0});
                    polled.push_back(&ap);
                }
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    read(*polled[i]);
        }
    }

    void connect(Ap& ap)
    {
        auto client = std::make_unique<WsTestClient>();
        client->source = ap.source;
        const bool upgraded = client->connect(port_, "/apb/rrm", "websock-rrm", false, 0, 60s) == 101;
        std::lock_guard<std::mutex> g(lock_);
        ++progress_;
        if (!upgraded) {
            ap.reconnect_at = Clock::now() + ap.delay;
            return;
        }
        ++ap.round;
        ++connections_;
        char sta[18];
        std::snprintf(sta, sizeof sta, "02:77:%02X:%02X:%02X:01", ap.round & 0xff,
                      (ap.index >> 8) & 0xff, ap.index & 0xff);
        const std::string assoc = ap.spec.message(
            "rrm-client-assoc", std::string(R"(,"radio":0,"rssi":-50,"sta-mac":")") + sta +
                                    R"(","ssid":"ssid0","no-balance":0,"need-ack":1)");
        ap.answered = ap.success = ap.acked = false;
        ap.client = std::move(client);
        if (!ap.client->send_texts_together({ap.spec.subscribe_request(), assoc}))
            close(ap);
    }

    void close(Ap& ap)
    {
        if (ap.done())
            --done_;
        ap.client.reset();
        ap.reconnect_at = Clock::now() + ap.delay;
        ++progress_;
    }

    void read(Ap& ap)
    {
        for (;;) {
            auto text = ap.client->read_text(1);
            if (!text)
                break;
            const std::string cmd = cmd_of(*text);
            std::lock_guard<std::mutex> g(lock_);
            const bool was_done = ap.done();
            if (cmd == "subscribe-response") {
                ap.answered = true;
                ap.success = text->find(R"("status":"success")") != std::string::npos;
                ap.fails += ap.success ? 0 : 1;
            } else if (cmd == "rrm-client-assoc-ack") {
                ap.acked = true;
            } else if (cmd == "rrm-request-mode") {
                ap.client->send_text(ap.spec.mode_response());
            } else if (cmd == "rrm-update") {
                ap.client->send_text(ap.spec.scan_response());
            }
            if (!was_done && ap.done())
                ++done_;
            // The planning's requests come and go whatever the APs stand at.
            if (cmd == "subscribe-response" || cmd == "rrm-client-assoc-ack")
                ++progress_;
        }
        if (ap.client->eof || ap.client->close_received) {
            std::lock_guard<std::mutex> g(lock_);
            close(ap);
        }
    }

    const int port_;
    std::vector<Ap> aps_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> done_{0};
    std::atomic<uint64_t> progress_{0};
    std::atomic<uint64_t> connections_{0};
};

// The klish configuration of the two commands the operator uses here.
std::string klish_xml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<CLISH_MODULE xmlns=\"http://clish.sourceforge.net/XMLSchema\">\n"
           "<PLUGIN name=\"clish_rrm_func\" file=\"" RADMON_PLUGIN "\"/>\n"
           "<PTYPE name=\"WORD\" pattern=\"[^ ]+\" help=\"word\"/>\n"
           "<VIEW name=\"main\" prompt=\"klish&gt; \">\n"
           "<COMMAND name=\"rrm-api-cli-port\" help=\"port\">\n"
           "<PARAM name=\"first\" help=\"first\" ptype=\"WORD\"/>\n"
           "<ACTION builtin=\"rrm-api-cli-port\">${^first}</ACTION>\n</COMMAND>\n"
           "<COMMAND name=\"rrm-cfg-hysteresis-2g\" help=\"set\">\n"
           "<PARAM name=\"first\" help=\"first\" ptype=\"WORD\"/>\n"
           "<PARAM name=\"second\" help=\"second\" ptype=\"WORD\"/>\n"
           "<ACTION builtin=\"rrm-cfg-hysteresis-2g\">${^first}\n${^second}</ACTION>\n"
           "</COMMAND>\n</VIEW>\n<STARTUP view=\"main\"/>\n</CLISH_MODULE>\n";
}

class ProgramChangeBursts : public ServingProgram {
protected:
    ProgramChangeBursts() : ServingProgram(120s) {}

    void SetUp() override
    {
        ASSERT_TRUE(testsupport::raise_own_fd_limit(8192));
        p.write_logger_config(testsupport::WendaraProcess::logger_config(
            "* DEBUG:\n    ENABLED = false\n* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("domains":[{"domain":"site","pattern":"common"}])");
        ASSERT_NO_FATAL_FAILURE(serve({p.config_path()}));
    }

    // Waits until every AP is answered, acked and on an open connection;
    // ends early only when nothing has moved for 20 s (no subscription
    // answer, ack or connection anywhere), never on a total. The seconds it
    // took.
    double settle(Site& site)
    {
        const auto begin = Clock::now();
        uint64_t last = site.progress();
        auto still_since = Clock::now();
        while (site.done() < kAps) {
            std::this_thread::sleep_for(50ms);
            const uint64_t now = site.progress();
            if (now != last) {
                last = now;
                still_since = Clock::now();
            } else if (Clock::now() - still_since > 20s) {
                break;
            }
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // Every AP done, and active in the domain (none deleted, none unknown).
    void expect_all_served(Site& site, const char* after)
    {
        SCOPED_TRACE(after);
        const double took = settle(site);
        const Site::Tally t = site.tally();
        std::printf("%s: settled %.1f s after the last set; %d done, %d unanswered, %d without "
                    "ack, %d reconnecting, %d fail answers\n",
                    after, took, t.done, t.unanswered, t.unacked, t.waiting, t.fails);
        EXPECT_EQ(kAps, t.done) << t.unanswered << " unanswered, " << t.unacked
                                << " without their ack, " << t.waiting << " reconnecting";
        EXPECT_EQ(0, t.fails);
        const std::string status = ask(R"({"rrm":{"domain":"site"}})");
        const rrm::JsonReader reply(status.c_str());
        const rrm::JsonReader details = reply.child("details");
        ASSERT_FALSE(details.is_null()) << status.substr(0, 400);
        std::set<std::string> active;
        const rrm::JsonReader list = details.child("aps");
        for (int i = 0; i < list.size(); ++i)
            active.insert(list.child(i).get_string("mac"));
        int missing = 0;
        for (const std::string& mac : t.done_macs)
            missing += active.count(mac) == 0;
        EXPECT_EQ(0, missing) << "answered \"success\" on an open connection, yet not active";
        EXPECT_EQ(kAps, details.get_int("ap-count"));
        EXPECT_EQ(0, details.get_int("deleted-ap-count"));
    }

    // `count` sets of the common settings, 0.3 to 0.6 s apart, each made by
    // `set` with the value to set.
    template <class Set>
    void burst(int count, Set set)
    {
        for (int n = 0; n < count; ++n) {
            const auto next = Clock::now() + std::chrono::milliseconds(300 + (n * 37) % 301);
            set(3 + n % 2);
            std::this_thread::sleep_until(next);
        }
    }
};

TEST_F(ProgramChangeBursts, EveryApIsServedAfterBurstsOfCommonSettingChanges)
{
    Site site(p.listen_port);
    site.start();
    expect_all_served(site, "the site's first subscriptions");
    uint64_t connections = site.connections();

    burst(30, [&](int value) {
        const std::string reply = ask(
            R"({"cfg":{"operation":"set","level":"pattern","pattern":"common","config":{"hysteresis_2g":)" +
            std::to_string(value) + "}}}");
        EXPECT_EQ(R"({"version":"2.1","invalid_parameters":[],"operation":"set","level":)"
                  R"("pattern","pattern":"common"})",
                  reply);
    });
    expect_all_served(site, "30 sets over the TCP API");
    // The sets closed the domain's sessions: every AP came back.
    EXPECT_GE(site.connections() - connections, static_cast<uint64_t>(kAps));
    connections = site.connections();

    std::string why;
    const std::string clish = testsupport::find_clish(why);
    if (clish.empty()) {
        std::printf("the klish part skipped: %s\n", why.c_str());
        return;
    }
    const testsupport::KlishShell shell(clish, klish_xml());
    burst(20, [&](int value) {
        const testsupport::ClishRun run =
            shell.lines({"rrm-api-cli-port " + std::to_string(p.cli_port),
                         "rrm-cfg-hysteresis-2g common " + std::to_string(value)});
        EXPECT_EQ(0, run.code) << run.out << run.err;
    });
    expect_all_served(site, "20 sets by clish");
    EXPECT_GE(site.connections() - connections, static_cast<uint64_t>(kAps));
    site.stop();
}

}  // namespace
