// What one access point's flood costs the others, on the real binary over
// real connections: a domain whose worker cannot keep up loses its own
// messages (with a Warning now and then), and texts that are costly to parse
// wait behind everybody else's; either way an AP of another domain is
// answered and the TCP API serves meanwhile.
#include "ApSimulator.h"
#include "JsonReader.h"
#include "ServingProgram.h"
#include "WebsockServerWorker.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::kMemoryIsMeaningful;
using testsupport::occurrences;
using testsupport::ServingProgram;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

constexpr int kPatienceMs = 60000;

// Connections that send as fast as the server takes, and never read.
class Flood {
public:
    ~Flood() { stop(); }

    // Each sender gets a connected client; `next` gives the text to send
    // after `first`.
    void start(int port, int senders, const std::function<std::string(int)>& first,
               const std::function<std::string(int)>& next)
    {
        for (int i = 0; i < senders; ++i)
            threads_.emplace_back([=] {
                // Again on a new connection when the server closes one (a
                // session that holds no AP goes after its minute, which a
                // slow machine may spend on the flood's first texts).
                while (running_) {
                    WsTestClient c;
                    if (c.connect(port) != 101)
                        return;
                    {
                        std::lock_guard<std::mutex> g(m_);
                        if (!running_)
                            return;
                        fds_.push_back(c.fd());
                    }
                    std::string text = first(i);
                    while (running_ && c.send_text(text)) {
                        ++sent_;
                        text = next(i);
                    }
                    // Its descriptor goes with it: the number may be reused.
                    std::lock_guard<std::mutex> g(m_);
                    fds_.erase(std::remove(fds_.begin(), fds_.end(), c.fd()), fds_.end());
                }
            });
    }
    void stop()
    {
        {
            // Unblocks a send the server does not take.
            std::lock_guard<std::mutex> g(m_);
            running_ = false;
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    uint64_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> sent_{0};
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::vector<int> fds_;
};

class ProgramPeerIsolation : public ServingProgram {
protected:
    ProgramPeerIsolation() : ServingProgram(120s) {}
    void SetUp() override
    {
        // As in production: the Debug and Trace records of every message
        // would make the service thread, not the floods, set the pace.
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", "\"domains\":[{\"domain\":\"flooded\",\"pattern\":\"common\"},"
                           "{\"domain\":\"quiet\",\"pattern\":\"common\"}]");
        serve({p.config_path()});
    }
    void TearDown() override
    {
        flood.stop();
        ServingProgram::TearDown();
    }

    // An AP of "quiet" subscribes and is answered.
    void quiet_ap_subscribes(const std::string& mac)
    {
        ApSimulator ap(ApSpec::typical(mac, "quiet"));
        ASSERT_TRUE(ap.connect(p.listen_port));
        ASSERT_TRUE(ap.subscribe());
        auto answer = ap.wait_for("subscribe-response", kPatienceMs);
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("\"status\":\"success\""), std::string::npos) << *answer;
    }
    // The TCP API lists the domains that have a worker (reading each inside
    // its worker's lock).
    void tcp_api_lists(const std::vector<std::string>& domains)
    {
        const std::string list = testsupport::tcp_exchange(p.cli_port, "{\"rrm\":{}}",
                                                           std::chrono::milliseconds(kPatienceMs));
        for (const std::string& domain : domains)
            EXPECT_NE(list.find("\"" + domain + "\""), std::string::npos) << list;
    }

    Flood flood;
};

// Three APs of one domain send their subscription again and again and read
// nothing: each costs the domain worker more than parsing it costs, so the
// worker's queue fills. The parsing thread used to wait for room (up to
// 65 s a message), the service thread behind it, and no AP of any domain
// was answered for minutes. Now the flooding sessions' messages wait for
// room, and their reading with them, while everybody else is served.
TEST_F(ProgramPeerIsolation, ADomainThatCannotKeepUpSlowsItsOwnSendersOnly)
{
    const auto subscription = [](int i) {
        // An AP's radios and VAPs take the MACs after its own (16 a radio):
        // APs one MAC apart would share them and take each other over.
        return ApSpec::typical("02:0f:00:00:0" + std::to_string(i) + ":00", "flooded").subscribe_request();
    };
    const auto flooding = std::chrono::steady_clock::now();
    flood.start(p.listen_port, 3, subscription, subscription);
    ASSERT_TRUE(p.wait_for_log_while_working("Worker 'flooded' queue full: ")) << flood.sent();

    quiet_ap_subscribes("02:0a:00:00:00:01");
    tcp_api_lists({"flooded", "quiet"});
    flood.stop();

    // The flooded domain itself serves again.
    ApSimulator again(ApSpec::typical("02:0f:00:00:09:00", "flooded"));
    ASSERT_TRUE(again.connect(p.listen_port));
    // What the flood left queued may still fill the domain's queue for a
    // while (minutes of a loaded sanitizer build): the AP asks again, as a
    // real one does when its subscription goes unanswered, while the
    // server works through it.
    const bool answered = p.wait_while_working([&] {
        return again.subscribe() &&
               again.wait_for("subscribe-response", kPatienceMs / 12).has_value();
    });
    EXPECT_TRUE(answered);

    // A record now and then, not one per message that waited: one in 10 s
    // at most, over however long the flood took here; none lost.
    const std::string log = p.all_logs_text();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - flooding)
                             .count();
    const size_t warnings = occurrences(log, "WARNING server/lib/Worker.cpp offer_or_keep: Worker "
                                             "'flooded' queue full: ");
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, static_cast<size_t>(seconds / 10 + 1)) << "in " << seconds << " s";
    EXPECT_EQ(0u, occurrences(log, "Worker 'flooded' queue overflow"));
    EXPECT_EQ(0u,
              occurrences(log, "ERROR server/lib/Worker.cpp enqueue_message: Worker 'flooded'"));
}

// How many texts were dropped for their size by the time of the last such
// record: the records are paced, each says how many were held back before
// it.
uint64_t dropped_for_size(const std::string& log)
{
    static const std::string record =
        "bytes once parsed, more than any AP message needs; dropped (";
    uint64_t n = 0;
    for (size_t at = 0; (at = log.find(record, at)) != std::string::npos; at += record.size())
        n += 1 + std::strtoull(log.c_str() + at + record.size(), nullptr, 10);
    return n;
}

// Three connections send texts of the parser's costliest known shape, just
// under the message limit (each takes a fraction of a second to parse, and
// is then dropped for its size). They used to be parsed in the order they
// came, 32 MiB of them ahead of anybody else's message; now an AP of another
// domain is answered while they go on, and they go on after it.
TEST_F(ProgramPeerIsolation, TextsThatAreCostlyToParseWaitBehindTheOthers)
{
    std::string costly = R"({"service":"rrm","cmd":"x","version":"2.4","domain":"flooded","list":[)";
    while (costly.size() + 12 < 1024 * 1024 - 64)
        costly += R"({"a":0},)";
    costly += R"({"a":0}]})";
    // By value: the senders run until TearDown, after this body's locals are gone.
    const auto same = [costly](int) { return costly; };
    flood.start(p.listen_port, 3, same, same);
    ASSERT_TRUE(p.wait_while_working([&] { return dropped_for_size(p.all_logs_text()) >= 3; }));

    quiet_ap_subscribes("02:0a:00:00:01:00");
    tcp_api_lists({"quiet"});
    // The costly connections are slowed, not shut out (their records come
    // at most once in 10 s a parsing thread, with the count held back).
    const uint64_t after = dropped_for_size(p.all_logs_text());
    EXPECT_TRUE(
        p.wait_while_working([&] { return dropped_for_size(p.all_logs_text()) >= after + 2; }));
}

// The largest text of the costliest shape whose document the parsing
// threads still take (MAX_DOCUMENT_BYTES): an "rrm-client-assoc" for `ap`
// that carries a long list of one-member objects, some 200 KB of text and
// nearly 16 MiB once parsed.
std::string largest_costly_assoc(const ApSpec& ap)
{
    const auto text = [&](int items) {
        std::string list = R"(,"list":[{"a":0})";
        for (int i = 1; i < items; ++i)
            list += R"(,{"a":0})";
        return ap.message("rrm-client-assoc", list + "]");
    };
    int fits = 1000;
    int too_many = 1000000;
    while (too_many - fits > 100) {
        const int mid = (fits + too_many) / 2;
        const std::string candidate = text(mid);
        rrm::JsonReader reader(candidate.c_str(), static_cast<std::size_t>(8192),
                               rrm::WebsockServerWorker::MAX_DOCUMENT_BYTES);
        (reader.arena_limit_reached() ? too_many : fits) = mid;
    }
    return text(fits);
}

// Texts whose documents take a hundred times their text, each just within
// the document bound, sent to a domain whose worker is kept busy (three APs
// subscribe again and again): what the parsed documents hold while they wait
// for the worker is bounded (a domain's budget, 64 MiB), the rest waits as
// texts, so the server's memory stays within the transport's bounds; an AP
// of another domain is answered meanwhile. Before, the documents waited in
// the domain's queue by count (2,048), and four such connections took the
// server past 4 GB in a second.
TEST_F(ProgramPeerIsolation, ParsedMessagesWaitingForADomainStayWithinTheirBudget)
{
    ApSimulator resident(ApSpec::typical("02:0e:00:00:01:00", "flooded"));
    ASSERT_TRUE(resident.connect(p.listen_port));
    ASSERT_TRUE(resident.subscribe());
    ASSERT_TRUE(resident.wait_for("subscribe-response", kPatienceMs).has_value());
    const long before_kib = p.rss_kib();

    const std::string costly = largest_costly_assoc(resident.spec());
    const auto subscription = [](int i) {
        return ApSpec::typical("02:0f:00:00:0" + std::to_string(i) + ":00", "flooded").subscribe_request();
    };
    const auto same = [costly](int) { return costly; };
    flood.start(p.listen_port, 3, subscription, subscription);
    // Each costly sender holds an AP of the domain: texts of a session that
    // holds none do not reach the domain at all.
    const auto own_ap = [](int i) {
        return ApSpec::typical("02:0d:00:00:0" + std::to_string(i) + ":00", "flooded").subscribe_request();
    };
    Flood costly_flood;
    costly_flood.start(p.listen_port, 8, own_ap, same);
    ASSERT_TRUE(p.wait_for_log_while_working(
        " bytes of parsed messages waiting, the most a domain may hold"))
        << costly_flood.sent();

    quiet_ap_subscribes("02:0a:00:00:02:00");
    tcp_api_lists({"flooded", "quiet"});
    costly_flood.stop();
    flood.stop();
    // Texts (32 MiB being received, 32 MiB and a reserve of 8 waiting to be
    // parsed), one parse per parsing thread (16 MiB each), 64 MiB of one
    // domain's documents: about 200 MiB above what the server held.
    // (AddressSanitizer's quarantine and padding say nothing about it.)
    if (kMemoryIsMeaningful) {
        EXPECT_LT(p.peak_rss_kib() - before_kib, 320 * 1024)
            << "peak resident memory grown by, in KiB";
    }
    EXPECT_EQ(0u, occurrences(p.all_logs_text(), "Worker 'flooded' queue overflow"));
}

}  // namespace
