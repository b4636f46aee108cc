// The real binary's room for AP messages being received, against hosts that
// announce large frames and trickle them, over real connections on loopback
// addresses of their own, with a real subscribed AP of another address
// beside them: the AP's large messages are answered about as fast as when
// no one trickles.
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::occurrences;
using testsupport::raise_own_fd_limit;
using testsupport::ServingProgram;
using testsupport::WsTestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hosts that announce frames of 1 MiB on many connections and send a byte
// of each every 2 s, so that no frame is ever idle for long; a connection
// the server closes is opened again and its frame announced anew, for as
// long as they go on.
class Tricklers {
public:
    Tricklers(int port, std::vector<std::string> sources, int per_source)
        : port_(port), sources_(std::move(sources)), per_source_(per_source)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() { stop(); }
    void stop()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        clients_.clear();
    }
    // Frames announced so far (connections opened anew included).
    int announced() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return announced_;
    }
    // Connections the server has ended, and that are not opened anew yet.
    int ended_now() const
    {
        std::lock_guard<std::mutex> guard(clients_mutex_);
        int n = 0;
        for (const auto& client : clients_)
            n += ended(*client);
        return n;
    }

private:
    static bool ended(const WsTestClient& client)
    {
        pollfd p{client.fd(), POLLIN | POLLRDHUP, 0};
        return client.fd() < 0 || (::poll(&p, 1, 0) > 0 && p.revents != 0);
    }
    void announce(std::unique_ptr<WsTestClient>& client, const std::string& source)
    {
        client = std::make_unique<WsTestClient>();
        client->source = source;
        if (client->connect(port_, "/apb/rrm", "websock-rrm", false, 0, 5s) != 101 ||
            !client->send_frame_start(testsupport::WS_TEXT, 1u << 20, "x")) {
            client->disconnect();
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++announced_;
    }
    void run()
    {
        std::unique_lock<std::mutex> clients(clients_mutex_);
        for (const std::string& source : sources_)
            for (int i = 0; i < per_source_; ++i) {
                clients_.emplace_back();
                announce(clients_.back(), source);
            }
        clients.unlock();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, 2s, [this] { return stopping_; })) {
            lock.unlock();
            clients.lock();
            for (size_t i = 0; i < clients_.size(); ++i) {
                auto& client = clients_[i];
                if (ended(*client) || !client->send_frame_rest("x"))
                    announce(client, sources_[i / static_cast<size_t>(per_source_)]);
            }
            clients.unlock();
            lock.lock();
        }
    }

    const int port_;
    const std::vector<std::string> sources_;
    const int per_source_;
    // The connections, for the thread's passes and ended_now().
    mutable std::mutex clients_mutex_;
    std::vector<std::unique_ptr<WsTestClient>> clients_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int announced_ = 0;
    std::thread thread_;
};

// Subscribed APs of several addresses, 12 connections each, of one domain,
// that send large messages at the slowest pace that keeps their room (1 MiB
// in 20 s; the server gives a frame's promise back below 1 MiB in 30 s): a
// piece every 250 ms, the next message once one is whole. With messages of
// 1 MiB four addresses keep the room full (each its quarter, its other
// frames waiting).
class LargeSenders {
public:
    static constexpr int kPerSource = 12;

    // Messages of `size` bytes, at 1 MiB in 20 s; the APs' MACs counted
    // from 02:00:00:<first>:00:00.
    LargeSenders(int port, const std::vector<std::string>& sources, const std::string& domain,
                 size_t size, int first)
        : port_(port)
    {
        int n = 0;
        for (const std::string& source : sources)
            for (int i = 0; i < kPerSource; ++i, ++n) {
                char mac[32];
                std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:00", first + n / 256, n % 256);
                ApSpec spec = ApSpec::typical(mac, domain, 2, 2);
                aps_.push_back(std::make_unique<ApSimulator>(spec));
                aps_.back()->answer_requests = false;
                sources_.push_back(source);
            }
        // The message, less a little for its frame and its members, in a
        // member the server does not read.
        ApSpec large = aps_.front()->spec();
        const size_t head = large.config_changed().size() + 64;
        large.radios[0].extra = ",\"padding\":\"" + std::string(size - head, 'p') + "\"";
        text_ = large.config_changed();
    }
    ~LargeSenders() { stop(); }

    // Every AP connected and subscribed; false when one was not.
    bool subscribe()
    {
        for (size_t i = 0; i < aps_.size(); ++i) {
            ApSimulator& ap = *aps_[i];
            if (!ap.connect(port_, sources_[i]) || !ap.subscribe() ||
                ap.wait_for("subscribe-response", 60000).value_or("").find(
                    R"("status":"success")") == std::string::npos)
                return false;
        }
        return true;
    }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& ap : aps_)
            ap->drop();
    }
    size_t size() const { return aps_.size(); }

private:
    void run()
    {
        constexpr auto kTick = 250ms;
        // 1 MiB in 20 s, whatever the message's size.
        const size_t piece = (1u << 20) / 80 + 1;
        std::vector<size_t> sent(aps_.size(), 0);
        while (!stopping_) {
            const auto next = Clock::now() + kTick;
            for (size_t i = 0; i < aps_.size(); ++i) {
                ApSimulator& ap = *aps_[i];
                // A connection the server reads no further (its frame waits
                // for room) is not written to until it reads again.
                if (!ap.writable())
                    continue;
                if (sent[i] == 0) {
                    if (ap.begin_frame(text_.size(), text_.substr(0, piece)))
                        sent[i] = piece;
                    continue;
                }
                const size_t n = std::min(piece, text_.size() - sent[i]);
                if (ap.frame_rest(text_.substr(sent[i], n)))
                    sent[i] = sent[i] + n == text_.size() ? 0 : sent[i] + n;
            }
            std::this_thread::sleep_until(next);
        }
    }

    const int port_;
    std::vector<std::unique_ptr<ApSimulator>> aps_;
    std::vector<std::string> sources_;
    std::string text_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class ProgramApRoom : public ServingProgram {
protected:
    // The longest that `batch` configuration changes of the AP take, each
    // sent once the one before was answered with an "rrm-info", in `rounds`
    // a second apart (so that they meet the trickled frames at every point
    // of their 2 s); `limit` when one was not answered within it.
    Clock::duration answer_time(ApSimulator& ap, int rounds, int batch, Clock::duration limit)
    {
        const int limit_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        Clock::duration longest{};
        for (int i = 0; i < rounds; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(1s);
            const auto start = Clock::now();
            for (int k = 0; k < batch; ++k) {
                ap.take_all("rrm-info");
                if (!ap.config_changed() || !ap.wait_for("rrm-info", limit_ms))
                    return limit;
            }
            longest = std::max(longest, Clock::now() - start);
        }
        return longest;
    }
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A new AP of its own address (127.0.0.6) connects and subscribes with
// `spec`: how long its answer took, or nothing when the server closed it
// first (`closed` its close code) or gave none within `limit`.
std::optional<Clock::duration> subscription_time(int port, const ApSpec& spec,
                                                 Clock::duration limit, int& closed)
{
    ApSimulator ap(spec);
    closed = -1;
    if (!ap.connect(port, "127.0.0.6"))
        return std::nullopt;
    const auto start = Clock::now();
    if (!ap.subscribe())
        return std::nullopt;
    // A plain clock: the limit is only where a failing run stops.
    while (Clock::now() - start < limit) {
        if (auto answer = ap.wait_for("subscribe-response", 20)) {
            const Clock::duration took = Clock::now() - start;
            ap.close();
            if (answer->find(R"("status":"success")") == std::string::npos)
                return std::nullopt;
            return took;
        }
        if (ap.wait_closed(0)) {
            closed = ap.close_code();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Four addresses (127.0.0.2-5) open 12 connections each that announce a
// frame of 1 MiB and send a byte of it every 2 s: together the four
// quarters of the room the server keeps for messages being received. A
// subscribed AP of a fifth address reports configuration changes of 84 KB
// (many reads each; 16 one after the other) meanwhile: they are answered
// within ten times their answer time with no one trickling, measured in the
// same run before and after them (the longest of eight rounds each, a
// second apart). (Before, the frames held the whole room and each such
// message waited 27-31 s, until the server closed the frames for their
// time.)
TEST_F(ProgramApRoom, ASubscribedApsLargeMessageIsAnsweredWhileFourAddressesTrickleFrames)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    ApSpec spec = ApSpec::typical("02:00:00:00:06:01", "lab", 2, 2);
    ApSimulator ap(spec);
    ASSERT_TRUE(ap.connect(p.listen_port, "127.0.0.6"));
    ASSERT_TRUE(ap.subscribe());
    ASSERT_NE(ap.wait_for("subscribe-response", 60000).value_or("").find("\"success\""),
              std::string::npos);
    // 84 KB, in a member the server does not read.
    ap.update_spec([](ApSpec& s) {
        s.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
    });
    ASSERT_GT(ap.spec().config_changed().size(), 84u * 1024);

    constexpr int kRounds = 8;
    constexpr int kBatch = 16;
    const auto limit = std::chrono::duration_cast<Clock::duration>(60s);
    const Clock::duration before = answer_time(ap, kRounds, kBatch, limit);
    ASSERT_LT(before, limit);

    Clock::duration trickled;
    {
        Tricklers tricklers(p.listen_port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                            12);
        // Every frame announced; they fill what the room lets them have,
        // and some of them wait.
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                return tricklers.announced() >= 4 * 12 &&
                       occurrences(p.all_logs_text(), "AP messages being received hold") > 0;
            },
            60s))
            << "announced " << tricklers.announced();
        trickled = answer_time(ap, kRounds, kBatch, limit);
        tricklers.stop();
    }
    const Clock::duration after = answer_time(ap, kRounds, kBatch, limit);
    ASSERT_LT(after, limit);

    const Clock::duration baseline = std::max(before, after);
    std::printf("answered in %.1f ms while trickled; %.1f ms before, %.1f ms after\n",
                ms(trickled), ms(before), ms(after));
    EXPECT_LT(trickled, limit) << "not answered within " << ms(limit) << " ms";
    EXPECT_LE(trickled, 10 * baseline)
        << "answered in " << ms(trickled) << " ms while four addresses trickled, "
        << ms(before) << " ms before and " << ms(after) << " ms after";
}

// The same four addresses trickle their frames when an AP of a fifth
// address connects and subscribes with 84 KB (many reads): its session
// holds no AP yet, so the room kept for those that do is not its; the
// trickled frames give back what they were promised for their pace, and it
// is answered while every one of them is still unfinished, none closed for
// its time and announced anew. (Before, it waited until the server closed
// the frames after the 30 s of a message.)
TEST_F(ProgramApRoom, AnApSubscribesWithALargeMessageWhileFourAddressesTrickleFrames)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kFrames = 4 * 12;
    Tricklers tricklers(p.listen_port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 12);
    // Every frame announced, and some of them wait for room.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return tricklers.announced() >= kFrames &&
                   occurrences(p.all_logs_text(), "AP messages being received hold") > 0;
        },
        60s))
        << "announced " << tricklers.announced();
    ASSERT_EQ(tricklers.announced(), kFrames);

    ApSpec spec = ApSpec::typical("02:00:00:00:06:02", "lab", 2, 2);
    // 84 KB, in a member the server does not read.
    spec.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
    ASSERT_GT(spec.subscribe_request().size(), 84u * 1024);
    ApSimulator ap(spec);
    ASSERT_TRUE(ap.connect(p.listen_port, "127.0.0.6"));
    ASSERT_TRUE(ap.subscribe());
    EXPECT_NE(ap.wait_for("subscribe-response", 120000).value_or("").find("\"success\""),
              std::string::npos);
    EXPECT_EQ(tricklers.announced(), kFrames) << "frames were closed for their time first";
    EXPECT_EQ(tricklers.ended_now(), 0) << "frames were closed for their time first";
    tricklers.stop();
}

// Subscribed APs of four addresses (127.0.0.2-5, 12 connections each) send
// 1 MiB messages at the slowest pace the server keeps room for, together
// filling the room; new APs of a fifth address subscribe with 84 KB (a
// large AP's radios and VAPs), eight one after the other in each of three
// rounds a second apart: a round's answers take at most ten times the
// longest round of the same subscriptions in the same run while the same
// senders send the same bytes a second in messages of 448 KiB, which leave
// room (so a slower build or a loaded machine weighs on both alike), and
// none is closed meanwhile. A subscription is what lets an AP hold a
// session at all: the others leave it room of its own. (Before, it waited
// some 20 s, until frames of the senders ended, for the room to drain below
// what sessions without an AP may fill, and at times its session was closed
// with 1008 "no access point subscribed" after 60 s while its subscription
// waited for room.)
TEST_F(ProgramApRoom, ANewApsLargeSubscriptionIsAnsweredWhileSubscribedApsFillTheRoom)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    // The senders' APs in a domain of their own: the work their messages
    // make, once whole, is not the new APs' domain's, whose answers are
    // weighed here against those of the same run without the senders; a
    // slower build or machine does more of it in the same time, not more
    // of it ahead of the new APs.
    p.write_logger_config(testsupport::WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
    p.write_config("", R"("patterns":[{"pattern":"calm","use_optimization_event":0,)"
                       R"("away_timeout":3600}],"domains":[{"domain":"lab","pattern":"calm"},)"
                       R"({"domain":"busy","pattern":"calm"}])");
    ASSERT_NO_FATAL_FAILURE(serve({p.config_path()}));
    constexpr int kRounds = 3;
    constexpr int kBatch = 8;
    bool full = false;
    // A round's subscriptions in turn, each of a new AP: their answer times
    // added up; nothing when one was closed (`closed` its code) or not
    // answered within `limit`.
    const auto round_time = [&](int phase, int round, Clock::duration limit,
                                int& closed) -> std::optional<Clock::duration> {
        Clock::duration sum{};
        for (int k = 0; k < kBatch; ++k) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "02:00:%02X:%02X:%02X:00", 0x60 + phase, round, k);
            ApSpec spec = ApSpec::typical(mac, "lab", 2, 2);
            // 84 KB, in a member the server does not read.
            spec.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
            const auto took = subscription_time(p.listen_port, spec, limit, closed);
            if (!took)
                return std::nullopt;
            sum += *took;
        }
        return sum;
    };
    const auto limit = std::chrono::duration_cast<Clock::duration>(90s);
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    // The longest of the rounds while `senders` send.
    const auto rounds_beside = [&](LargeSenders& senders, int phase,
                                   Clock::duration round_limit) -> std::optional<Clock::duration> {
        if (!senders.subscribe())
            return std::nullopt;
        const size_t waits_before =
            occurrences(p.all_logs_text(), "AP messages being received hold");
        senders.start();
        // Every sender's frame announced and read on.
        std::this_thread::sleep_for(1s);
        Clock::duration longest{};
        for (int i = 0; i < kRounds; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(1s);
            int closed = -1;
            const auto took = round_time(phase, i, round_limit, closed);
            if (!took) {
                ADD_FAILURE() << "phase " << phase << " round " << i << ": not answered, closed "
                              << closed;
                return std::nullopt;
            }
            longest = std::max(longest, *took);
        }
        // Whether the room was full meanwhile: some of them waited for it.
        full = occurrences(p.all_logs_text(), "AP messages being received hold") > waits_before;
        senders.stop();
        return longest;
    };

    // The domain's first AP starts its worker: not part of a subscription's
    // time.
    int closed = -1;
    ASSERT_TRUE(subscription_time(p.listen_port, ApSpec::typical("02:00:00:5F:00:00", "lab", 2, 2),
                                  limit, closed)
                    .has_value());
    // The same senders, the same bytes a second, in messages of 448 KiB:
    // 21 MiB in all, less than sessions without an AP may fill beside them.
    LargeSenders smaller(p.listen_port, sources, "busy", 448 * 1024, 0x70);
    const auto alone = rounds_beside(smaller, 0, limit);
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(full) << "the room was full already";
    LargeSenders senders(p.listen_port, sources, "busy", 1u << 20, 0x78);
    const auto longest = rounds_beside(senders, 1, std::max(limit, 20 * *alone));
    ASSERT_TRUE(longest.has_value());
    ASSERT_TRUE(full) << "the room was never full";
    std::printf("%d new APs answered in %.1f ms at most while %zu APs sent 1 MiB; %.1f ms "
                "while they sent 448 KiB\n",
                kBatch, ms(*longest), senders.size(), ms(*alone));
    EXPECT_LE(*longest, 10 * *alone) << "answered in " << ms(*longest) << " ms, " << ms(*alone)
                                     << " ms beside the smaller messages";
}

// A subscribed AP on a slow link sends its 84 KB configuration change 4 KiB
// every 100 ms (some 2 s: across a look at its frame's pace) while the same
// four addresses trickle: its message is whole and answered after its last
// byte within ten times the answer time of 16 such changes on a fast link
// with no one trickling, measured in the same run; its session stays open.
TEST_F(ProgramApRoom, ASubscribedApOnASlowLinkIsAnsweredWhileFourAddressesTrickleFrames)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    ApSimulator ap(ApSpec::typical("02:00:00:00:06:03", "lab", 2, 2));
    ASSERT_TRUE(ap.connect(p.listen_port, "127.0.0.6"));
    ASSERT_TRUE(ap.subscribe());
    ASSERT_NE(ap.wait_for("subscribe-response", 60000).value_or("").find("\"success\""),
              std::string::npos);
    ap.update_spec([](ApSpec& s) {
        s.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
    });
    const auto limit = std::chrono::duration_cast<Clock::duration>(60s);
    const Clock::duration baseline = answer_time(ap, 8, 16, limit);
    ASSERT_LT(baseline, limit);

    Tricklers tricklers(p.listen_port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 12);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return tricklers.announced() >= 4 * 12 &&
                   occurrences(p.all_logs_text(), "AP messages being received hold") > 0;
        },
        60s))
        << "announced " << tricklers.announced();
    ap.take_all("rrm-info");
    ASSERT_TRUE(ap.send_slowly(ap.spec().config_changed(), 4096, 100ms));
    const auto sent = Clock::now();
    const bool answered = ap.wait_for("rrm-info", 60000).has_value();
    const Clock::duration waited = Clock::now() - sent;
    tricklers.stop();
    ASSERT_TRUE(answered);
    EXPECT_LE(waited, 10 * baseline) << "answered " << ms(waited) << " ms after its last byte; "
                                     << ms(baseline) << " ms for 16 on a fast link";
    EXPECT_EQ(ap.close_code(), -1);
}

}  // namespace
