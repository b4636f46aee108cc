// The real binary's AP port against two APs given one MAC on different
// addresses (a cloned or misconfigured AP): each takes the other's session
// over as it reconnects, as the protocol has it, and the log names the MAC
// and both addresses, once a period rather than once a takeover; an AP that
// reconnects from its own address writes nothing of the kind.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ServingProgram;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The period of the server's paced records, in seconds.
constexpr int kPeriodS = 10;

class ProgramSharedMac : public ServingProgram {
protected:
    // Connects `ap` from `source` and subscribes it; true on success.
    bool join(ApSimulator& ap, const std::string& source)
    {
        return ap.connect(p.listen_port, source) && ap.subscribe() &&
               ap.wait_for("subscribe-response", 60000).value_or("").find(
                   R"("status":"success")") != std::string::npos;
    }
    // The Warning lines of the log that name `mac`.
    std::vector<std::string> warnings_naming(const std::string& mac)
    {
        std::vector<std::string> found;
        std::istringstream lines(p.all_logs_text());
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARNING") != std::string::npos && line.find(mac) != std::string::npos)
                found.push_back(line);
        return found;
    }
};

TEST_F(ProgramSharedMac, TwoApsWithOneMacAreNamedOnceAPeriodAndAnOrdinaryReconnectNotAtAll)
{
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());

    // An AP that reconnects from its own address while its old session is
    // still open (it restarted, or a NAT site came back after a blip).
    const std::string own = "02:00:00:00:65:00";
    ApSimulator first(ApSpec::typical(own, "lab", 2, 2));
    ASSERT_TRUE(join(first, "127.0.0.4"));
    for (int i = 0; i < 3; ++i) {
        ApSimulator again(ApSpec::typical(own, "lab", 2, 2));
        ASSERT_TRUE(join(again, "127.0.0.4"));
        ASSERT_TRUE(first.wait_closed(60000)) << "the session taken over stays open";
        again.drop();
        ASSERT_TRUE(join(first, "127.0.0.4"));
    }

    // Two APs with one MAC, from 127.0.0.2 and 127.0.0.3, each taking the
    // session over from the other as it reconnects.
    const std::string cloned = "02:00:00:00:66:00";
    ApSimulator a(ApSpec::typical(cloned, "lab", 2, 2));
    ApSimulator b(ApSpec::typical(cloned, "lab", 2, 2));
    ASSERT_TRUE(join(a, "127.0.0.2"));
    constexpr int kTakeovers = 6;
    const auto start = Clock::now();
    for (int i = 0; i < kTakeovers; ++i) {
        ApSimulator& taking = i % 2 == 0 ? b : a;
        ApSimulator& taken = i % 2 == 0 ? a : b;
        ASSERT_TRUE(join(taking, i % 2 == 0 ? "127.0.0.3" : "127.0.0.2")) << "takeover " << i;
        ASSERT_TRUE(taken.wait_closed(60000)) << "takeover " << i << ": old session stays open";
    }
    const double elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();

    // The Warning is written before the answer that took the session over.
    ASSERT_TRUE(testsupport::wait_until([&] { return !warnings_naming(cloned).empty(); }, 10s))
        << p.all_logs_text();
    const std::vector<std::string> named = warnings_naming(cloned);
    for (const std::string& line : named) {
        EXPECT_NE(line.find("127.0.0.2"), std::string::npos) << line;
        EXPECT_NE(line.find("127.0.0.3"), std::string::npos) << line;
    }
    // One a period that the takeovers spanned, however slow the run.
    EXPECT_LE(named.size(), 1u + static_cast<size_t>(elapsed_s / kPeriodS))
        << kTakeovers << " takeovers in " << elapsed_s << " s";
    EXPECT_TRUE(warnings_naming(own).empty()) << warnings_naming(own).front();
}

}  // namespace
