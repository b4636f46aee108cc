// A site's day played whole against the real binary: some dozens of APs with
// their clients over three loopback addresses, one of them a site behind one
// NAT address that holds all of its address's 1,024 connections; a domain
// that optimises at its time of day only ("dawn"), one that optimises on
// events ("tide") and the NAT site's own ("crowd", on the common settings);
// VRRP on, as master. The day goes step by step, each step a named section:
// the morning subscriptions, a planning cycle and the daily run, a client
// roaming and an AP moving between domains, an operator's changes over both
// APIs and through the plug-in, a burst of common sets while the NAT site's
// APs come back and moves in one write, a switch to backup and back, a blip of the
// NAT address, the NAT site's domain taken over from a new address, the wall
// clock stepped across the optimisation and clean-up times, the operator's
// requests behind other addresses' (a large status behind resets, new
// addresses and readers, HTTPS behind held handshakes, on and off with a
// start each), a full backup
// folder and a stop and start. After every step the same things are
// checked from outside, each failure naming its step and what went wrong.
//
// The program's wall clock is moved by a preloaded library
// (tests/support/wall_clock_shift.c) through a file the test rewrites, so
// that the daily optimisation time comes a minute after the morning's
// subscriptions instead of at the real hour.
#include "ApSimulator.h"
#include "ClientTexts.h"
#include "HeldHandshakes.h"
#include "HttpClient.h"
#include "KlishHost.h"
#include "LogTail.h"
#include "LoopbackClient.h"
#include "ReturningAps.h"
#include "ReplyBuilders.h"
#include "StatusTurns.h"
#include "TestCertificate.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::LogTail;
using testsupport::WendaraProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- The site ----

const std::string kDawn = "dawn";    // optimises at its time of day only
const std::string kTide = "tide";    // optimises on events
const std::string kCrowd = "crowd";  // the NAT site's filler APs, common settings
// The daily optimisation time and the report clean-up time of the
// program's clock (UTC, "dawn" starts at +00:00); the domains' APs come
// a minute before the first.
constexpr long kDailyAt = 10 * 3600;
constexpr long kCleanupAt = 10 * 3600 + 20 * 60;
constexpr long kStartBeforeDaily = 60;
// APs that leave wait a minute in the deleted list; a restored domain holds
// its planning that long.
constexpr int kAwayTimeout = 60;
// The key of the VAP the NAT address's APs add after the blip.
const char* const kGuestKey = "GUESTKEYabcdefgh";

const char* const kNatAddress = "127.0.0.4";
const std::vector<std::string> kAddresses = {"127.0.0.2", "127.0.0.3", kNatAddress};
constexpr int kApsPerAddress = 12;
// The NAT address holds its whole share of the AP port's connections: the
// site's APs there and the fillers. Under ASan, where every AP costs the
// server several times its work, the fillers are fewer: the flows are the
// same, and the full share is the normal build's (and the blip test's).
constexpr int kAddressShare = 1024;
constexpr int kFillers =
    testsupport::kAddressSanitizer ? 200 - kApsPerAddress : kAddressShare - kApsPerAddress;

std::string hhmm(long seconds)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02ld:%02ld", seconds / 3600 % 24, seconds / 60 % 60);
    return text;
}

std::string mac_text(int a, int b, int c)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:%02X:%02X:%02X:00:00", a, b, c);
    return text;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Client {
    std::string mac;  // upper case, as the server writes it back
    int radio = 0;
};

// One AP of the site and what the test expects of it.
struct SiteAp {
    std::unique_ptr<ApSimulator> sim;
    std::string mac;
    std::string domain;
    std::string source;
    std::vector<Client> clients;
    // Clients whose association asked for an acknowledgement, once each.
    std::vector<std::string> awaiting_ack;
    bool active = true;  // else expected among the domain's deleted APs
};

ApSpec site_spec(const std::string& mac, const std::string& domain)
{
    ApSpec spec = ApSpec::typical(mac, domain, 2, 1);
    for (auto& radio : spec.radios) {
        // Open to the balancer: an AP that leaves the locks out locks them.
        radio.locked_balancer = 0;
        radio.locked_80211v = 0;
    }
    return spec;
}

// The AP's clients in its radios' "assoclist", as an AP reports them in
// every message that carries its radios.
void write_assoclists(SiteAp& ap)
{
    ap.sim->update_spec([&](ApSpec& spec) {
        for (auto& radio : spec.radios) {
            std::string list;
            for (const Client& c : ap.clients)
                if (c.radio == radio.id)
                    list += std::string(list.empty() ? "" : ",") + "{\"mac\":\"" + c.mac +
                            "\",\"ssid\":\"ssid0\",\"rssi\":-40}";
            radio.extra = ",\"assoclist\":[" + list + "]";
        }
    });
}

std::string assoc(const ApSpec& spec, const Client& c)
{
    return testsupport::need_ack_assoc(spec, c.radio, c.mac);
}

std::string disassoc(const ApSpec& spec, const Client& c)
{
    return testsupport::client_disassoc(spec, c.radio, c.mac);
}

// How often `ap` was told `action` ("block", "unblock") for `client` on its
// radio `radio`.
size_t told(const ApSimulator& ap, int radio, const std::string& client, const std::string& action)
{
    size_t n = 0;
    for (const std::string& text : ap.received("rrm-blacklist")) {
        const rrm::JsonReader message(text.c_str());
        const rrm::JsonReader radios = message.child("radios");
        for (int i = 0; i < radios.size(); ++i) {
            const rrm::JsonReader element = radios.child(i);
            if (element.get_int("id") != radio)
                continue;
            const rrm::JsonReader list = element.child("blacklist");
            for (int j = 0; j < list.size(); ++j)
                n += std::string(list.child(j).get_string("mac")) == client &&
                     std::string(list.child(j).get_string("action")) == action;
        }
    }
    return n;
}

bool success(const std::string& reply)
{
    return reply.find("\"status\":\"success\"") != std::string::npos;
}

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The klish configuration of the two commands the operator uses.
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
           "<COMMAND name=\"rrm-cfg-away-timeout\" help=\"away\">\n"
           "<PARAM name=\"first\" help=\"first\" ptype=\"WORD\"/>\n"
           "<PARAM name=\"second\" help=\"second\" ptype=\"WORD\"/>\n"
           "<ACTION builtin=\"rrm-cfg-away-timeout\">${^first}\n${^second}</ACTION>\n"
           "</COMMAND>\n</VIEW>\n<STARTUP view=\"main\"/>\n</CLISH_MODULE>\n";
}

// Runs `work(i)` for i in [0, n) on 16 threads.
void in_parallel(int n, const std::function<void(int)>& work)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < n; i += 16)
                work(i);
        });
    for (auto& t : threads)
        t.join();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a step changes in the checks after it: the Error records it
// implies, and whether a forced optimisation of "tide" is tried.
struct StepCheck {
    std::vector<std::string> allowed_errors;
    bool force_tide = true;
};

class SiteDay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::raise_own_fd_limit(8192));
        std::string why;
        clish_ = testsupport::find_clish(why);
        if (clish_.empty())
            klish_skipped_ = why;
    }
    void TearDown() override
    {
        stop_api_askers();
        if (p_ && p_->running()) {
            p_->signal(SIGTERM);
            EXPECT_EQ(0, p_->wait(60s).code) << p_->stderr_text();
        }
        for (auto& ap : aps_)
            ap.sim.reset();
        fillers_.clear();
    }

    // ---- The program ----

    std::string config() const
    {
        const std::string away = std::to_string(kAwayTimeout);
        const std::string steering = ",\"use_all_ap_balance\":1,\"blacklist_timeout\":3600";
        const std::string daily = "\"use_optimization_time\":1,\"optimization_time\":\"" +
                                  hhmm(kDailyAt) + "\",\"use_optimization_event\":0,\"away_timeout\":" +
                                  away + steering;
        const std::string events =
            "\"use_optimization_time\":0,\"use_optimization_event\":1,\"away_timeout\":" + away +
            steering;
        std::string text = p_->config_text(
            "\"vrrp_enabled\":1,\"vrrp_timeout\":1,\"report_delete_at_time_utc\":\"" +
                hhmm(kCleanupAt) + "\"",
            "\"patterns\":[{\"pattern\":\"daily\"," + daily + "},{\"pattern\":\"daily2\"," +
                daily + ",\"hysteresis_2g\":4},{\"pattern\":\"events\"," + events +
                "},{\"pattern\":\"events2\"," + events +
                ",\"hysteresis_2g\":4}],\"domains\":[{\"domain\":\"dawn\",\"pattern\":\"daily\","
                "\"time_zone\":\"+00:00\"},{\"domain\":\"tide\",\"pattern\":\"events\","
                "\"time_zone\":\"+00:00\"},{\"domain\":\"crowd\",\"pattern\":\"common\"}]");
        const std::string common = "\"common\":{}";
        text.replace(text.find(common), common.size(),
                     "\"common\":{\"use_optimization_event\":0,\"away_timeout\":3600}");
        return text;
    }

    void start_program()
    {
        p_->set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                             "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file_},
                            "verify_asan_link_order=0");
        p_->start({p_->config_path()});
    }

    // The program's wall clock now.
    long long program_now() const { return static_cast<long long>(std::time(nullptr)) + shift_; }
    long long program_day_start() const { return program_now() - program_now() % 86400; }
    void set_program_clock(long long at)
    {
        shift_ = at - static_cast<long long>(std::time(nullptr));
        p_->work().write("clock.shift", std::to_string(shift_) + "\n");
    }

    std::string ask(const std::string& request) const
    {
        return testsupport::tcp_exchange(p_->cli_port, request, 60s);
    }
    std::string ask_web(const std::string& request) const
    {
        testsupport::HttpConnection c(p_->api_port);
        if (!c.send(post(request)))
            return "";
        return c.read_response(60s).body;
    }
    std::string log() const { return tail_->text(); }
    bool wait_log(const std::string& what, std::chrono::milliseconds timeout) const
    {
        return testsupport::wait_until(
            [&] { return log().find(what) != std::string::npos; }, timeout);
    }

    // The domain's planning state ("rrm-status" of its details), -1 when
    // the domain does not answer.
    int domain_state(const std::string& domain) const
    {
        const std::string details = ask("{\"rrm\":{\"domain\":\"" + domain + "\"}}");
        const size_t at = details.find("\"rrm-status\":");
        return at == std::string::npos ? -1 : std::atoi(details.c_str() + at + 13);
    }

    // ---- The APs ----

    void make_site()
    {
        int n = 0;
        for (size_t a = 0; a < kAddresses.size(); ++a)
            for (int i = 0; i < kApsPerAddress; ++i, ++n) {
                SiteAp ap;
                ap.mac = mac_text(0x5D, static_cast<int>(a), i);
                ap.domain = n % 2 == 0 ? kDawn : kTide;
                ap.source = kAddresses[a];
                ap.sim = std::make_unique<ApSimulator>(site_spec(ap.mac, ap.domain));
                char client[18];
                for (int radio = 0; radio < 2; ++radio) {
                    std::snprintf(client, sizeof client, "0A:5D:%02X:%02X:00:%02X",
                                  static_cast<int>(a), i, radio);
                    ap.clients.push_back({client, radio});
                }
                write_assoclists(ap);
                aps_.push_back(std::move(ap));
            }
        for (int i = 0; i < kFillers; ++i) {
            ApSpec spec = ApSpec::typical(mac_text(0xF1, i >> 8, i & 0xff), kCrowd, 1, 1);
            fillers_.push_back(std::make_unique<ApSimulator>(spec));
        }
    }

    // Connects (retrying while the port turns it away, as an AP does, up to
    // `patience`) and subscribes with `texts` after the subscription in the
    // same write; true on a successful "subscribe-response".
    bool join(ApSimulator& sim, const std::string& source, const std::vector<std::string>& texts,
              std::chrono::milliseconds patience = 120s)
    {
        testsupport::Patience end(patience);
        for (;;) {
            sim.take_all("subscribe-response");
            if (sim.connect(p_->listen_port, source)) {
                std::vector<std::string> all{sim.spec().subscribe_request()};
                all.insert(all.end(), texts.begin(), texts.end());
                if (sim.send_together(all)) {
                    const auto response = sim.wait_for("subscribe-response", 60000);
                    if (response && success(*response))
                        return true;
                }
            }
            if (end.exhausted())
                return false;
            std::this_thread::sleep_for(500ms);
        }
    }

    // The site AP joins again after its connection ended, reporting its
    // clients in its radios.
    bool rejoin(SiteAp& ap, const std::vector<std::string>& texts = {},
                std::chrono::milliseconds patience = 120s)
    {
        write_assoclists(ap);
        const bool ok = join(*ap.sim, ap.source, texts, patience);
        if (ok)
            ap.active = true;
        return ok;
    }

    // Every AP whose connection the server ended (closed or about to be,
    // within `settle`) joins again. The messages say which did not.
    testing::AssertionResult rejoin_closed(std::chrono::milliseconds settle = 30s,
                                           bool fillers_too = true)
    {
        std::mutex m;
        std::string failed;
        // One deadline for all, of fixed time: most of these APs the server
        // rightly keeps open. Sixteen threads each waiting `settle` in turn
        // would wait it many times over, and a wait that stretches while
        // the machine works would not end while the server is busy.
        const auto settled = Clock::now() + settle;
        in_parallel(static_cast<int>(aps_.size()), [&](int i) {
            SiteAp& ap = aps_[i];
            if (!ap.active || !ap.sim->closed_by(settled))
                return;
            if (!rejoin(ap)) {
                std::lock_guard<std::mutex> g(m);
                failed += " " + ap.mac;
            }
        });
        if (fillers_too) {
            std::atomic<int> lost{0};
            in_parallel(kFillers, [&](int i) {
                ApSimulator& f = *fillers_[i];
                if (f.closed_by(settled) &&
                    !join(f, kNatAddress, {}))
                    ++lost;
            });
            if (lost)
                failed += " and " + std::to_string(lost.load()) + " filler APs of the NAT address";
        }
        if (!failed.empty())
            return testing::AssertionFailure() << "APs that could not subscribe again:" << failed;
        return testing::AssertionSuccess();
    }

    // The crowd's domain counts every filler active (within 30 s).
    testing::AssertionResult crowd_counted_whole()
    {
        std::string counted;
        if (testsupport::wait_until(
                [&] {
                    counted = ask("{\"rrm\":{}}");
                    return counted.find("\"name\":\"crowd\",\"ap-count\":" +
                                        std::to_string(kFillers) + ",") != std::string::npos;
                },
                30s))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "the crowd should count its " << kFillers << " APs active: " << counted;
    }

    // The crowd, its old connections vanished, comes back at once from
    // `source` as the APs behind a NAT do: each AP on a new connection, its
    // subscription and its new client's need-ack association in its first
    // write. An AP whose connection is refused or closed before it is
    // through tries again after a pause of its own (0.2 to 1.1 s), as an AP
    // does; the port may let a whole address in in turns. Every AP must end
    // answered "success" and acknowledged, on a session that stays open.
    // What went wrong, "" when nothing did.
    std::string crowd_taken_over_from(const std::string& source)
    {
        enum class Stage { away, sent, answered, done };
        struct Ap {
            std::string client;
            Stage stage = Stage::away;
            Clock::time_point back_at{};
            int tries = 0;
            std::string refusal;  // a subscription answered other than "success"
        };
        std::vector<Ap> crowd(kFillers);
        for (int i = 0; i < kFillers; ++i) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "0A:5D:9A:%02X:%02X:01", i >> 8, i & 0xff);
            crowd[i].client = mac;
        }
        std::mutex m;
        std::map<std::string, int> turned_away;  // why an attempt ended, how often
        std::atomic<long long> events{0};
        std::atomic<int> done{0};
        std::atomic<bool> stopping{false};
        const auto again = [&](Ap& ap, std::mt19937_64& rng, const std::string& why) {
            {
                std::lock_guard<std::mutex> g(m);
                ++turned_away[why];
            }
            ap.stage = Stage::away;
            ap.back_at = Clock::now() + std::chrono::milliseconds(
                                            std::uniform_int_distribution<int>(200, 1100)(rng));
        };
        // Each thread plays its own APs: only it touches their simulators'
        // connections.
        constexpr int kThreads = 32;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937_64 rng(9000 + t);
                while (!stopping && done < kFillers) {
                    for (int i = t; i < kFillers && !stopping; i += kThreads) {
                        Ap& ap = crowd[i];
                        ApSimulator& f = *fillers_[i];
                        const Stage was = ap.stage;
                        // Looked at first: what came before a close is
                        // read by then.
                        const bool closed = ap.stage != Stage::away && f.wait_closed(0);
                        if (ap.stage == Stage::away && Clock::now() >= ap.back_at) {
                            ++ap.tries;
                            f.take_all("subscribe-response");
                            if (!f.connect(p_->listen_port, source))
                                again(ap, rng, "no upgrade");
                            else if (!f.send_together(
                                         {f.spec().subscribe_request(),
                                          testsupport::need_ack_assoc(f.spec(), 0, ap.client)}))
                                again(ap, rng, "closed before its write");
                            else
                                ap.stage = Stage::sent;
                        } else if (ap.stage == Stage::sent || ap.stage == Stage::answered) {
                            bool refused = false;
                            if (ap.stage == Stage::sent) {
                                if (const auto response = f.wait_for("subscribe-response", 0)) {
                                    if (success(*response))
                                        ap.stage = Stage::answered;
                                    else {
                                        refused = true;
                                        ap.refusal = *response;
                                    }
                                }
                            }
                            if (ap.stage == Stage::answered &&
                                testsupport::acknowledged(f, ap.client)) {
                                ap.stage = Stage::done;
                                ++done;
                            } else if (closed || refused) {
                                again(ap, rng,
                                      refused
                                          ? std::string("subscription refused")
                                          : std::string(ap.stage == Stage::sent
                                                            ? "closed unanswered "
                                                            : "closed unacknowledged ") +
                                                std::to_string(f.close_code()) + " \"" +
                                                f.close_reason() + "\"");
                            }
                        }
                        if (ap.stage != was)
                            ++events;
                    }
                    std::this_thread::sleep_for(20ms);
                }
            });
        // Each stage an AP passes, or an attempt of it, is progress: texts
        // alone are not, the server's pushes to the APs through go on.
        const bool whole = testsupport::wait_while_progressing(
            [&] { return done == kFillers; }, [&] { return events.load(); }, 60s);
        stopping = true;
        for (auto& t : threads)
            t.join();
        std::string why;
        std::string attempts;
        for (const auto& [reason, n] : turned_away)
            attempts += " " + std::to_string(n) + " " + reason + ";";
        std::printf("the crowd from %s: %d of %d taken over; attempts that ended early:%s\n",
                    source.c_str(), done.load(), kFillers,
                    attempts.empty() ? " none" : attempts.c_str());
        std::fflush(stdout);
        int listed = 0;
        for (int i = 0; i < kFillers; ++i) {
            const Ap& ap = crowd[i];
            ApSimulator& f = *fillers_[i];
            std::string wrong;
            if (!ap.refusal.empty())
                wrong = "its subscription was refused: " + ap.refusal;
            else if (!whole && ap.stage != Stage::done)
                wrong = ap.stage == Stage::sent       ? "its subscription is unanswered"
                        : ap.stage == Stage::answered ? "its association is unacknowledged"
                                                      : "not back";
            else if (f.wait_closed(0))
                wrong = "its new session was closed once through: " +
                        std::to_string(f.close_code()) + " \"" + f.close_reason() + "\"";
            if (wrong.empty())
                continue;
            if (listed++ < 20)
                why += "\n  " + f.spec().mac + " (" + std::to_string(ap.tries) +
                       " attempt(s)): " + wrong;
        }
        if (listed > 20)
            why += "\n  ... " + std::to_string(listed) + " APs in all";
        if (!why.empty())
            why = "the crowd's takeover from " + source + " (" + std::to_string(done.load()) +
                  " of " + std::to_string(kFillers) + " APs through; attempts that ended early:" +
                  (attempts.empty() ? " none" : attempts) + "):" + why;
        return why;
    }

    // After a change: once the server has ended the sessions it must (all
    // of `domains`' APs), they join again.
    testing::AssertionResult sessions_end_and_join(const std::set<std::string>& domains)
    {
        for (SiteAp& ap : aps_)
            if (ap.active && domains.count(ap.domain) && !ap.sim->wait_closed(60000))
                return testing::AssertionFailure()
                       << "the session of " << ap.mac << " (" << ap.domain
                       << ") was not ended by the change";
        return rejoin_closed(domains.count(kCrowd) ? 30s : 1s, domains.count(kCrowd) > 0);
    }

    // The AP moves to `domain` in one write: it leaves its domain, joins
    // `domain` and reports two new clients there (`first_client` and the
    // next), each asking for its ack. Every ack comes, the session stays
    // open and the AP query finds it in `domain`, no longer in the old one.
    void move_to(SiteAp& ap, const std::string& domain, const std::string& first_client)
    {
        SCOPED_TRACE(ap.mac + " moves from " + ap.domain + " to " + domain);
        const std::string old_domain = ap.domain;
        const std::string leave = ap.sim->spec().unsubscribe_request();
        std::vector<Client> added;
        for (int radio = 0; radio < 2; ++radio) {
            std::string mac = first_client;
            mac.back() = static_cast<char>(mac.back() + radio);
            added.push_back({mac, radio});
            ap.clients.push_back(added.back());
        }
        ap.sim->update_spec([&](ApSpec& spec) { spec.domain = domain; });
        write_assoclists(ap);
        const ApSpec there = ap.sim->spec();
        std::vector<std::string> texts{leave, there.subscribe_request()};
        for (const Client& c : added)
            texts.push_back(assoc(there, c));
        ap.sim->take_all("subscribe-response");
        ASSERT_TRUE(ap.sim->send_together(texts));
        ap.domain = domain;
        const auto response = ap.sim->wait_for("subscribe-response", 60000);
        EXPECT_TRUE(response && success(*response))
            << "the subscription to " << domain << " was not answered with success: "
            << response.value_or("(none)");
        for (const Client& c : added) {
            ap.awaiting_ack.push_back(c.mac);
            const std::string sta = "\"sta-mac\":\"" + c.mac + "\"";
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    for (const std::string& text : ap.sim->received("rrm-client-assoc-ack"))
                        if (text.find(sta) != std::string::npos)
                            return true;
                    return false;
                },
                30s))
                << "the association of " << c.mac << " sent with the move got no ack";
        }
        EXPECT_FALSE(ap.sim->wait_closed(0)) << "the move ended the AP's session";
        std::string reply;
        EXPECT_TRUE(testsupport::wait_until([&] { return in_place(ap, reply); }, 30s))
            << "the AP query does not find it active in " << domain << " with its clients: "
            << reply;
        const std::string before =
            ask("{\"rrm\":{\"domain\":\"" + old_domain + "\",\"ap\":\"" + ap.mac + "\"}}");
        EXPECT_EQ(std::string::npos, before.find("\"active-ap\""))
            << "it is still active in " << old_domain << ": " << before;
    }

    // The AP goes through `path` (domains) in one write, leaving each
    // domain and joining the next, two new clients asking for their acks in
    // each (`first_client`, then the next ones). With `new_connection` the write
    // is a new connection's first, opened while the old one still stands,
    // and starts with a subscription to the AP's domain. Every
    // subscription is answered "success", every ack comes, the session
    // stays open, and the AP query finds the AP in the last domain.
    void moves_in_one_write(SiteAp& ap, const std::vector<std::string>& path, bool new_connection,
                            const std::string& first_client)
    {
        SCOPED_TRACE(ap.mac + (new_connection ? " on a new connection" : "") + " from " +
                     ap.domain + " through " + std::to_string(path.size()) +
                     " domain(s) in one write");
        if (new_connection) {
            ap.sim->vanish();
            ASSERT_TRUE(ap.sim->connect(p_->listen_port, ap.source));
        }
        std::vector<std::string> texts;
        int subscriptions = 0;
        if (new_connection) {
            write_assoclists(ap);
            texts.push_back(ap.sim->spec().subscribe_request());
            ++subscriptions;
        }
        std::vector<std::string> acks;
        std::string client = first_client;
        for (size_t i = 0; i < path.size(); ++i) {
            const bool last = i + 1 == path.size();
            texts.push_back(ap.sim->spec().unsubscribe_request());
            std::vector<Client> added;
            for (int radio = 0; radio < 2; ++radio) {
                added.push_back({client, radio});
                client.back() = static_cast<char>(client.back() + 1);
                // The clients of its last domain stay with it; those of a
                // domain it passes through leave with it.
                if (last)
                    ap.clients.push_back(added.back());
            }
            ap.sim->update_spec([&](ApSpec& spec) { spec.domain = path[i]; });
            write_assoclists(ap);
            const ApSpec there = ap.sim->spec();
            texts.push_back(there.subscribe_request());
            ++subscriptions;
            for (const Client& c : added) {
                texts.push_back(assoc(there, c));
                acks.push_back(c.mac);
            }
        }
        const std::string old_domain = ap.domain;
        ap.domain = path.back();
        ap.sim->take_all("subscribe-response");
        ASSERT_TRUE(ap.sim->send_together(texts));
        bool refused = false;
        for (int i = 0; i < subscriptions && !refused; ++i) {
            const auto response = ap.sim->wait_for("subscribe-response", 60000);
            EXPECT_TRUE(response && success(*response))
                << "subscription " << i + 1 << " of " << subscriptions
                << " was not answered with success: " << response.value_or("(none)");
            // A refusal ends the session: nothing more comes on it.
            refused = response && !success(*response);
        }
        // A refusal closes the session.
        if (ap.sim->wait_closed(refused ? 60000 : 0)) {
            // Its acks went with the session. Back as a real AP would, for
            // the rest of the day.
            ADD_FAILURE() << "the moves ended the AP's session: " << ap.sim->close_code() << " "
                          << ap.sim->close_reason();
            ap.sim->close_vanished();
            EXPECT_TRUE(rejoin(ap)) << "it could not subscribe again";
        } else {
            for (const std::string& c : acks) {
                // Awaited by the later steps' checks too once it came; one
                // that never came is told here, once.
                if (testsupport::wait_until(
                        [&] { return testsupport::acknowledged(*ap.sim, c); }, 30s))
                    ap.awaiting_ack.push_back(c);
                else
                    ADD_FAILURE() << "the association of " << c
                                  << " sent in the write got no ack";
            }
            EXPECT_FALSE(ap.sim->wait_closed(0)) << "the moves ended the AP's session";
        }
        std::string reply;
        EXPECT_TRUE(testsupport::wait_until([&] { return in_place(ap, reply); }, 30s))
            << "the AP query does not find it active in " << ap.domain << " with its clients: "
            << reply;
        if (old_domain != ap.domain) {
            const std::string before =
                ask("{\"rrm\":{\"domain\":\"" + old_domain + "\",\"ap\":\"" + ap.mac + "\"}}");
            EXPECT_EQ(std::string::npos, before.find("\"active-ap\""))
                << "it is still active in " << old_domain << ": " << before;
        }
        ap.sim->close_vanished();
    }

    // ---- What is checked after every step ----

    // The steady time before which the domains restored from backups hold
    // their planning, and the steady time after which they surely do not.
    Clock::time_point locked_until_{};
    Clock::time_point unlocked_after_{};

    // Every association that asked for it was acknowledged.
    void expect_acknowledged()
    {
        for (SiteAp& ap : aps_)
            for (const std::string& client : ap.awaiting_ack) {
                const std::string sta = "\"sta-mac\":\"" + client + "\"";
                const bool acked = testsupport::wait_until(
                    [&] {
                        for (const std::string& text : ap.sim->received("rrm-client-assoc-ack"))
                            if (text.find(sta) != std::string::npos)
                                return true;
                        return false;
                    },
                    30s);
                EXPECT_TRUE(acked) << "the association of " << client << " at " << ap.mac
                                   << " asked for an acknowledgement and got none";
            }
    }

    // Every AP is where it should be (active with its clients, or among the
    // deleted APs), as the AP query of the management API shows it; looked
    // at again while some are not yet there, until half a minute has passed
    // with the program idle.
    void expect_aps_in_place()
    {
        std::map<size_t, std::string> missing;  // AP index -> the last answer
        for (size_t i = 0; i < aps_.size(); ++i)
            missing[i] = "";
        testsupport::Patience end(30s);
        while (!missing.empty()) {
            for (auto it = missing.begin(); it != missing.end();) {
                if (in_place(aps_[it->first], it->second))
                    it = missing.erase(it);
                else
                    ++it;
            }
            if (missing.empty() || end.exhausted())
                break;
            std::this_thread::sleep_for(200ms);
        }
        for (const auto& [i, reply] : missing)
            ADD_FAILURE() << aps_[i].mac << " of " << aps_[i].domain << " should be its \""
                          << (aps_[i].active ? "active-ap" : "deleted-ap")
                          << "\" with its clients; the AP query answers: " << reply;
    }
    bool in_place(const SiteAp& ap, std::string& reply) const
    {
        const std::string want = ap.active ? "active-ap" : "deleted-ap";
        reply = ask("{\"rrm\":{\"domain\":\"" + ap.domain + "\",\"ap\":\"" + ap.mac + "\"}}");
        const rrm::JsonReader json(reply.c_str());
        if (!json.has(want.c_str()))
            return false;
        if (!ap.active)
            return true;
        const rrm::JsonReader radios = json.child(want.c_str()).child("radios").child("interfaces");
        for (const Client& c : ap.clients) {
            bool there = false;
            for (int r = 0; r < radios.size(); ++r) {
                if (radios.child(r).get_int("id") != c.radio)
                    continue;
                const rrm::JsonReader list = radios.child(r).child("assoc_clients");
                for (int j = 0; j < list.size(); ++j)
                    there = there || c.mac == list.child(j).get_string("mac");
            }
            if (!there)
                return false;
        }
        return true;
    }

    // The daily runs of "dawn": cycles whose mode requests went out on the
    // timer planned for the time of day ("update 0"), not on a forced one.
    int daily_runs(const std::string& text) const
    {
        int runs = 0;
        bool by_time = false;
        const std::string planned = "Planning domain dawn update ";
        const std::string sent = "Send rrm-request-mode messages on domain dawn\n";
        size_t at = 0;
        for (;;) {
            const size_t p = text.find(planned, at), s = text.find(sent, at);
            if (p == std::string::npos && s == std::string::npos)
                return runs;
            if (p < s) {
                by_time = text.compare(p + planned.size(), 1, "0") == 0;
                at = p + 1;
            } else {
                runs += by_time;
                at = s + 1;
            }
        }
    }

    // "dawn" ran its daily optimisation `expected_runs` times, and, unless
    // it holds its planning after a restore, it is planned for its time of
    // the next day: state 1, and the last plan's interval ends at that time
    // of day (less the seconds since it was made, at most `since` ago).
    void expect_daily(int expected_runs, long long daily_utc, Clock::time_point since)
    {
        EXPECT_EQ(expected_runs, daily_runs(log()))
            << "the daily optimisation of dawn should have run " << expected_runs
            << " time(s) by now (" << hhmm(static_cast<long>(program_now() % 86400))
            << " on its clock)";
        if (Clock::now() < unlocked_after_)
            return;
        int state = -1;
        const bool planned = testsupport::wait_until(
            [&] { return (state = domain_state(kDawn)) == 1; }, 180s);
        EXPECT_TRUE(planned) << "dawn should be planned for its next daily optimisation (state 1), "
                                "but its state stays "
                             << state;
        // A plan made before the wall clock was stepped ends by the old
        // clock.
        if (!planned || clock_stepped_)
            return;
        const std::string text = log();
        const std::string head = "Planning domain dawn update 0 after ";
        const size_t at = text.rfind(head);
        ASSERT_NE(std::string::npos, at) << "dawn was never planned for its time of day";
        const long long after = std::atoll(text.c_str() + at + head.size());
        const long long gone =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count() + 2;
        // Where the plan ends on the program's clock, as a time of day.
        const long long ends = (program_now() + after) % 86400;
        const long long off = ((ends - daily_utc) % 86400 + 86400) % 86400;
        EXPECT_TRUE(off <= gone || 86400 - off <= 2)
            << "dawn's daily optimisation is lost: its last plan (" << after
            << " s ahead) does not end at its next daily time, "
            << hhmm(static_cast<long>(daily_utc)) << " UTC";
        EXPECT_LE(after, 86400);
    }

    // A forced optimisation of `domain`, answered as the domain's state
    // makes it: accepted while it is idle or planned for its time (0, 1)
    // and not holding its planning after a restore, refused otherwise.
    void expect_forced(const std::string& domain, const std::string& via = "TCP")
    {
        const bool held = Clock::now() < locked_until_;
        if (!held && Clock::now() < unlocked_after_)
            return;  // too near the end of the hold to tell
        const int before = domain_state(domain);
        const std::string finished = "Optimization on domain " + domain + " finished\n";
        const size_t runs = occurrences(log(), finished);
        const std::string request =
            "{\"rrm\":{\"domain\":\"" + domain + "\",\"start_optimization\":\"true\"}}";
        const std::string reply = via == "HTTP" ? ask_web(request) : ask(request);
        bool expected = !held && (before == 0 || before == 1);
        // A run that ended between the look and the request leaves the
        // domain idle.
        if (!expected && !held && before == 5 && success(reply) &&
            occurrences(log(), finished) > runs)
            expected = true;
        EXPECT_EQ(expected, success(reply))
            << "a forced optimisation of " << domain << " over " << via << " in state " << before
            << (held ? " (planning held after a restore)" : "") << " should be "
            << (expected ? "accepted" : "refused") << "; the answer: " << reply;
    }

    // The blocks that hold the roamed client at its new AP were never lifted.
    void expect_roamed_client_held()
    {
        if (roamed_.empty())
            return;
        for (const auto& [key, count] : roam_unblocks_) {
            const size_t now = told(*aps_[key.first].sim, key.second, roamed_, "unblock");
            EXPECT_EQ(count, now) << "the blocks that hold " << roamed_ << " at "
                                  << aps_[roam_to_].mac << " were lifted on "
                                  << aps_[key.first].mac << " radio " << key.second;
        }
    }

    // The time of {"rrm":{}} on each API now (the median of a few).
    std::pair<double, double> list_times(int count = 7) const
    {
        std::vector<double> tcp, web;
        for (int i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            const std::string a = ask("{\"rrm\":{}}");
            auto t1 = Clock::now();
            const std::string b = ask_web("{\"rrm\":{}}");
            auto t2 = Clock::now();
            tcp.push_back(a.find("\"domains\"") == std::string::npos
                              ? 1e9
                              : std::chrono::duration<double>(t1 - t0).count());
            web.push_back(b.find("\"domains\"") == std::string::npos
                              ? 1e9
                              : std::chrono::duration<double>(t2 - t1).count());
        }
        return {median(tcp), median(web)};
    }

    // The backup file of each domain parses and holds the domain's APs.
    void expect_backups()
    {
        for (const std::string& domain : {kDawn, kTide}) {
            std::string missing;
            const bool whole = testsupport::wait_until(
                [&] {
                    const std::string text =
                        LogFolder::read(p_->in_namespace(p_->backup_path() + "/" + domain + ".json"));
                    const rrm::JsonReader json(text.c_str());
                    if (text.empty() || !json.is_object()) {
                        missing = "the file does not parse";
                        return false;
                    }
                    std::set<std::string> held;
                    for (const char* list : {"aps", "unanswered-aps", "deleted-aps"}) {
                        const rrm::JsonReader l = json.child(list);
                        for (int i = 0; i < l.size(); ++i)
                            held.insert(l.child(i).get_string("mac"));
                    }
                    missing.clear();
                    for (const SiteAp& ap : aps_)
                        if (ap.domain == domain && !held.count(ap.mac))
                            missing += " " + ap.mac;
                    return missing.empty();
                },
                60s);
            EXPECT_TRUE(whole) << "the backup file of " << domain
                               << " should hold every AP of the domain; missing:" << missing;
        }
    }

    // No Error record since `from` (an offset into the logs) but those the
    // step implies (`allowed`: texts of such records).
    void expect_no_errors(size_t from, const std::vector<std::string>& allowed)
    {
        const std::string unexpected = testsupport::unexplained_errors(log(), from, allowed);
        EXPECT_TRUE(unexpected.empty()) << "Error records the step does not explain:\n" << unexpected;
    }

    // Runs one step, then checks the day's invariants; a failure names the
    // step.
    void step(const std::string& name, const std::function<void()>& body,
              const StepCheck& check = {})
    {
        SCOPED_TRACE("step \"" + name + "\"");
        if (!p_->running()) {
            ADD_FAILURE() << "the program is not running";
            return;
        }
        const size_t log_from = log().size();
        const auto began = Clock::now();
        const struct Took {
            const std::string& name;
            Clock::time_point began;
            ~Took()
            {
                std::printf("step \"%s\": %.0f s with its checks\n", name.c_str(),
                            std::chrono::duration<double>(Clock::now() - began).count());
                // Seen at once, also when the run is stopped for its time.
                std::fflush(stdout);
            }
        } took{name, began};
        body();
        if (!p_->running()) {
            ADD_FAILURE() << "the program ended: " << p_->stderr_text();
            return;
        }
        {
            SCOPED_TRACE("invariant: need-ack texts acknowledged");
            expect_acknowledged();
        }
        {
            SCOPED_TRACE("invariant: every AP where it should be, with its clients");
            expect_aps_in_place();
        }
        {
            SCOPED_TRACE("invariant: the daily optimisation");
            if (daily_expected_ > 0 || Clock::now() < daily_due_)
                expect_daily(daily_expected_, daily_utc_, started_);
        }
        {
            SCOPED_TRACE("invariant: the roamed client's blocks");
            expect_roamed_client_held();
        }
        {
            SCOPED_TRACE("invariant: the domain list's time on both APIs");
            const auto [tcp, web] = list_times();
            EXPECT_LE(tcp, kListRatio * base_tcp_)
                << "{\"rrm\":{}} over TCP took " << tcp * 1e3 << " ms, against "
                << base_tcp_ * 1e3 << " ms at the start";
            EXPECT_LE(web, kListRatio * base_web_)
                << "{\"rrm\":{}} over HTTP took " << web * 1e3 << " ms, against "
                << base_web_ * 1e3 << " ms at the start";
        }
        {
            SCOPED_TRACE("invariant: the backup files");
            expect_backups();
        }
        if (check.force_tide) {
            SCOPED_TRACE("invariant: a forced optimisation's answer");
            expect_forced(kTide);
        }
        {
            SCOPED_TRACE("invariant: no Error but those the step implies");
            expect_no_errors(log_from, check.allowed_errors);
        }
    }

    // The program stopped (SIGTERM) and started again on its files: its
    // backup folder keeps on its disk what it holds over the stop (the
    // small file system lives as long as the program), the domains come
    // back from their files and hold their planning, and the APs join
    // again.
    void stop_and_start()
    {
        for (const std::string& domain : {kDawn, kTide, kCrowd}) {
            const std::string name = "/" + domain + ".json";
            const std::string text = LogFolder::read(p_->in_namespace(p_->backup_path() + name));
            if (!text.empty())
                testsupport::put_file(p_->backup_path() + name, text);
        }
        p_->signal(SIGTERM);
        const WendaraProcess::Exit exit = p_->wait(120s);
        EXPECT_TRUE(exit.exited && exit.code == 0)
            << "the program did not end cleanly on SIGTERM: " << exit.code << p_->stderr_text();
        const auto started = Clock::now();
        start_program();
        started_ = started;
        clock_stepped_ = false;
        ASSERT_TRUE(p_->wait_for_port(p_->cli_port)) << p_->stderr_text();
        ASSERT_TRUE(p_->wait_for_port(p_->api_port)) << p_->stderr_text();
        ASSERT_TRUE(p_->wait_for_port(p_->listen_port)) << log();
        locked_until_ = started + std::chrono::seconds(kAwayTimeout - 10);
        unlocked_after_ = Clock::now() + std::chrono::seconds(kAwayTimeout + 15);
        expect_forced(kDawn);
        EXPECT_TRUE(rejoin_closed(60s));
    }

    // ---- The API load measured while the operator changes things ----

    // Asks {"rrm":{}} on both APIs without pause until stopped, keeping the
    // longest wait of each.
    void start_api_askers()
    {
        asking_ = true;
        longest_tcp_ = longest_web_ = 0;
        askers_.emplace_back([this] {
            while (asking_) {
                const auto t0 = Clock::now();
                const std::string reply = ask("{\"rrm\":{}}");
                const double took = std::chrono::duration<double>(Clock::now() - t0).count();
                {
                    std::lock_guard<std::mutex> g(asked_m_);
                    longest_tcp_ = std::max(longest_tcp_, took);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        askers_.emplace_back([this] {
            while (asking_) {
                const auto t0 = Clock::now();
                const std::string reply = ask_web("{\"rrm\":{}}");
                const double took = std::chrono::duration<double>(Clock::now() - t0).count();
                {
                    std::lock_guard<std::mutex> g(asked_m_);
                    longest_web_ = std::max(longest_web_, took);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    std::pair<double, double> stop_api_askers()
    {
        asking_ = false;
        for (auto& t : askers_)
            t.join();
        askers_.clear();
        std::lock_guard<std::mutex> g(asked_m_);
        return {longest_tcp_, longest_web_};
    }

    // The longest wait of {"rrm":{}} on each API while the other API is
    // busy with the crowd's status (a query of the big domain that changes
    // nothing), `rounds` times over each.
    std::pair<double, double> busy_baseline(int rounds)
    {
        start_api_askers();
        for (int i = 0; i < rounds; ++i) {
            ask("{\"rrm\":{\"domain\":\"crowd\"}}");
            ask_web("{\"rrm\":{\"domain\":\"crowd\"}}");
            ask(R"({"cfg":{"operation":"get","level":"domain"}})");
        }
        return stop_api_askers();
    }

    static constexpr double kListRatio = 50;
    // The longest wait for {"rrm":{}} on the API that carries a change,
    // against the other API's at the same time.
    static constexpr double kHoldRatio = 8;
    static constexpr double kNoiseFloorS = 0.020;
    // The most the operator's status may take behind other addresses'
    // costly requests, against its time alone, and below what a status's
    // time says little on a loaded machine. Looser than the program test
    // of the builders' turns (6, run alone on the machine): the site's day
    // runs beside other tests, and behind 100 readers over HTTP took 6.4x
    // so; an operator kept behind the readers' turns took 60-90x.
    static constexpr double kStatusBehindRatio = 10.0;
    static constexpr double kStatusNoiseFloorS = 0.050;
    std::unique_ptr<WendaraProcess> p_ = std::make_unique<WendaraProcess>();
    std::unique_ptr<LogTail> tail_ = std::make_unique<LogTail>(p_->log() / "wendara.log");
    std::string shift_file_;
    long long shift_ = 0;
    std::vector<SiteAp> aps_;
    std::vector<std::unique_ptr<ApSimulator>> fillers_;
    std::string clish_;
    std::string klish_skipped_;
    double base_tcp_ = 1, base_web_ = 1;
    double busy_tcp_ = 1, busy_web_ = 1;
    // When the program (last) started; whether its wall clock was stepped.
    Clock::time_point started_{};
    bool clock_stepped_ = false;
    int daily_expected_ = 0;
    Clock::time_point daily_due_{};
    long long daily_utc_ = kDailyAt;
    std::string roamed_;
    size_t roam_to_ = 0;
    std::map<std::pair<size_t, int>, size_t> roam_unblocks_;
    std::atomic<bool> asking_{false};
    std::vector<std::thread> askers_;
    std::mutex asked_m_;
    double longest_tcp_ = 0, longest_web_ = 0;
};

TEST_F(SiteDay, ASiteDayPlayedWhole)
{
    p_->write_logger_config();
    p_->write_config();
    p_->work().write("wendara.conf", config());
    p_->work().write("keep.mode", "MASTER\n");
    ::mkdir(p_->backup_path().c_str(), 0755);
    // The backup folder is a small file system of its own, which the test
    // fills later.
    p_->use_small_file_system(p_->backup_path(), 4 << 20);
    shift_file_ = p_->work().write("clock.shift", "0\n");
    // Until the morning, an hour before the daily time.
    const long long real = std::time(nullptr);
    set_program_clock(real - real % 86400 + kDailyAt - 3600);
    start_program();
    started_ = Clock::now();
    ASSERT_TRUE(p_->wait_for_port(p_->cli_port)) << p_->stderr_text();
    ASSERT_TRUE(p_->wait_for_port(p_->api_port)) << p_->stderr_text();
    ASSERT_TRUE(p_->wait_for_port(p_->listen_port)) << log();
    make_site();
    daily_due_ = Clock::now() + 3600s;

    step("morning: every AP subscribes with its pending texts in the same write", [&] {
        // The NAT site's fillers first, then the program's clock is set a
        // little before the daily time, and the domains' APs come.
        std::atomic<int> lost{0};
        const auto fillers_from = Clock::now();
        in_parallel(kFillers, [&](int i) {
            if (!join(*fillers_[i], kNatAddress, {}))
                ++lost;
        });
        EXPECT_EQ(0, lost.load()) << "filler APs of the NAT address that could not subscribe";
        // The baselines, before the clock is set: the domain list's time,
        // and its longest wait while the big domain is queried.
        std::vector<double> tcp, web;
        for (int i = 0; i < 5; ++i) {
            const auto [t, w] = list_times(5);
            tcp.push_back(t);
            web.push_back(w);
        }
        base_tcp_ = median(tcp);
        base_web_ = median(web);
        const auto busy = busy_baseline(20);
        busy_tcp_ = busy.first;
        busy_web_ = busy.second;
        // The site's few dozen APs take less than the thousand fillers did
        // on the same machine: their time sets how long before the daily
        // time the site's subscriptions start, so a slow machine still has
        // them all in before it.
        const long long before = std::min<long long>(
            3000, std::max<long long>(kStartBeforeDaily,
                                      std::chrono::duration_cast<std::chrono::seconds>(
                                          Clock::now() - fillers_from)
                                          .count()));
        const long long real = std::time(nullptr);
        set_program_clock(real - real % 86400 + kDailyAt - before);
        daily_due_ = Clock::now() + std::chrono::seconds(before);
        std::mutex m;
        std::string failed;
        in_parallel(static_cast<int>(aps_.size()), [&](int i) {
            SiteAp& ap = aps_[i];
            const ApSpec spec = ap.sim->spec();
            std::vector<std::string> texts;
            for (const Client& c : ap.clients) {
                texts.push_back(assoc(spec, c));
                ap.awaiting_ack.push_back(c.mac);
            }
            texts.push_back(spec.config_changed());
            if (!join(*ap.sim, ap.source, texts)) {
                std::lock_guard<std::mutex> g(m);
                failed += " " + ap.mac;
            }
        });
        EXPECT_TRUE(failed.empty()) << "site APs that could not subscribe:" << failed;
        EXPECT_LT(Clock::now(), daily_due_)
            << "the morning outlasted the time planned for the daily optimisation";
    });

    step("a planning cycle with scan answers, and the daily run at its time", [&] {
        // tide planned a cycle on its APs' arrival; it runs on their
        // answers.
        EXPECT_TRUE(wait_log("Optimization on domain tide finished\n", 180s))
            << "tide's planning cycle did not finish";
        EXPECT_EQ(0, daily_runs(log())) << "dawn ran before its time";
        const auto to_daily = std::max(Clock::duration::zero(), daily_due_ - Clock::now());
        EXPECT_TRUE(wait_log("Send rrm-request-mode messages on domain dawn\n",
                             240s + std::chrono::duration_cast<std::chrono::milliseconds>(to_daily)))
            << "dawn's daily optimisation did not start";
        // The domains' timers count whole seconds: the run starts within
        // the second before its time at the earliest.
        EXPECT_GE(program_now() % 86400, kDailyAt - 1) << "dawn ran before its time";
        // A change of dawn's settings while its run is under way: the run is
        // owed, and the next worker makes it with the new settings (the day
        // used to go without its run, and nothing said so).
        const std::string finished = "Optimization on domain dawn finished\n";
        const bool done_before = log().find(finished) != std::string::npos;
        EXPECT_NE(std::string::npos,
                  ask(R"({"cfg":{"operation":"set","level":"pattern","pattern":"daily","config":{"hysteresis_2g":3}}})")
                      .find("\"invalid_parameters\":[]"));
        // Unless the run ended before the change reached the worker.
        if (!done_before && log().find(finished) == std::string::npos) {
            EXPECT_TRUE(wait_log("Domain dawn: the planning cycle a change of settings cut is made "
                                 "again with the new settings",
                                 30s))
                << "the change cut dawn's daily run, and no worker owes it";
        }
        EXPECT_TRUE(rejoin_closed(60s));
        EXPECT_TRUE(wait_log(finished, 240s)) << "dawn's daily optimisation did not run";
        daily_expected_ = 1;
    });

    step("roaming: a client leaves for another AP, the AP it left reports late and drops", [&] {
        // Client 0 of dawn's first AP (radio 0) goes to dawn's second AP
        // (radio 0).
        SiteAp& from = aps_[0];
        SiteAp& to = aps_[2];
        roam_to_ = 2;
        const Client c = from.clients[0];
        roamed_ = c.mac;
        from.clients.erase(from.clients.begin());
        to.clients.push_back(c);
        write_assoclists(to);
        write_assoclists(from);
        to.awaiting_ack.push_back(c.mac);
        ASSERT_TRUE(to.sim->send(assoc(to.sim->spec(), c)));
        // The radios that hold it at its new one: every radio of dawn's
        // other APs (its new AP's 5 GHz radio stays open to it, and the AP
        // it left still counts it as its own).
        std::vector<std::pair<size_t, int>> holding;
        for (size_t i = 0; i < aps_.size(); ++i)
            if (aps_[i].domain == kDawn && i != 0 && i != 2)
                for (int r = 0; r < 2; ++r)
                    holding.emplace_back(i, r);
        for (const auto& [i, r] : holding)
            EXPECT_TRUE(testsupport::wait_until(
                [&, i = i, r = r] { return told(*aps_[i].sim, r, c.mac, "block") >= 1; }, 30s))
                << c.mac << " was never blocked on " << aps_[i].mac << " radio " << r;
        for (const auto& [i, r] : holding)
            roam_unblocks_[{i, r}] = told(*aps_[i].sim, r, c.mac, "unblock");
        // The AP it left reports it late, then its session drops.
        ASSERT_TRUE(from.sim->send(disassoc(from.sim->spec(), c)));
        from.sim->take_all("rrm-info");
        ASSERT_TRUE(from.sim->config_changed());
        EXPECT_TRUE(from.sim->wait_for("rrm-info", 60000).has_value());
        from.sim->drop();
        from.active = false;
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return ask("{\"rrm\":{\"domain\":\"dawn\",\"ap\":\"" + from.mac + "\"}}")
                           .find("\"deleted-ap\"") != std::string::npos;
            },
            30s))
            << from.mac << " did not go to the deleted APs when its session dropped";
        // Whatever the drop released has gone out once a later block has:
        // a strong client of another AP, blocked on this one's neighbours.
        SiteAp& other = aps_[4];
        const Client later{"0A:5D:99:00:00:00", 1};
        other.clients.push_back(later);
        write_assoclists(other);
        other.awaiting_ack.push_back(later.mac);
        ASSERT_TRUE(other.sim->send(assoc(other.sim->spec(), later)));
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return told(*aps_[2].sim, 0, later.mac, "block") >= 1; }, 30s));
        // The AP that dropped comes back on a new connection, without the
        // client that left it.
        EXPECT_TRUE(rejoin(from)) << from.mac << " could not subscribe again";
        // Back, it moves to tide and again to dawn, each time in one write
        // with two new clients.
        move_to(from, kTide, "0A:5D:97:00:00:00");
        move_to(from, kDawn, "0A:5D:97:00:01:00");
    });

    // Makes a change over `via`, and at once a forced optimisation of each
    // of `forced`, while another client asks {"rrm":{}} on both APIs; then
    // the APs whose sessions the change ended join again. The API that
    // carries a change of a domain's settings must not wait for the
    // domain's state to be rebuilt: its longest wait for {"rrm":{}} is
    // held to a small multiple of the other API's at the same time (or of
    // its own longest while the big domain was queried, when more).
    double worst_hold = 0;
    std::string worst_hold_text;
    const auto measure_hold = [&](const std::string& via, const std::string& what, double tcp,
                                  double web) {
        std::printf("%s %s: {\"rrm\":{}} waited at most %.1f ms (TCP), %.1f ms (HTTP)\n",
                    via.c_str(), what.c_str(), tcp * 1e3, web * 1e3);
        const bool web_carried = via == "HTTP";
        const double held = web_carried ? web : tcp;
        // Below some milliseconds a wait says nothing of the change: a
        // loaded machine's scheduling alone made 26 ms against 2 ms. The
        // hold this guards against took hundreds of milliseconds (seconds
        // under ASan) against a few on the other API.
        const double other = std::max({web_carried ? tcp : web,
                                       web_carried ? busy_web_ : busy_tcp_, kNoiseFloorS});
        if (held / other > worst_hold) {
            worst_hold = held / other;
            char text[512];
            std::snprintf(text, sizeof text,
                          "the %s API waited %.1f ms during %s %s, the other %.1f ms "
                          "(%.1f ms at most while the big domain was queried)",
                          web_carried ? "HTTP" : "TCP", held * 1e3, via.c_str(), what.c_str(),
                          (web_carried ? tcp : web) * 1e3,
                          (web_carried ? busy_web_ : busy_tcp_) * 1e3);
            worst_hold_text = text;
        }
    };
    const auto change = [&](const std::string& via, const std::string& request,
                            const std::set<std::string>& restarted,
                            const std::vector<std::string>& forced) {
        SCOPED_TRACE(via + " " + request);
        start_api_askers();
        const std::string reply = via == "HTTP" ? ask_web(request) : ask(request);
        EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]"))
            << "the change was refused: " << reply;
        // A change of the server section carries the domains over and
        // plans them anew: a hold on their planning after a restore ends.
        if (request.find("\"level\":\"global\"") != std::string::npos)
            locked_until_ = std::min(locked_until_, Clock::now());
        for (const std::string& domain : forced)
            expect_forced(domain, via);
        std::this_thread::sleep_for(300ms);
        const auto [tcp, web] = stop_api_askers();
        measure_hold(via, request, tcp, web);
        EXPECT_TRUE(sessions_end_and_join(restarted));
    };
    const auto expect_apis_not_held = [&] {
        // Under ASan the crowd is a fifth of its size, and its rebuild a
        // small part of a change's time: its waits are those of a loaded
        // machine's scheduling (875 ms against 103 ms on the other API on
        // CI's machine). The changes' flows run; the bound is the normal
        // build's.
        if (testsupport::kAddressSanitizer)
            return;
        EXPECT_LE(worst_hold, kHoldRatio)
            << "a change held the API that carried it while the domain's state was rebuilt: "
            << worst_hold_text;
    };

    step("an operator's changes, each followed by a forced optimisation", [&] {
        // A pattern's setting: the crowd's common settings over each API
        // (the big domain, whose carry-over the APIs must not wait for),
        // then dawn's pattern over HTTP.
        change("TCP",
               R"({"cfg":{"operation":"set","level":"pattern","pattern":"common","config":{"hysteresis_2g":5}}})",
               {kCrowd}, {kCrowd});
        change("HTTP",
               R"({"cfg":{"operation":"set","level":"pattern","pattern":"common","config":{"hysteresis_2g":6}}})",
               {kCrowd}, {kCrowd});
        change("HTTP",
               R"({"cfg":{"operation":"set","level":"pattern","pattern":"daily","config":{"hysteresis_2g":5}}})",
               {kDawn}, {kDawn});
        // A domain's pattern and time zone: tide's over TCP, dawn's over
        // HTTP (an hour east: its time of day is an hour earlier in UTC,
        // gone by today).
        change("TCP",
               R"({"cfg":{"operation":"set","level":"domain","domain":"tide","config":{"pattern":"events2","time_zone":"+03:00"}}})",
               {kTide}, {kTide});
        change("HTTP",
               R"({"cfg":{"operation":"set","level":"domain","domain":"dawn","config":{"pattern":"daily2","time_zone":"+01:00"}}})",
               {kDawn}, {kDawn});
        daily_utc_ = kDailyAt - 3600;
        // Over HTTP from curl, bodies without a length: one in chunks, one
        // sent once the server says to go on. Each holds (read back), and
        // is answered as the same request with its length. They change the
        // patterns no domain uses now: no session ends.
        const auto without_length = [&](const std::vector<std::string>& how, bool continues,
                                         const std::string& pattern, int value) {
            const std::string request =
                "{\"cfg\":{\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"" + pattern +
                "\",\"config\":{\"hysteresis_2g\":" + std::to_string(value) + "}}}";
            SCOPED_TRACE("curl " + how.back() + " " + request);
            std::vector<std::string> args{"-sS", "-i", "--max-time", "60", "--expect100-timeout",
                                          "10"};
            args.insert(args.end(), how.begin(), how.end());
            args.insert(args.end(), {"--data-binary", request,
                                     "http://127.0.0.1:" + std::to_string(p_->api_port) + "/"});
            std::string out = testsupport::run_curl(args).out;
            const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
            const bool got_continue = out.compare(0, continued.size(), continued) == 0;
            EXPECT_EQ(continues, got_continue) << out.substr(0, 200);
            if (got_continue)
                out.erase(0, continued.size());
            const testsupport::HttpResponse got = testsupport::parse_http_text(out);
            EXPECT_NE(std::string::npos, got.body.find("\"invalid_parameters\":[]"))
                << "the change was refused: " << out;
            const std::string read = ask(
                "{\"cfg\":{\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"" + pattern +
                "\"}}");
            EXPECT_NE(std::string::npos, read.find("\"hysteresis_2g\":" + std::to_string(value)))
                << "the change does not hold: " << read;
            testsupport::HttpConnection c(p_->api_port);
            ASSERT_TRUE(c.send(post(request)));
            const testsupport::HttpResponse with_length = c.read_response(60s);
            EXPECT_EQ(with_length.status, got.status);
            EXPECT_EQ(with_length.body, got.body);
        };
        without_length({"-H", "Transfer-Encoding: chunked"}, false, "events", 7);
        without_length({"-H", "Expect: 100-continue"}, true, "daily", 7);
        // The server section, over both.
        change("TCP", R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":2}}})",
               {kDawn, kTide, kCrowd}, {kDawn, kTide});
        change("HTTP", R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":1}}})",
               {kDawn, kTide, kCrowd}, {kDawn, kTide});
        // Through the plug-in in a real klish: the common settings again.
        if (clish_.empty()) {
            std::printf("klish part skipped: %s\n", klish_skipped_.c_str());
        } else {
            const testsupport::KlishShell shell(clish_, klish_xml());
            start_api_askers();
            const testsupport::ClishRun run = shell.lines(
                {"rrm-api-cli-port " + std::to_string(p_->cli_port), "rrm-cfg-away-timeout common 1800"});
            EXPECT_EQ("'away_timeout' was successfully changed.\n", run.out) << run.err;
            expect_forced(kCrowd, "klish");
            std::this_thread::sleep_for(300ms);
            const auto [tcp, web] = stop_api_askers();
            measure_hold("klish", "rrm-cfg-away-timeout common 1800", tcp, web);
            EXPECT_TRUE(sessions_end_and_join({kCrowd}));
        }
        expect_apis_not_held();
    });

    // What lies between orders: the operator sets the common values one
    // request at a time, a fraction of a second apart, while the crowd's
    // APs, their sessions dropped by each set, come back after delays of
    // their own; then moves in one write, on a new connection and twice
    // over on an established session.
    step("a burst of common sets while the crowd comes back; moves in one write", [&] {
        {
            std::vector<testsupport::ReturningAps::Member> crowd;
            for (auto& f : fillers_)
                crowd.push_back({f.get(), kNatAddress});
            testsupport::ReturningAps back(p_->listen_port, crowd, 7);
            // 12 sets 0.3 to 0.6 s apart, on both APIs.
            for (int i = 0; i < 12; ++i) {
                const std::string request =
                    R"({"cfg":{"operation":"set","level":"pattern","pattern":"common","config":{"hysteresis_2g":)" +
                    std::to_string(1 + i % 2) + "}}}";
                const std::string reply = i % 3 == 2 ? ask_web(request) : ask(request);
                EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]"))
                    << "set " << i + 1 << " was refused: " << reply;
                std::this_thread::sleep_for(300ms + 100ms * (i % 4));
            }
            EXPECT_TRUE(back.wait_settled(30s) && !back.violated())
                << "the crowd's APs after the burst:\n" << back.report();
        }
        EXPECT_TRUE(crowd_counted_whole());
        // Subscribe here, leave, join the other domain with two need-ack
        // associations, all in a new connection's first write.
        SiteAp& mover = aps_[5];
        moves_in_one_write(mover, {mover.domain == kDawn ? kTide : kDawn}, true,
                           "0A:5D:98:00:00:00");
        // There and back in one write on the established session, an ack
        // asked in each.
        const std::string home = mover.domain;
        moves_in_one_write(mover, {home == kDawn ? kTide : kDawn, home}, false,
                           "0A:5D:98:00:01:00");
    });

    // A restore from the backup files sums up what it left out in one
    // record; the domains' own files leave nothing out.
    const std::string restored = "restore_domain: Restore of domains from backup: ";
    step("a switch to backup and back to master", [&] {
        const size_t log_from = log().size();
        EXPECT_TRUE(success(ask(R"({"vrrp":{"role":"backup"}})")));
        EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::port_open(p_->listen_port); }, 60s))
            << "the AP port stayed open on the backup";
        for (SiteAp& ap : aps_) {
            if (ap.active) {
                EXPECT_TRUE(ap.sim->wait_closed(60000)) << ap.mac << " kept its session on the backup";
            }
        }
        const auto asked = Clock::now();
        EXPECT_TRUE(success(ask(R"({"vrrp":{"role":"master"}})")));
        locked_until_ = asked + std::chrono::seconds(kAwayTimeout - 10);
        unlocked_after_ = Clock::now() + std::chrono::seconds(kAwayTimeout + 15);
        EXPECT_TRUE(p_->wait_for_port(p_->listen_port, 60s));
        expect_forced(kDawn);
        EXPECT_TRUE(rejoin_closed(60s));
        // The domains' own files, of APs of one and two radios, read back
        // whole: nothing an operator would take for a damaged backup.
        EXPECT_EQ(std::string::npos, log().find("Restore of domains from backup:", log_from))
            << "the restore of the domains' own backups found fault with them";
    }, StepCheck{{restored}, true});

    step("a blip: the NAT address's APs lose their connections and come back on new ones", [&] {
        std::vector<size_t> nat;
        for (size_t i = 0; i < aps_.size(); ++i)
            if (aps_[i].source == kNatAddress && aps_[i].active)
                nat.push_back(i);
        // Each is heard once more, then vanishes: its connection stays open
        // on its side, unread, and its pings go unanswered.
        std::vector<Clock::time_point> heard(aps_.size());
        for (size_t i : nat) {
            aps_[i].sim->take_all("rrm-info");
            ASSERT_TRUE(aps_[i].sim->config_changed());
        }
        for (size_t i : nat) {
            EXPECT_TRUE(aps_[i].sim->wait_for("rrm-info", 60000).has_value());
            heard[i] = Clock::now();
            aps_[i].sim->vanish();
        }
        // They come back while their old connections are still open; every
        // other one reports a changed configuration as it does: a VAP more
        // on radio 1, under a new SSID with its own 802.11r key.
        std::mutex m;
        std::string late;
        in_parallel(static_cast<int>(nat.size()), [&](int k) {
            SiteAp& ap = aps_[nat[k]];
            std::vector<std::string> texts;
            Client added;
            if (k % 2 == 0) {
                ap.sim->update_spec([](ApSpec& spec) {
                    testsupport::SimVap vap = spec.radios[1].vaps[0];
                    vap.id = 1;
                    vap.ssid = "guest";
                    vap.rrb_key = kGuestKey;
                    spec.radios[1].vaps.push_back(vap);
                });
                texts.push_back("");
                // And a new client, asking for its ack in the same write.
                char mac[18];
                std::snprintf(mac, sizeof mac, "0A:5D:96:00:%02X:01", k);
                added = {mac, 1};
                ap.clients.push_back(added);
                ap.awaiting_ack.push_back(added.mac);
            }
            // The server drops a session silent for 90 s on its own: back
            // before then, or the dead sessions kept the AP out.
            const auto deadline = heard[nat[k]] + 85s;
            write_assoclists(ap);
            if (!texts.empty()) {
                texts[0] = ap.sim->spec().config_changed();
                texts.push_back(assoc(ap.sim->spec(), added));
            }
            const bool back = join(*ap.sim, ap.source, texts,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - Clock::now()));
            if (!back || Clock::now() > deadline) {
                {
                    std::lock_guard<std::mutex> g(m);
                    late += " " + ap.mac;
                }
                // It keeps trying, as an AP does, so that the day goes on
                // with the whole site.
                if (!back)
                    join(*ap.sim, ap.source, texts, 120s);
            }
        });
        EXPECT_TRUE(late.empty())
            << "APs of " << kNatAddress
            << " kept out after the blip by their own dead sessions (not back before the "
               "server's 90 s drop of silent sessions):"
            << late << "\n"
            << "(the port turned away their new connections "
            << occurrences(log(), "the most one address may") << " time(s) in the records, "
            << kNatAddress << " holding " << kApsPerAddress + kFillers << " of its " << kAddressShare << ")";
        // Their new VAP's key reaches them in their 802.11r settings on the
        // new session.
        for (size_t k = 0; k < nat.size(); k += 2) {
            ApSimulator& sim = *aps_[nat[k]].sim;
            const std::string key = std::string("\"fbt-rrb-key\":\"") + kGuestKey + "\"";
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    for (const std::string& text : sim.received("fbt-info"))
                        if (text.find(key) != std::string::npos)
                            return true;
                    return false;
                },
                60s))
                << aps_[nat[k]].mac << " was not told its new VAP's 802.11r settings";
        }
        for (size_t k = 0; k < nat.size(); k += 2) {
            const std::string reply = ask("{\"rrm\":{\"domain\":\"" + aps_[nat[k]].domain +
                                          "\",\"ap\":\"" + aps_[nat[k]].mac + "\"}}");
            EXPECT_NE(std::string::npos, reply.find("\"ssid\":\"guest\""))
                << aps_[nat[k]].mac << "'s new configuration is not in its state: " << reply;
        }
    });

    // The NAT site's public address changes: its domain, the site's largest,
    // comes back at once from the new one, each AP on a new connection while
    // the server still holds its old one (gone silent), with its pushed
    // configuration (its clients now steered) and a client's association
    // that asks for an ack in the same write. Every AP is taken over, once.
    step("the NAT site's address changes: its domain taken over at once from the new one", [&] {
        for (auto& f : fillers_)
            f->stop_reading();
        for (auto& f : fillers_) {
            f->vanish();
            f->update_spec([](ApSpec& spec) { spec.radios[0].locked_balancer = 0; });
        }
        const std::string wrong = crowd_taken_over_from("127.0.0.5");
        EXPECT_TRUE(wrong.empty()) << wrong;
        EXPECT_TRUE(crowd_counted_whole());
        // The server let the old connections go with their takeovers.
        for (auto& f : fillers_)
            f->close_vanished();
    });

    step("the wall clock stepped forward and back across the daily and clean-up times", [&] {
        const long long day = program_day_start();
        clock_stepped_ = true;
        const auto checks = [&] { return occurrences(log(), "RRM::check_old_reports entered"); };
        // Forward past the clean-up time: the clean-up runs once.
        set_program_clock(day + kCleanupAt + 60);
        EXPECT_TRUE(wait_log("Report alarm fired", 150s)) << "the report clean-up did not run";
        // Back before the daily and the clean-up times, and dawn planned
        // again meanwhile (an AP leaves it for tide and comes back): the
        // daily time passes again, and so does a look at the clean-up;
        // neither runs again that day. dawn was restored from its file
        // since its run: it knows that day had its run from the file alone.
        const size_t seen = checks();
        set_program_clock(day + daily_utc_ - 120);
        const auto back = Clock::now();
        move_to(aps_[0], kTide, "0A:5D:97:00:02:00");
        move_to(aps_[0], kDawn, "0A:5D:97:00:03:00");
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return checks() > seen && Clock::now() - back > 25s &&
                       program_now() % 86400 > daily_utc_ + 5;
            },
            300s));
        EXPECT_EQ(1u, occurrences(log(), "Report alarm fired"))
            << "the report clean-up ran again on the same day";
    });

    // The operator's large status among other addresses' costly requests:
    // the crowd's status (its 1,012 fillers: the site's largest) read whole
    // by the operator at 127.0.0.1, alone and then while other addresses
    // ask for it: 40 of their own that reset their connections after its
    // first 64 KiB, 6 clients each of whose requests comes from an address
    // never seen before and that reset so too, and 100 of their own that
    // read it whole again and again; over each API.
    step("the operator's status behind other addresses' costly requests", [&] {
        using testsupport::ResettingAskers;
        using testsupport::StatusApi;
        const std::string ask_crowd = R"({"rrm":{"domain":"crowd"}})";
        const auto port = [&](StatusApi api) {
            return api == StatusApi::Http ? p_->api_port : p_->cli_port;
        };
        // Whole: it parses, and lists every AP of the crowd.
        const auto whole = [&](const std::string& text, std::string& why) {
            const rrm::JsonReader json(text.c_str());
            const rrm::JsonReader details = json.child("details");
            if (!details.is_object()) {
                why = "it does not parse: " + text.substr(0, 200);
                return false;
            }
            std::set<std::string> held;
            for (const char* list : {"aps", "unanswered-aps", "deleted-aps"}) {
                const rrm::JsonReader l = details.child(list);
                for (int i = 0; i < l.size(); ++i)
                    held.insert(l.child(i).get_string("mac"));
            }
            for (const auto& filler : fillers_)
                if (!held.count(filler->spec().mac)) {
                    why = "it lacks " + filler->spec().mac + " (of " +
                          std::to_string(held.size()) + " APs listed)";
                    return false;
                }
            return true;
        };
        size_t status_bytes = 0;
        std::string not_whole;
        // The middle of three reads, each once the operator's address has
        // its budget of bytes built full again and has paused for longer
        // than the quiet time after which an address answered before leads,
        // as the program test of the builders' turns reads it.
        const auto operator_s = [&](StatusApi api) {
            std::vector<double> took;
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(testsupport::kOperatorPause);
                const auto t0 = Clock::now();
                const std::string got = testsupport::status_of(
                    api, testsupport::ask_status(port(api), nullptr,
                                                 testsupport::status_request(api, ask_crowd)));
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                std::string why;
                if (whole(got, why)) {
                    took.push_back(s);
                    status_bytes = got.size();
                } else {
                    took.push_back(-1);
                    not_whole = why;
                }
            }
            return testsupport::middle_of(took);
        };
        struct Others {
            const char* name;
            int clients;
            bool fresh;
            size_t reset_after;
            // Asks of them all by which they are under way.
            int under_way;
        };
        for (StatusApi api : {StatusApi::Http, StatusApi::Tcp}) {
            SCOPED_TRACE(testsupport::api_name(api));
            // Alone before and after each of the others (alone, others,
            // alone, others...): each of them is weighed against the slower
            // of its neighbours, so a change of the machine's other load
            // while they ask shows in one.
            double before = operator_s(api);
            if (before > 1e8) {
                ADD_FAILURE() << "the operator's status of crowd, read alone, is not whole: "
                              << not_whole;
                continue;
            }
            // Under ASan the crowd is smaller than a status reset part-way
            // needs, and its times are those of a flood of small replies:
            // the flows run, the bounds are the normal build's (and the
            // turns test's, which runs under ASan too).
            const bool bounded = !testsupport::kAddressSanitizer;
            if (bounded) {
                EXPECT_GT(status_bytes, 4 * ResettingAskers::kResetAfter)
                    << "the crowd's status is too small to be reset part-way";
            }
            for (const Others& c :
                 {Others{"40 addresses that reset", 40, false, ResettingAskers::kResetAfter, 120},
                  Others{"6 clients from new addresses that reset", 6, true,
                         ResettingAskers::kResetAfter, 18},
                  Others{"100 addresses that read it whole", 100, false, SIZE_MAX, 100}}) {
                SCOPED_TRACE(c.name);
                double behind = 0, alone = 0, ratio = 0;
                uint64_t asked = 0;
                // A second trio when the first is past the bound: a machine
                // whose other load swings many times over its cores can
                // slow the reads behind alone; an operator kept behind the
                // others' turns is slow in both.
                for (int trio = 0;
                     trio < 2 && (trio == 0 || (bounded && ratio > kStatusBehindRatio)); ++trio) {
                    {
                        ResettingAskers others(port(api), api, ask_crowd, c.clients, c.fresh,
                                               c.reset_after);
                        EXPECT_TRUE(p_->wait_while_working([&] {
                            return others.asked() >= static_cast<uint64_t>(c.under_way);
                        })) << "the others did not get going: "
                            << others.asked() << " asked";
                        behind = operator_s(api);
                        asked = others.asked();
                    }
                    const double after = operator_s(api);
                    alone = std::max(before, after);
                    before = after;
                    ratio = behind / std::max(alone, kStatusNoiseFloorS);
                }
                std::printf("the operator's status of crowd (%zu bytes) over %s, %s: %.1f ms "
                            "alone (the slower of before and after), %.1f ms behind (%.1fx), "
                            "%llu asked\n",
                            status_bytes, testsupport::api_name(api), c.name, alone * 1e3,
                            behind * 1e3, ratio, static_cast<unsigned long long>(asked));
                if (bounded) {
                    EXPECT_LE(ratio, kStatusBehindRatio)
                        << "the operator's status of crowd took " << behind * 1e3
                        << " ms behind " << c.name << ", against " << alone * 1e3 << " ms alone"
                        << (behind > 1e8 || alone > 1e8 ? " (not whole: " + not_whole + ")"
                                                        : std::string());
                } else {
                    EXPECT_LT(std::max(behind, alone), 1e8)
                        << "the operator's status of crowd, behind " << c.name
                        << ", is not whole: " << not_whole;
                }
            }
        }

    });

    // The web API on HTTPS, set by the operator over TCP (it takes effect
    // at the program's next start),
    // while 16 addresses answered over HTTPS once hold half-done handshakes;
    // and back to plain HTTP the same way.
    step("HTTPS behind held handshakes", [&] {
        // HTTPS, with the certificate where the program reads it.
        std::string why;
        const std::string cert = testsupport::make_test_certificate(*p_, why);
        ASSERT_FALSE(cert.empty()) << why;
        const std::string rrm_list = R"({"rrm":{}})";
        change("TCP", R"({"cfg":{"operation":"set","level":"global","config":{"use_https":1}}})",
               {kDawn, kTide, kCrowd}, {kDawn, kTide});
        EXPECT_NE(std::string::npos, ask_web(rrm_list).find("\"domains\""))
            << "the web API left plain HTTP before the program's next start";
        stop_and_start();
        const std::string url = "https://127.0.0.1:" + std::to_string(p_->api_port) + "/";
        const auto https_from = [&](const std::string& source) {
            return testsupport::parse_http_text(
                testsupport::run_curl({"-sS", "-i", "--max-time", "30", "--interface", source,
                                       "--cacert", cert, "-d", rrm_list, url})
                    .out);
        };
        const auto served = [](const testsupport::HttpResponse& got) {
            return got.status == 200 && got.body.find("\"domains\"") != std::string::npos;
        };
        const testsupport::HttpResponse first = https_from("127.0.0.1");
        EXPECT_TRUE(served(first)) << "the operator is not answered over HTTPS after the start: "
                                   << first.status << " " << first.body.substr(0, 200);
        // 16 addresses, each answered over HTTPS once, then each holding 8
        // connections that sent a ClientHello and nothing more (together
        // every handshake, those kept for addresses answered before
        // included), through several of the server's time-outs.
        std::vector<std::string> flood;
        for (int address = 100; address < 116; ++address)
            flood.push_back("127.0.0." + std::to_string(address));
        for (const std::string& source : flood)
            EXPECT_TRUE(served(https_from(source))) << source << " is not answered over HTTPS";
        const int tries = 20;
        int answered = 0;
        {
            testsupport::HeldHandshakes held(p_->api_port, flood, 8);
            EXPECT_TRUE(testsupport::wait_until([&] { return held.reopened() >= 128; }, 120s))
                << "the held handshakes were not timed out and opened again: "
                << held.reopened();
            for (int i = 0; i < tries; ++i) {
                answered += served(https_from("127.0.0.1"));
                std::this_thread::sleep_for(250ms);
            }
        }
        EXPECT_EQ(tries, answered)
            << "the operator, answered over HTTPS before, was served " << answered << " of "
            << tries << " times while 16 addresses answered once held half-done handshakes";
        // Back to plain HTTP, for the checks over HTTP after this step.
        change("TCP", R"({"cfg":{"operation":"set","level":"global","config":{"use_https":0}}})",
               {kDawn, kTide, kCrowd}, {kDawn, kTide});
        stop_and_start();
        EXPECT_NE(std::string::npos, ask_web(rrm_list).find("\"domains\""))
            << "the web API is not back on plain HTTP after the start";
    }, StepCheck{{restored}, true});

    step("the backup folder full during a change, then freed; a stop and a start", [&] {
        const std::string filler = p_->in_namespace(p_->backup_path() + "/filler");
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string block(64 * 1024, 'x');
            while (out.write(block.data(), block.size()))
                ;
        }
        change("TCP",
               R"({"cfg":{"operation":"set","level":"pattern","pattern":"events2","config":{"hysteresis_2g":6}}})",
               {kTide}, {kTide});
        // Freed: the domains' files are written again.
        std::remove(filler.c_str());
        expect_backups();
        // The start comes with the wall clock 200 days ahead (a host whose
        // clock is wrong until NTP sets it), a little before the report
        // clean-up's time: the clean-up keeps the runs from before the
        // start, which the wrong clock makes look long past the limit.
        const std::string index = p_->reports_path() + "/report_idx_dawn.txt";
        const std::string earlier = LogFolder::read(index);
        EXPECT_FALSE(earlier.empty()) << "dawn's runs are not in its report index";
        const size_t alarms = occurrences(log(), "Report alarm fired");
        set_program_clock(program_day_start() + 200 * 86400 + kCleanupAt - 90);
        stop_and_start();
        clock_stepped_ = true;
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return occurrences(log(), "Report alarm fired") > alarms; }, 300s))
            << "the report clean-up did not run after the start";
        EXPECT_TRUE(wait_log("Report clean-up of domain \"dawn\" skipped: the wall clock looks wrong",
                             60s));
        EXPECT_EQ(0u, LogFolder::read(index).find(earlier))
            << "dawn's earlier runs went from its report index";
    }, StepCheck{{"backup", "No space left"}, false});
}

}  // namespace
