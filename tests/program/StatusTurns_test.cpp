// The real binary's status of a large domain (100 APs of three radios of 16
// VAPs, each VAP with the 802.11r links its AP reports: some 16 MB), read
// by an operator at 127.0.0.1 alone and then while other addresses ask for
// it, over the web API and over the TCP API: 40 addresses of their own
// (127.0.0.2 on) that reset their connections after 64 KiB, 6 clients each
// of whose requests comes from an address the server has never seen and
// that reset so too, and 100 addresses of their own that read it whole,
// again and again. The operator's status is the text worked out by hand
// from what the APs sent, and among the others it takes at most a few times
// as long as alone (a ratio measured in the same run): the operator was
// answered before and asks after a pause, so it leads the builders, ahead of
// their turns, while addresses that ask again at once or are new do not.
#include "ApSimulator.h"
#include "ReplyBuilders.h"
#include "ServingProgram.h"
#include "StatusSubscription.h"
#include "StatusText.h"
#include "StatusTurns.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ResettingAskers;
using testsupport::StatusApi;
using testsupport::StatusAp;
using namespace std::chrono_literals;

constexpr int kAps = 100;
constexpr int kVaps = 16;
// Under ASan a third of the links: the status is made and sent several
// times slower there, and this test runs alone; the turns are the same.
constexpr int kLinks = testsupport::kAddressSanitizer ? 50 : 150;
constexpr int kProbes = 3;


const std::string kAsk = R"({"rrm":{"domain":"site"}})";

class ProgramStatusTurns : public testsupport::ServingProgram {
protected:
    ProgramStatusTurns() : ServingProgram(std::chrono::seconds(60)) {}

    void SetUp() override
    {
        p.write_logger_config(
            testsupport::WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config("",
                       "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
                       "\"use_optimization_time\":0,\"away_timeout\":3600,\"use_80211r\":0}],"
                       "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]");
        serve({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.api_port));
        const std::string why =
            testsupport::subscribe_large_aps(p, "site", kAps, kVaps, kLinks, specs, aps, whole);
        ASSERT_TRUE(why.empty()) << why;
    }

    int port(StatusApi api) const { return api == StatusApi::Http ? p.api_port : p.cli_port; }

    // The middle of kProbes reads of the operator's status, each after
    // the operator's pause.
    double operator_s(StatusApi api)
    {
        std::vector<double> took;
        for (int i = 0; i < kProbes; ++i) {
            std::this_thread::sleep_for(testsupport::kOperatorPause);
            took.push_back(testsupport::operator_status_s(port(api), api, kAsk, whole));
        }
        return testsupport::middle_of(took);
    }

    std::vector<StatusAp> specs;
    std::vector<std::unique_ptr<ApSimulator>> aps;
    std::string whole;
};

TEST_F(ProgramStatusTurns, AnOperatorsLargeStatusTakesAFewTimesItsTimeAloneWhateverOthersAsk)
{
    ASSERT_GT(whole.size(), (testsupport::kAddressSanitizer ? 3u : 12u) << 20);
    for (StatusApi api : {StatusApi::Http, StatusApi::Tcp}) {
        SCOPED_TRACE(testsupport::api_name(api));
        // The most the status may take behind the others, against its time
        // alone measured just before and just after, the slower of the two
        // (alone, others, alone, others...: a change of the machine's other
        // load while the others ask shows in a neighbour): room for a
        // loaded machine and a sanitizer's build, whose CPU the 100 readers share with the
        // operator. With the operator leading, 1.1-1.8x was measured over
        // both APIs on a quiet machine, and up to 4.1x beside a whole
        // parallel test run; without, 1.7x behind the 40 and the new ones
        // over HTTP but 60-90x behind the 100 readers (it waited for their
        // turns and, each window, for a round of the web API's writes to
        // every one of them).
        struct Case {
            const char* name;
            int clients;
            bool fresh;
            size_t reset_after;
            // Asks of them all by which they are under way.
            int under_way;
            double most_ratio;
        };
        double before = operator_s(api);
        ASSERT_LT(before, 1e8) << "the status alone was not whole";
        for (const Case& c :
             {Case{"40 addresses that reset", 40, false, ResettingAskers::kResetAfter, 120, 6.0},
              Case{"6 clients from new addresses that reset", 6, true,
                   ResettingAskers::kResetAfter, 18, 6.0},
              Case{"100 addresses that read it whole", 100, false, SIZE_MAX, 100, 6.0}}) {
            SCOPED_TRACE(c.name);
            double behind = 0;
            uint64_t asked = 0;
            {
                ResettingAskers others(port(api), api, kAsk, c.clients, c.fresh, c.reset_after);
                ASSERT_TRUE(p.wait_while_working(
                    [&] { return others.asked() >= static_cast<uint64_t>(c.under_way); }));
                behind = operator_s(api);
                asked = others.asked();
            }
            const double after = operator_s(api);
            ASSERT_LT(after, 1e8) << "the status alone was not whole";
            const double alone = std::max(before, after);
            before = after;
            const double ratio = behind / alone;
            RecordProperty(std::string(testsupport::api_name(api)) + " " + c.name + " ratio",
                           std::to_string(ratio));
            std::printf("%s, %s: %.3f s alone, %.3f s behind (%.1fx), %llu asked\n",
                        testsupport::api_name(api), c.name, alone, behind, ratio,
                        static_cast<unsigned long long>(asked));
            EXPECT_LE(ratio, c.most_ratio)
                << alone << " s alone, " << behind << " s behind the others";
        }
    }
}

}  // namespace
