// The real binary's status of a large domain (100 APs of three radios of 16
// VAPs, each VAP with the 802.11r links its AP reports) while several peers
// read it slowly over the TCP and web APIs at once: each gets it whole,
// equal to the text worked out by hand from what the APs sent, the server
// grows by a few windows per reader, not by the replies, and operators'
// small requests over both APIs are answered meanwhile.
//
// The domain's pattern plans nothing on AP events and leaves 802.11r to the
// APs, so its status stays as the APs made it.
#include "ApSimulator.h"
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "Patience.h"
#include "ServingProgram.h"
#include "SlowPeers.h"
#include "StatusSubscription.h"
#include "StatusText.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::StatusAp;
using namespace std::chrono_literals;

constexpr int kAps = 100;
constexpr int kVaps = 16;
// Links each VAP reports: a subscription of some 500 KB, and a status of
// some 10.6 MB.
constexpr int kLinks = 100;

const std::string kAsk = R"({"rrm":{"domain":"site"}})";

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class ProgramStatusStream : public testsupport::ServingProgram {
protected:
    ProgramStatusStream() : ServingProgram(std::chrono::seconds(60)) {}

    void SetUp() override
    {
        p.write_logger_config();
        p.write_config("",
                       "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
                       "\"away_timeout\":3600,\"use_80211r\":0}],"
                       "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]");
        serve({p.config_path()});
        const std::string why =
            testsupport::subscribe_large_aps(p, "site", kAps, kVaps, kLinks, specs, aps, whole);
        ASSERT_TRUE(why.empty()) << why;
    }

    std::vector<StatusAp> specs;
    std::vector<std::unique_ptr<ApSimulator>> aps;
    std::string whole;
};

TEST_F(ProgramStatusStream, PeersReadingALargeStatusSlowlyGetItWholeAndTheServerHoldsAWindowOfEach)
{
    // Read at once, it is the status worked out from what the APs sent.
    ASSERT_GT(whole.size(), 9u << 20);
    const std::string fast = ask(kAsk);
    ASSERT_TRUE(fast == whole) << fast.size() << " bytes of " << whole.size() << "\n"
                               << fast.substr(0, 600);

    // Twelve peers, six over each API, take a megabyte each, slowly, and
    // hold on there; then the rest.
    constexpr int kReaders = 12;
    const size_t first = 1u << 20;
    const long before_kib = p.rss_kib();
    testsupport::MemoryWatch watch(p);
    std::atomic<int> holding{0};
    std::atomic<bool> go_on{false};
    std::vector<std::string> bodies(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            const bool tcp = i % 2 == 0;
            const int fd = testsupport::connect_loopback(tcp ? p.cli_port : p.api_port, nullptr,
                                                         16384);
            std::string raw;
            if (fd >= 0) {
                timeval patience{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                const std::string request = tcp ? kAsk : post(kAsk);
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char piece[16384];
                bool held = false;
                // One thread of the server at work, as waits count it
                // (Patience.h): the sum of its threads moves by a second a
                // minute while it idles under ASan, and a reader that the
                // server had stopped serving waited for ever.
                testsupport::WorkMeter server_work(p.pid());
                const long long worked_ticks = 3 * ::sysconf(_SC_CLK_TCK);  // 1/20 of 60 s
                for (;;) {
                    if (!held && raw.size() >= first) {
                        held = true;
                        holding.fetch_add(1);
                        while (!go_on.load())
                            std::this_thread::sleep_for(10ms);
                    }
                    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
                    // A loaded machine may keep the server from the next
                    // piece for longer than the socket's patience: wait on
                    // while it works.
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                        server_work.moved(worked_ticks))
                        continue;
                    if (n <= 0)
                        break;
                    raw.append(piece, static_cast<size_t>(n));
                    if (!tcp && raw.find("0\r\n\r\n", raw.size() - std::min<size_t>(raw.size(), 8)) !=
                                    std::string::npos)
                        break;
                    std::this_thread::sleep_for(1ms);
                }
                if (!held)
                    holding.fetch_add(1);
                ::close(fd);
            }
            if (tcp) {
                bodies[static_cast<size_t>(i)] = raw;
                return;
            }
            testsupport::HttpResponse response;
            const size_t body = testsupport::parse_http_head(raw, response);
            size_t end = 0;
            if (body != std::string::npos)
                testsupport::decode_chunked(raw, body, bodies[static_cast<size_t>(i)], end);
        });
    }
    struct Release {
        std::atomic<bool>& go_on;
        std::vector<std::thread>& readers;
        ~Release()
        {
            go_on.store(true);
            for (std::thread& t : readers)
                if (t.joinable())
                    t.join();
        }
    } release{go_on, readers};
    ASSERT_TRUE(p.wait_while_working([&] { return holding.load() == kReaders; }));

    // Every peer mid-way: operators are answered over both APIs.
    const std::string list = ask(R"({"rrm":{}})");
    EXPECT_NE(std::string::npos, list.find(R"("domains":[{"name":"site","ap-count":100,)")) << list;
    const std::string url = "http://127.0.0.1:" + std::to_string(p.api_port) + "/";
    const testsupport::HttpResponse answer = testsupport::parse_http_text(
        testsupport::run_curl({"-sS", "-i", "--max-time", "120", "-d", R"({"rrm":{}})", url}).out);
    EXPECT_EQ(200, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find(R"("name":"site","ap-count":100,)"));

    go_on.store(true);
    for (std::thread& t : readers)
        t.join();
    const long most_kib = watch.stop();
    RecordProperty("server_growth_kib", static_cast<int>(most_kib - before_kib));
    for (int i = 0; i < kReaders; ++i)
        EXPECT_TRUE(bodies[static_cast<size_t>(i)] == whole)
            << i << ": " << bodies[static_cast<size_t>(i)].size() << " bytes of " << whole.size();
    // Made whole, the twelve replies would be held at once: over 120 MB.
    // Made as they are taken, each holds a window or two and one AP's forms.
    if (testsupport::kMemoryIsMeaningful) {
        EXPECT_LT(most_kib - before_kib, 32 * 1024)
            << "the server grew from " << before_kib << " KiB to " << most_kib << " KiB";
    }
}

}  // namespace
