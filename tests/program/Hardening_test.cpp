// The real binary against hostile or careless access points over real
// connections: messages too big, too costly to parse or left unfinished,
// bursts of large messages.
#include "ApMessageText.h"
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "StopAndJoin.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ap_message;
using testsupport::kMemoryIsMeaningful;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;
using testsupport::closed_by_server;

constexpr size_t kLimit = 1024 * 1024;  // the AP message size limit
constexpr int kPatienceMs = 30000;

// An AP-like message of `size` bytes whose rest is one string.
std::string sized(const std::string& cmd, size_t size)
{
    return testsupport::sized_ap_message("nowhere", cmd, size);
}

// The shape that costs the parser the most per byte of text it knows of:
// a long array of one-member objects.
std::string costly(size_t size)
{
    std::string text = R"({"service":"rrm","cmd":"x","domain":"nowhere","list":[)";
    while (text.size() + 12 < size)
        text += R"({"a":0},)";
    text += R"({"a":0}]})";
    return text;
}

// Starts the server with the usual logger and waits for its AP port.
void serve(WendaraProcess& p)
{
    p.write_logger_config();
    p.write_config();
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
}

// The AP port still serves: a new connection is upgraded and its ping is
// answered.
bool ap_port_serves(int port)
{
    WsTestClient c;
    if (c.connect(port) != 101)
        return false;
    if (!c.send_frame(testsupport::WS_PING, "alive"))
        return false;
    for (int i = 0; i < 10; ++i) {
        auto frame = c.read_frame(kPatienceMs);
        if (!frame)
            return false;
        if (frame->opcode == testsupport::WS_PONG)
            return frame->payload == "alive";
    }
    return false;
}

TEST(ProgramHardening, AMessageOverTheLimitIsRefusedAndCostlyOnesAtTheLimitTakeBoundedMemory)
{
    WendaraProcess p;
    serve(p);

    WsTestClient big;
    ASSERT_EQ(big.connect(p.listen_port), 101);
    ASSERT_TRUE(big.send_frame_start(testsupport::WS_TEXT, kLimit + 1, std::string(64 * 1024, 'x')));
    ASSERT_TRUE(big.wait_closed(kPatienceMs));
    EXPECT_EQ(big.close_code, 1009);

    // Four connections at once, each with two messages of the costliest
    // shape just under the limit. With a limit of 16 MiB one of them took
    // gigabytes; now one parse at a time takes at most about 128 MiB, and a
    // parsed document that large is dropped before it is queued anywhere.
    const std::string text = costly(kLimit - 64);
    std::vector<std::thread> senders;
    std::atomic<bool> sending{true};
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            // Open until the server has taken them up (the texts of a closed
            // connection are not parsed), answering its pings. A session
            // holding no AP is closed after its minute, which a slow machine
            // may spend before it gets to these parses: then again, as a
            // peer that insists would.
            while (sending.load()) {
                WsTestClient c;
                if (c.connect(p.listen_port) != 101)
                    break;
                c.send_text(text);
                c.send_text(text);
                while (sending.load() && !c.eof && !c.close_received)
                    c.read_text(100);
            }
        });
    // Eight such parses: minutes in a sanitizer build on a loaded machine.
    EXPECT_TRUE(p.wait_for_log_while_working("dropped"));
    sending = false;
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(ap_port_serves(p.listen_port));
    EXPECT_TRUE(p.running());
    if (kMemoryIsMeaningful) {
        EXPECT_LT(p.peak_rss_kib(), 384 * 1024) << "peak resident memory in KiB";
    }
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
}

TEST(ProgramHardening, UnfinishedMessagesOfManyConnectionsShareABoundedRoom)
{
    WendaraProcess p;
    serve(p);
    const long before = p.rss_kib();

    // 150 connections each send all but the last byte of a message just
    // under the limit and keep it open: together they would hold 150 MiB.
    // The room holds 32 of them (and one more that goes alone); the others
    // are read no further and wait for room, none closed for it (they used
    // to be closed with 1013). A message kept open is closed once it has
    // been read for 30 s (1008).
    const std::string part(kLimit - 1024, 'u');
    std::mutex holders_mutex;
    std::vector<std::unique_ptr<WsTestClient>> holders;
    std::vector<bool> closed;
    std::map<int, int> close_codes;  // -1: closed without a close frame
    // A thread reads what comes on every open connection, all along: a
    // close, and the server's pings, which the clients answer (a
    // connection that leaves its pings unanswered for 90 s is dropped).
    std::atomic<bool> sweeping{true};
    std::thread sweeper([&] {
        while (sweeping.load()) {
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            {
                std::lock_guard<std::mutex> hold(holders_mutex);
                for (size_t i = 0; i < holders.size(); ++i)
                    if (!closed[i]) {
                        fds.push_back({holders[i]->fd(), POLLIN, 0});
                        which.push_back(i);
                    }
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            std::lock_guard<std::mutex> hold(holders_mutex);
            for (size_t k = 0; k < fds.size(); ++k) {
                const size_t i = which[k];
                if (fds[k].revents != 0 && holders[i]->wait_closed(5)) {
                    closed[i] = true;
                    ++close_codes[holders[i]->close_code];
                }
            }
        }
    });
    testsupport::StopAndJoin stop(sweeping, sweeper);
    for (int i = 0; i < 150; ++i) {
        auto holder = std::make_unique<WsTestClient>();
        // From addresses of their own, as many APs would send.
        holder->source = "127.0.3." + std::to_string(1 + i % 50);
        ASSERT_EQ(holder->connect(p.listen_port), 101) << i;
        holder->send_frame(testsupport::WS_TEXT, part, false);
        std::lock_guard<std::mutex> hold(holders_mutex);
        holders.push_back(std::move(holder));
        closed.push_back(false);
    }
    EXPECT_TRUE(p.wait_for_log_while_working("AP messages being received hold "));
    // The port still serves another AP meanwhile.
    EXPECT_TRUE(ap_port_serves(p.listen_port));
    sweeping = false;
    sweeper.join();
    std::string closes;
    int others = 0;
    for (const auto& [code, n] : close_codes) {
        closes += " " + std::to_string(n) + " x " + std::to_string(code);
        // A message read for 30 s, or a drop for silence ("done", 1000) on
        // a loaded sanitizer build, may end some; never a want of room.
        others += code == 1008 || code == 1000 ? 0 : n;
    }
    EXPECT_EQ(others, 0) << "closes:" << closes;
    EXPECT_TRUE(ap_port_serves(p.listen_port));
    if (kMemoryIsMeaningful) {
        EXPECT_LT(p.rss_kib() - before, 128 * 1024) << "resident memory grown by, in KiB";
    }
    holders.clear();
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
}

TEST(ProgramHardening, MemoryTakenByABurstOfLargeMessagesIsGivenBack)
{
    WendaraProcess p;
    serve(p);
    // The baseline once the AP port has served a connection: its threads
    // and buffers are in place.
    ASSERT_TRUE(ap_port_serves(p.listen_port));
    const long before = p.rss_kib();

    // Forty connections each send five messages just under the limit.
    std::vector<std::thread> senders;
    for (int i = 0; i < 40; ++i)
        senders.emplace_back([&, i] {
            WsTestClient c;
            if (c.connect(p.listen_port) != 101)
                return;
            for (int m = 0; m < 5; ++m)
                c.send_text(sized("burst-" + std::to_string(i) + "-" + std::to_string(m), kLimit - 1024));
            c.send_close(1000);
            c.wait_closed(kPatienceMs);
        });
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(ap_port_serves(p.listen_port));
    if (kMemoryIsMeaningful) {
        // It used to keep what the burst had taken (here some 36 MiB, with
        // a message limit of 16 MiB hundreds of megabytes).
        EXPECT_TRUE(testsupport::wait_until([&] { return p.rss_kib() - before < 20 * 1024; }, 30s))
            << "resident memory " << p.rss_kib() << " KiB, " << before << " KiB before the burst";
    }
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
}


// The AP port flooded with connections beyond what the process's open-file
// limit allows (512 here, which the program cannot raise): it used to fail
// accept() in a loop at full CPU, write the failure millions of times and
// answer on none of its ports. Now the port holds what fits below the limit
// minus a reserve, says so once, and the management ports and the APs
// already connected go on working. (The flood's sessions hold no AP: each
// newcomer beyond makes room by the close of one of them, so more are
// upgraded over time than the port holds at once.)
TEST(ProgramHardening, AFloodOfConnectionsAtTheDescriptorLimitLeavesEveryPortWorking)
{
    rlimit own{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_cur < 4096) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    WendaraProcess p;
    p.set_fd_limit(512);
    p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
    p.write_config();
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    // An AP connected before the flood, which answers the server's pings
    // meanwhile (a silent one is dropped after 90 s, and the flood may take
    // that long on a slow machine).
    WsTestClient ap;
    ASSERT_EQ(ap.connect(p.listen_port), 101);
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
        while (answering.load() && !ap.eof && !ap.close_received)
            ap.read_text(100);
    });

    // 512 less a reserve of 128 for the rest of the server: 384 descriptors
    // for the AP port, some 380 connections. 440 more try, from twenty
    // addresses (one address may hold only a quarter of the port). Until the port
    // says it is full, each waits as long as a loaded machine may need for
    // its upgrade; from then on the port takes none, and a second is enough.
    const std::string full = "The access point port holds ";
    std::atomic<bool> port_full{false};
    std::atomic<bool> opening{true};
    std::thread full_watch([&] {
        while (opening.load() && !port_full.load()) {
            port_full = p.all_logs_text().find(full) != std::string::npos;
            std::this_thread::sleep_for(50ms);
        }
    });
    constexpr int kClients = 440;
    std::vector<std::unique_ptr<WsTestClient>> clients(kClients);
    std::atomic<int> upgraded{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 20; ++t)
        openers.emplace_back([&, t] {
            for (int i = t; i < kClients; i += 20) {
                auto& c = clients[static_cast<size_t>(i)];
                c = std::make_unique<WsTestClient>();
                c->source = "127.0.1." + std::to_string(t + 1);
                const auto wait = port_full.load() ? std::chrono::milliseconds(1s) : 30s;
                if (c->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, wait) == 101)
                    ++upgraded;
            }
        });
    for (auto& t : openers)
        t.join();
    opening = false;
    full_watch.join();
    // At least as many as the port said it holds when it was full (the AP
    // connected first among them), and no more open at once than its
    // descriptors.
    const std::string log_now = p.all_logs_text();
    const size_t at = log_now.find(full);
    EXPECT_NE(at, std::string::npos) << "the port never said it was full";
    const int most = at == std::string::npos ? 0 : std::atoi(log_now.c_str() + at + full.size());
    EXPECT_GE(upgraded.load() + 1, most);
    EXPECT_GE(upgraded.load() + 1, 370);
    int open_now = 0;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            open_now = 0;
            for (const auto& c : clients)
                open_now += c && c->connected() && !closed_by_server(c->fd());
            return open_now + 1 <= 384;
        },
        30s))
        << open_now << " open";
    // What the port costs while it is full is measured by the flood
    // benchmark (BM_DescriptorLimit); here the ports go on serving.

    // A request that no handler answers gets the error reply.
    EXPECT_EQ("{\"status\":\"error\"}", testsupport::tcp_exchange(p.cli_port, "{\"other\":{}}"));
    const std::string web = testsupport::tcp_exchange(
        p.api_port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(web.rfind("HTTP/1.1 400", 0), 0u) << web.substr(0, 80);
    // The AP connected before is still served.
    answering = false;
    answerer.join();
    ASSERT_FALSE(ap.eof || ap.close_received) << "the AP's connection was closed";
    ASSERT_TRUE(ap.send_frame(testsupport::WS_PING, "still"));
    bool pong = false;
    for (int i = 0; i < 5 && !pong; ++i) {
        auto frame = ap.read_frame(kPatienceMs);
        pong = frame && frame->opcode == testsupport::WS_PONG;
    }
    EXPECT_TRUE(pong);

    // Room again once connections close: a new AP gets in.
    for (int i = 0; i < 100; ++i)
        if (clients[static_cast<size_t>(i)])
            clients[static_cast<size_t>(i)]->disconnect();
    EXPECT_TRUE(testsupport::wait_until([&] { return ap_port_serves(p.listen_port); }, 30s));

    const std::string log = p.all_logs_text();
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("The access point port holds ", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 3u) << "one per streak, not one per attempt";
    EXPECT_LT(log.size(), 64u * 1024u) << "the log stays small";
    clients.clear();
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
}

// Log records used to quote whatever an AP sent, whole: every message at
// Debug, and at Error a domain name of a megabyte (one client sending
// megabyte messages grew the log by hundreds of megabytes a second). A
// record now carries at most the first 1024 bytes and the length; and the
// record of a subscription for a domain that is not configured, which any
// connection can repeat at will, is written once a period.
TEST(ProgramHardening, RecordsQuoteOnlyTheHeadOfWhatAnApSends)
{
    WendaraProcess p;
    serve(p);
    WsTestClient ap;
    ASSERT_EQ(ap.connect(p.listen_port), 101);
    const std::string big = sized("big", kLimit - 1024);
    const std::string long_domain(900 * 1024, 'd');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ap.send_text(big));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ap.send_text(ap_message(long_domain, "subscribe-request")));
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    ASSERT_TRUE(
        p.wait_while_working([&] { return count(p.all_logs_text(), "Domain not found") >= 1; }));
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
    // Up to the program's end: the later messages may still be parsed then.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string log = p.all_logs_text();
    size_t longest = 0, recv_big = 0, unknown_domain = 0;
    for (const std::string& line : testsupport::lines_of(log)) {
        longest = std::max(longest, line.size());
        recv_big += line.find("Recv {\"service\":\"rrm\",\"cmd\":\"big\"") != std::string::npos &&
                    line.find("... (" + std::to_string(big.size()) + " bytes)") != std::string::npos;
        unknown_domain += line.rfind("ERROR server/lib/RRM.cpp make_rrm_worker: Exception at processing "
                                     "message for domain 'dddd",
                                     0) == 0 &&
                          line.find("... (921600 bytes)': Domain not found") != std::string::npos;
    }
    // The level, file and function, the format's own words and 1024 bytes
    // of text with the length behind them.
    EXPECT_LT(longest, 1300u);
    EXPECT_EQ(recv_big, 3u);
    EXPECT_GE(unknown_domain, 1u);
    EXPECT_LE(unknown_domain, 2 + static_cast<size_t>(elapsed / 10)) << "one a period (10 s)";
}

// A stream of records rolls the log over again and again. The folder used to
// be cleaned once a minute only, then after each roll-over but at the
// cleaner thread's pace, so a faster machine brought more records in between
// two passes. Now a roll-over that finds more than two others since the last
// pass runs the pass itself before any further record is written: the
// folder's excess over its limit is a number of files, whatever the speed.
// The newest records are kept: files rolled over within one second go in
// the order they were made.
TEST(ProgramHardening, TheLogFolderStaysNearItsLimitWhileRecordsStreamIn)
{
    constexpr uint64_t kFileSize = 65536;
    WendaraProcess p;
    p.write_logger_config(WendaraProcess::logger_config(
        "    MAX_LOG_FILE_SIZE = 65536\n"
        "    LCLEANER_MAX_FOLDER_SIZE = 1\n"
        "    LCLEANER_MAX_FILES_COUNT = 100\n"));
    p.write_config("", "\"domains\":[{\"domain\":\"lab\",\"pattern\":\"common\"}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    std::atomic<bool> streaming{true};
    std::atomic<uint64_t> folder_most{0};
    std::thread watcher([&] {
        while (streaming.load()) {
            uint64_t total = 0;
            for (const auto& name : p.log().names()) {
                struct stat st {};
                if (::stat((p.log() / name).c_str(), &st) == 0)
                    total += static_cast<uint64_t>(st.st_size);
            }
            if (total > folder_most.load())
                folder_most.store(total);
            std::this_thread::sleep_for(20ms);
        }
    });
    // Joined however the test leaves: a failed assertion used to end the
    // process on the running thread (std::terminate), leaving the program
    // it ran behind.
    testsupport::StopAndJoin stop_watching(streaming, watcher);
    // Small numbered messages whose Debug records (the library's own among
    // them) add up to many roll-overs, however fast the machine is.
    WsTestClient ap;
    ASSERT_EQ(ap.connect(p.listen_port), 101);
    // Holding an AP, its session is not closed at the minute of one that
    // holds none, however long the stream takes on a slow machine.
    ASSERT_TRUE(ap.send_text(testsupport::ApSpec::typical("02:00:00:00:0A:01", "lab", 2, 1)
                                 .subscribe_request()));
    std::string answer;
    ASSERT_TRUE(p.wait_while_working([&] {
        const auto text = ap.read_text(100);
        if (text && text->find("\"subscribe-response\"") != std::string::npos)
            answer = *text;
        return !answer.empty();
    }));
    ASSERT_NE(std::string::npos, answer.find("\"status\":\"success\"")) << answer.substr(0, 300);
    const auto recv_of = [](int n) { return "\"cmd\":\"small-" + std::to_string(n) + "\""; };
    int sent = 0;
    while (sent < 40000) {
        for (int i = 0; i < 200; ++i, ++sent)
            ASSERT_TRUE(ap.send_text(ap_message("nowhere", "small-" + std::to_string(sent))));
        ap.read_text(1);
    }
    ASSERT_TRUE(p.wait_for_log_while_working(recv_of(sent - 1)));
    streaming.store(false);
    watcher.join();
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);

    // The limit (1 MiB of dated files after a pass), at most three dated
    // files that no pass has seen yet and the current file, each at most
    // one record over its 64 KiB (4 KiB allowed for it):
    // 1,048,576 + 4 x (65,536 + 4,096) = 1,327,104 bytes. It used to hold
    // 6-10 MB here.
    std::cout << "the log folder held at most " << folder_most.load() << " bytes" << std::endl;
    EXPECT_LE(folder_most.load(), 1048576u + 4 * (kFileSize + 4096)) << "the most the folder held";

    // What is left of the stream is its end, without a gap: every message
    // from the oldest one still logged to the last one sent.
    const std::string log = p.all_logs_text();
    const std::string mark = "\"cmd\":\"small-";
    std::set<int> logged;
    for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos; ++at)
        logged.insert(std::atoi(log.c_str() + at + mark.size()));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(*logged.rbegin(), sent - 1);
    EXPECT_LT(*logged.begin(), sent - 100) << "about a mebibyte of the stream is kept";
    EXPECT_EQ(logged.size(), static_cast<size_t>(sent - *logged.begin()))
        << "a newer file went before an older one";
}

TEST(ProgramHardening, AWebSocketWithoutTheApProtocolDoesNotStayOpen)
{
    WendaraProcess p;
    serve(p);
    WsTestClient stray, ap;
    ASSERT_EQ(stray.connect(p.listen_port, "/apb/rrm", ""), 101);
    ASSERT_EQ(ap.connect(p.listen_port), 101);
    EXPECT_TRUE(stray.wait_closed(40000)) << "the stray connection is still open";
    // An AP session is not ended that way: it answers pings.
    ASSERT_TRUE(ap.send_frame(testsupport::WS_PING, "ap"));
    auto frame = ap.read_frame(kPatienceMs);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, testsupport::WS_PONG);
    p.interrupt();
    EXPECT_EQ(p.wait(60s).code, 0);
}

}  // namespace
