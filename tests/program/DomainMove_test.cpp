// The real binary against an AP that moves between two domains in one write:
// its unsubscription from the old domain, its subscription to the new one
// and two associations there that ask for an ack. The AP does what an AP
// that comes back does: it joins its domain on a new connection and, as
// soon as that subscription is answered, moves on. Back and forth many
// times, with the other APs of both domains writing meanwhile. Every move is
// answered with success, both its associations are acked, and the session
// stays open. So are moves made before the AP's subscription was answered,
// and two moves in one write. The subscription answered before the move used to count as on
// its way until the old domain's worker freed it: the move's unsubscription
// then did not end the session's hold on the old domain, and either the new
// domain refused the subscription ("fail" 400, closed) or took it while the
// associations behind it were dropped in routing (5 of 6 runs of 1,000
// moves, one move in about 700).
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::client_assoc;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using namespace std::chrono_literals;

// A move lost about one in a thousand on an idle machine before the mend.
constexpr int kMoves = 1000;
constexpr int kNeighbours = 12;  // APs staying in each domain

std::string mac_of(int group, int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:%02X:00:%02X:00", group, n);
    return text;
}

std::string client_of(int move, int radio)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:88:%02X:%02X:00:%02X", (move >> 8) & 0xFF, move & 0xFF,
                  radio);
    return text;
}

bool success(const std::string& answer)
{
    return answer.find(R"("status":"success")") != std::string::npos;
}

class ProgramDomainMove : public ServingProgram {
protected:
    ProgramDomainMove() : ServingProgram(60s) {}
    void SetUp() override
    {
        p.write_logger_config(testsupport::WendaraProcess::logger_config(
            "* DEBUG:\n    ENABLED = false\n* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"all","use_optimization_event":0,)"
                           R"("away_timeout":3600}],)"
                           R"("domains":[{"domain":"dawn","pattern":"all"},)"
                           R"({"domain":"tide","pattern":"all"}])");
        serve({p.config_path()});
        for (int d = 0; d < 2; ++d)
            for (int i = 0; i < kNeighbours; ++i) {
                neighbours.push_back(std::make_unique<ApSimulator>(
                    steering_ap(mac_of(d + 1, i), d == 0 ? "dawn" : "tide")));
                ASSERT_TRUE(subscribe(*neighbours.back()));
            }
    }
    void TearDown() override
    {
        stop_busy();
        neighbours.clear();
        ServingProgram::TearDown();
    }
    // The neighbours write associations and disassociations (no ack asked)
    // until stop_busy, a bounded number of rounds at most.
    void start_busy()
    {
        busy = std::thread([this] {
            for (int round = 0; round < 100000 && !stop.load(); ++round) {
                for (size_t i = 0; i < neighbours.size(); ++i) {
                    const ApSpec spec = neighbours[i]->spec();
                    char sta[18];
                    std::snprintf(sta, sizeof sta, "00:99:%02X:%02X:00:00",
                                  static_cast<int>(i), round & 0xFF);
                    neighbours[i]->send_together(
                        {client_assoc(spec, round % 2, -50, sta, "corp"),
                         testsupport::client_disassoc(spec, round % 2, sta, "corp")});
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void stop_busy()
    {
        stop = true;
        if (busy.joinable())
            busy.join();
    }
    // One move of `ap`, now subscribed in `from`, to `to` in one write with
    // two associations asking for an ack. Empty when all went well, else
    // what did not.
    std::string move(ApSimulator& ap, const std::string& to, int n)
    {
        const std::string leave = ap.spec().unsubscribe_request();
        ap.update_spec([&](ApSpec& spec) { spec.domain = to; });
        const ApSpec there = ap.spec();
        std::vector<std::string> texts{leave, there.subscribe_request()};
        for (int radio = 0; radio < 2; ++radio)
            texts.push_back(client_assoc(there, radio, -50, client_of(n, radio), "corp", 0, 1));
        if (!ap.send_together(texts))
            return "the move could not be written";
        const auto answer = ap.wait_for("subscribe-response", 60000);
        if (!answer || !success(*answer))
            return "the subscription to " + to + " was answered " + answer.value_or("(not)");
        for (int radio = 0; radio < 2; ++radio) {
            const std::string sta = "\"sta-mac\":\"" + client_of(n, radio) + "\"";
            const bool acked = testsupport::wait_until(
                [&] {
                    for (const std::string& text : ap.received("rrm-client-assoc-ack"))
                        if (text.find(sta) != std::string::npos)
                            return true;
                    return false;
                },
                30s);
            if (!acked)
                return "the association of " + client_of(n, radio) + " got no ack";
        }
        if (ap.wait_closed(0))
            return "the move closed the session";
        return "";
    }
    // `moves` moves of one AP between dawn and tide, starting in dawn. With
    // `rejoin`, before each the AP's connection drops and it joins the
    // domain it is in again on a new one, moving on as soon as that is
    // answered (as the site's day's AP did); else it moves back and forth
    // on one session.
    void play(int moves, bool rejoin)
    {
        ApSimulator mover(steering_ap(mac_of(9, 0), "dawn"));
        ASSERT_TRUE(subscribe(mover));
        start_busy();
        for (int n = 0; n < moves; ++n) {
            const std::string from = mover.spec().domain;
            const std::string to = from == "dawn" ? "tide" : "dawn";
            if (rejoin && n > 0) {
                mover.drop();
                mover.take_all("subscribe-response");
                ASSERT_TRUE(subscribe(mover)) << "move " << n << ": could not join " << from;
            }
            const std::string failed = move(mover, to, n);
            ASSERT_EQ("", failed) << "move " << n << " of " << moves << " from " << from
                                  << " to " << to;
        }
    }

    // Writes `texts` at once on `ap`'s session and waits for `answers` more
    // subscription answers and the acks of `clients` (client_of(n, radio)
    // for each entry n*2+radio). Empty when every answer was "success",
    // every ack came and the session stayed open, else what did not.
    std::string write_and_follow(ApSimulator& ap, const std::vector<std::string>& texts,
                                 size_t answers, const std::vector<std::string>& clients)
    {
        const size_t before = ap.count("subscribe-response");
        if (!ap.send_together(texts))
            return "could not be written";
        if (!ap.wait_count("subscribe-response", before + answers, 60000))
            return std::to_string(ap.count("subscribe-response") - before) + " of " +
                   std::to_string(answers) + " subscriptions answered";
        const std::vector<std::string> got = ap.received("subscribe-response");
        for (size_t i = before; i < got.size(); ++i)
            if (!success(got[i]))
                return "a subscription was answered " + got[i];
        for (const std::string& client : clients) {
            const std::string sta = "\"sta-mac\":\"" + client + "\"";
            const bool acked = testsupport::wait_until(
                [&] {
                    for (const std::string& text : ap.received("rrm-client-assoc-ack"))
                        if (text.find(sta) != std::string::npos)
                            return true;
                    return false;
                },
                30s);
            if (!acked)
                return "the association of " + client + " got no ack";
        }
        if (ap.wait_closed(0))
            return "the session was closed";
        return "";
    }

    std::vector<std::unique_ptr<ApSimulator>> neighbours;
    std::thread busy;
    std::atomic<bool> stop{false};
};

// The move comes right behind the answer to the AP's joining on a new
// connection: the worker of the old domain has answered that subscription
// but may not yet be done with it.
TEST_F(ProgramDomainMove, MovesRightAfterJoiningTakeTheirTexts)
{
    play(kMoves, true);
}

TEST_F(ProgramDomainMove, MovesBackAndForthOnOneSessionTakeTheirTexts)
{
    play(kMoves, false);
}

// A new connection's first write moves the AP before its first
// subscription is answered: "subscribe dawn, unsubscribe dawn, subscribe
// tide" and two associations in tide asking for an ack. Both subscriptions
// are answered "success" and both acks come. The unsubscription of a
// subscription not yet taken changed nothing in routing: the session still
// held dawn, so the associations for tide were dropped (1 to 16 of 40 tries
// answered twice with success and no ack), or the worker that came second
// refused the session with 400 and closed it (9 to 15 of 40).
TEST_F(ProgramDomainMove, AMoveBeforeTheFirstAnswerTakesItsTexts)
{
    start_busy();
    for (int n = 0; n < 40; ++n) {
        SCOPED_TRACE("try " + std::to_string(n));
        ApSimulator mover(steering_ap(mac_of(10, n), "dawn"));
        ASSERT_TRUE(mover.connect(p.listen_port));
        const ApSpec dawn = mover.spec();
        ApSpec tide = dawn;
        tide.domain = "tide";
        std::vector<std::string> texts{dawn.subscribe_request(), dawn.unsubscribe_request(),
                                       tide.subscribe_request()};
        std::vector<std::string> clients;
        for (int radio = 0; radio < 2; ++radio) {
            clients.push_back(client_of(2000 + n, radio));
            texts.push_back(client_assoc(tide, radio, -50, clients.back(), "corp", 0, 1));
        }
        ASSERT_EQ("", write_and_follow(mover, texts, 2, clients));
        mover.close();
    }
}

// Two moves in one write on an established session: dawn to tide with an
// association asking for an ack, then tide back to dawn with another. Both
// answered "success", both acked, the session open (8 to 10 of 30 tries
// lost an ack silently, 16 to 17 were refused with 400).
TEST_F(ProgramDomainMove, TwoMovesInOneWriteTakeTheirTexts)
{
    ApSimulator mover(steering_ap(mac_of(11, 0), "dawn"));
    ASSERT_TRUE(subscribe(mover));
    start_busy();
    for (int n = 0; n < 30; ++n) {
        SCOPED_TRACE("try " + std::to_string(n));
        const ApSpec dawn = mover.spec();
        ApSpec tide = dawn;
        tide.domain = "tide";
        const std::vector<std::string> clients{client_of(3000 + n, 0), client_of(3000 + n, 1)};
        const std::vector<std::string> texts{
            dawn.unsubscribe_request(), tide.subscribe_request(),
            client_assoc(tide, 0, -50, clients[0], "corp", 0, 1), tide.unsubscribe_request(),
            dawn.subscribe_request(), client_assoc(dawn, 1, -50, clients[1], "corp", 0, 1)};
        ASSERT_EQ("", write_and_follow(mover, texts, 2, clients));
    }
}

}  // namespace
