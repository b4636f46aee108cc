// Random interleavings against the real binary: some hundreds of APs over
// several loopback addresses play random sequences (texts behind their
// subscriptions in the same write, need-ack associations, moves to another
// domain in one write, several moves in one write, connections that vanish
// or end, takeovers, re-subscriptions with changed content) while an
// operator changes settings of every kind over the TCP API, the web API and
// klish, now and then in bursts a fraction of a second apart, and switches
// VRRP to backup and back. An AP whose session the server closes comes back
// after its own delay, as a real AP does.
//
// After each round the play pauses; once the server is done (no answer,
// ack, close or CPU second for a while) the invariants are checked from
// outside against the test's own model of where each AP should be: every
// subscription answered, every AP answered "success" active in its domain on
// its open session, every need-ack association acknowledged on an open
// session, each domain's counts equal to the APs it holds, no session left
// open without an AP, the APIs answering, no unexplained Error.
//
// A seed names the script: the same seed plays the same choices (each AP
// and the operator draw from their own generators), timing aside. The
// fixed seeds run as tests of their own; WENDARA_INTERLEAVE_SEEDS ("1-200",
// "3,17,40-45") plays others (scripts/interleavings).
#include "ApSimulator.h"
#include "ClientTexts.h"
#include "HttpClient.h"
#include "KlishHost.h"
#include "LogTail.h"
#include "LoopbackClient.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::WendaraProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- The site ----

// Two domains on the common settings (most APs: a burst of common sets
// drops all of their sessions again and again), two on patterns of their
// own; "south-p" has 802.11v on as well, so a domain on it gives its APs
// the whole domain as their 802.11k and 802.11v lists (the operator moves
// domains between the patterns). "spare" is added and removed by the
// operator; no AP joins it.
const std::vector<std::string> kDomains = {"hall", "yard", "north", "south"};
const std::vector<std::string> kPatterns = {"common", "north-p", "south-p"};
const std::string kSpare = "spare";
const std::vector<std::string> kSources = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

struct Shape {
    int aps = 240;
    int rounds = 3;
    std::chrono::milliseconds play = 12s;
};

// A session that holds no AP is closed after this long.
constexpr auto kNoApSession = 60s;
// The play is settled when nothing moved for this long: no answer, ack or
// close came and the program used no further CPU second.
constexpr auto kSettleStall = 30s;

std::string request_cfg_set(const std::string& level_members, const std::string& config)
{
    return "{\"cfg\":{\"operation\":\"set\"," + level_members + ",\"config\":" + config + "}}";
}

bool set_accepted(const std::string& reply)
{
    return reply.find("\"invalid_parameters\":[]") != std::string::npos;
}

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// ---- What the play shares ----

struct Play {
    int listen_port = 0;
    std::atomic<bool> playing{false};
    // The checks look: an AP whose connection ended waits to come back,
    // so that the server's view and the model's hold still meanwhile (a
    // session closed at its minute during the looks would bring its AP
    // back between the two).
    std::atomic<bool> checking{false};
    std::atomic<bool> done{false};
    // Every answer, ack, close and connection the APs saw.
    std::atomic<long long> events{0};
    const Clock::time_point began = Clock::now();
    std::mutex m;
    std::vector<std::string> violations;

    void violation(const std::string& what)
    {
        std::lock_guard<std::mutex> g(m);
        if (violations.size() < 200)
            violations.push_back(what);
    }
};

double uniform(std::mt19937_64& rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
int pick(std::mt19937_64& rng, int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}
std::chrono::milliseconds ms(double seconds)
{
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// ---- An AP ----

// What the model holds of an AP, for the checks.
struct ApView {
    std::string mac;
    std::string domain;
    bool active = false;  // answered "success" in `domain`, on an open session
    bool left = false;    // unsubscribed, on an open session that holds no AP
    std::string pending;  // what keeps it from being settled ("" when settled)
    std::string history;  // what it did and met lately, a line each
};

// One AP and its own random script. Its thread plays; the checker reads
// view() while the play pauses.
class ApActor {
public:
    ApActor(Play& play, int index, const std::string& source, uint64_t seed)
        : play_(play), index_(index), source_(source), rng_(seed), delays_(seed ^ 0x5DE1A75ull)
    {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:1E:%02X:%02X:00:00", (index >> 8) & 0xff, index & 0xff);
        mac_ = mac;
        // Most APs on the common settings' domains.
        const int d = pick(rng_, 10);
        domain_ = kDomains[d < 4 ? 0 : d < 7 ? 1 : d < 9 ? 2 : 3];
        ApSpec spec = ApSpec::typical(mac_, domain_, 2, 1);
        for (auto& radio : spec.radios) {
            radio.locked_balancer = 0;
            radio.locked_80211v = 0;
        }
        sim_ = std::make_unique<ApSimulator>(spec);
    }
    ~ApActor() { join(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    ApView view()
    {
        std::lock_guard<std::mutex> g(m_);
        ApView v;
        v.mac = mac_;
        v.domain = domain_;
        v.pending = pending_locked();
        v.left = conn_.open && !conn_.holds;
        v.active = conn_.open && conn_.holds && v.pending.empty();
        for (const std::string& h : history_)
            v.history += "\n    " + h;
        return v;
    }
    // The connection holds no AP, and for how long.
    bool left_since(Clock::time_point& since)
    {
        std::lock_guard<std::mutex> g(m_);
        since = conn_.left_at;
        return conn_.open && !conn_.holds;
    }
    const std::string& mac() const { return mac_; }

private:
    struct Conn {
        bool open = false;
        // subscribe-responses received before this connection's first.
        size_t responses_base = 0;
        int subscribes = 0;
        std::map<std::string, int> subscribes_to;  // domain -> subscribe-requests
        bool holds = false;  // the last text of subscription was a subscribe
        std::vector<std::string> acks;  // clients whose ack is awaited
        Clock::time_point left_at{};
    };

    // "" when the AP is where its texts put it and nothing is awaited.
    std::string pending_locked()
    {
        if (!conn_.open)
            return "no connection (coming back)";
        std::string why;
        const std::vector<std::string> responses = responses_locked();
        if (static_cast<int>(responses.size()) < conn_.subscribes)
            why += std::to_string(conn_.subscribes - static_cast<int>(responses.size())) + " of " +
                   std::to_string(conn_.subscribes) +
                   " subscribe-request(s) unanswered on its open session; ";
        int fails = 0;
        std::map<std::string, int> successes;
        for (const std::string& r : responses) {
            const rrm::JsonReader json(r.c_str());
            if (std::string(json.get_string("status")) == "success")
                ++successes[json.get_string("domain")];
            else
                ++fails;
        }
        if (fails)
            why += "refused (" + responses.back() + "), its session not closed yet; ";
        else if (conn_.holds && static_cast<int>(responses.size()) >= conn_.subscribes &&
                 successes[domain_] < conn_.subscribes_to[domain_])
            why += "its subscriptions to " + domain_ + " were not all answered success; ";
        conn_.acks.erase(std::remove_if(conn_.acks.begin(), conn_.acks.end(),
                                        [&](const std::string& c) { return acked_.count(c) > 0; }),
                         conn_.acks.end());
        std::string unacked;
        for (const std::string& c : conn_.acks)
            unacked += " " + c;
        if (!unacked.empty())
            why += "need-ack association(s) not acknowledged on its open session:" + unacked + "; ";
        return why;
    }

    std::vector<std::string> responses_locked() const
    {
        if (responses_.size() <= conn_.responses_base)
            return {};
        return std::vector<std::string>(
            responses_.begin() + static_cast<long>(conn_.responses_base), responses_.end());
    }

    // Takes in what came since the last look: the subscribe-responses (kept
    // and noted) and the acks. Every text is read once.
    void absorb()
    {
        std::lock_guard<std::mutex> g(m_);
        absorb_locked();
    }
    void absorb_locked()
    {
        const auto texts = sim_->received_since(absorbed_);
        absorbed_ += texts.size();
        for (const auto& [cmd, text] : texts) {
            const rrm::JsonReader json(text.c_str());
            if (cmd == "subscribe-response") {
                responses_.push_back(text);
                note_locked(std::string("answered ") + json.get_string("status") + " " +
                            json.get_string("domain"));
            } else if (cmd == "rrm-client-assoc-ack") {
                acked_.insert(json.get_string("sta-mac"));
            }
        }
    }

    // ---- the play ----

    void run()
    {
        auto next_action = Clock::now() + ms(uniform(delays_, 0, 3));
        size_t seen = 0;
        while (!play_.done) {
            const size_t now_seen = sim_->count();
            if (now_seen != seen) {
                seen = now_seen;
                ++play_.events;
                absorb();
            }
            bool closed = false;
            {
                std::lock_guard<std::mutex> g(m_);
                closed = conn_.open && sim_->wait_closed(0);
                if (closed)
                    server_closed_locked();
            }
            if (closed) {
                ++play_.events;
                come_back_later();
            }
            bool open;
            {
                std::lock_guard<std::mutex> g(m_);
                open = conn_.open;
                // The connections it left behind go once its new session
                // is answered: until then they stand, for the takeover.
                if (open && vanished_ &&
                    static_cast<int>(responses_locked().size()) >= conn_.subscribes) {
                    sim_->close_vanished();
                    vanished_ = false;
                }
            }
            if (!open) {
                if (!play_.checking && Clock::now() >= come_back_at_ && !come_back())
                    come_back_later();
            } else if (play_.playing && Clock::now() >= next_action) {
                act();
                next_action = Clock::now() + ms(uniform(delays_, 1, 4));
            }
            std::this_thread::sleep_for(50ms);
        }
        sim_->drop();
        sim_->close_vanished();
    }

    // The server closed the connection: what was awaited on it is moot,
    // unless it was closed as holding no AP while it held one or waited
    // for an answer.
    void server_closed_locked()
    {
        const std::string reason = sim_->close_reason();
        if (reason == "no access point subscribed") {
            const std::vector<std::string> responses = responses_locked();
            std::string seen;
            for (const std::string& h : history_)
                seen += "\n    " + h;
            if (static_cast<int>(responses.size()) < conn_.subscribes)
                play_.violation(mac_ + ": a subscribe-request to " + domain_ +
                                " was never answered; the session was closed as holding no AP" +
                                seen);
            else if (conn_.holds)
                play_.violation(mac_ + ": answered \"success\" in " + domain_ +
                                ", yet its session was closed as holding no AP" + seen);
        }
        note_locked("closed by the server: " + std::to_string(sim_->close_code()) + " \"" +
                    reason + "\"");
        conn_.open = false;
    }

    // A new connection, its subscription and texts behind it in one write;
    // false when the port would not take it.
    bool come_back()
    {
        if (!sim_->connect(play_.listen_port, source_))
            return false;
        ++play_.events;
        const bool changed = pick(rng_, 4) == 0;
        const bool with_assoc = pick(rng_, 2) == 0;
        if (changed)
            change_content();
        std::lock_guard<std::mutex> g(m_);
        absorb_locked();  // the old connection's texts are all in
        conn_ = Conn{};
        conn_.open = true;
        conn_.responses_base = responses_.size();
        std::vector<std::string> texts{subscribe_locked(domain_)};
        if (with_assoc)
            add_assoc_locked(texts, domain_);
        note_locked(std::string("comes back to ") + domain_ + (changed ? ", changed" : "") +
                    (with_assoc ? ", with an association" : ""));
        if (!sim_->send_together(texts))
            conn_.acks.clear();
        return true;
    }

    void act()
    {
        const int r = pick(rng_, 100);
        std::lock_guard<std::mutex> g(m_);
        if (!conn_.holds)
            return;  // holds no AP: waits for the server to close it
        const std::string other = other_domain();
        std::vector<std::string> texts;
        if (r < 25) {
            add_assoc_locked(texts, domain_);
            if (pick(rng_, 2) == 0)
                add_assoc_locked(texts, domain_);
            note_locked("association(s)");
        } else if (r < 33) {
            texts.push_back(spec_in(domain_).config_changed());
            note_locked("rrm-config-changed");
        } else if (r < 42) {
            // Subscribes again with changed content, a need-ack behind it.
            change_content();
            texts.push_back(subscribe_locked(domain_));
            add_assoc_locked(texts, domain_);
            note_locked("subscribes again, changed, with an association");
        } else if (r < 54) {
            // Moves in one write: leaves, joins the other, and reports a
            // client there.
            note_locked("moves to " + other + " in one write");
            move_locked(texts, other);
        } else if (r < 60) {
            // Two moves in one write: there and back.
            const std::string home = domain_;
            note_locked("moves to " + other + " and back in one write");
            move_locked(texts, other);
            move_locked(texts, home);
        } else if (r < 66) {
            // A new connection while the old one still stands, whose first
            // write subscribes here, leaves, and joins the other.
            note_locked("a new connection: subscribes to " + domain_ + ", leaves, joins " + other);
            vanish_locked();
            if (!sim_->connect(play_.listen_port, source_))
                return;  // the come-back loop tries again
            ++play_.events;
            absorb_locked();  // the old connection's texts are all in
            conn_ = Conn{};
            conn_.open = true;
            conn_.responses_base = responses_.size();
            texts.push_back(subscribe_locked(domain_));
            move_locked(texts, other);
            add_assoc_locked(texts, domain_);
        } else if (r < 76) {
            note_locked("vanishes");
            vanish_locked();  // comes back as the connection is found gone
            return;
        } else if (r < 82) {
            note_locked("drops its connection");
            sim_->drop();
            conn_.open = false;
            come_back_later();
            return;
        } else if (r < 85) {
            note_locked("closes its connection");
            sim_->close();
            conn_.open = false;
            come_back_later();
            return;
        } else if (r < 89) {
            // Leaves, and keeps its session open holding no AP.
            note_locked("leaves, keeping its session");
            texts.push_back(spec_in(domain_).unsubscribe_request());
            conn_.holds = false;
            conn_.left_at = Clock::now();
        } else if (r < 93) {
            // Leaves and ends its connection.
            note_locked("leaves and closes");
            texts.push_back(spec_in(domain_).unsubscribe_request());
            sim_->send_together(texts);
            sim_->close();
            conn_.open = false;
            come_back_later();
            return;
        } else {
            return;
        }
        if (!sim_->send_together(texts))
            conn_.acks.clear();
    }

    // What the AP did and met, the latest few, for the failure messages.
    void note_locked(const std::string& what)
    {
        char at[32];
        std::snprintf(at, sizeof at, "%.1f s: ",
                      std::chrono::duration<double>(Clock::now() - play_.began).count());
        history_.push_back(at + what);
        if (history_.size() > 16)
            history_.pop_front();
    }

    void vanish_locked()
    {
        sim_->vanish();
        vanished_ = true;
        conn_.open = false;
        come_back_later();
    }

    // An AP whose connection ended tries again after its own delay.
    void come_back_later() { come_back_at_ = Clock::now() + ms(uniform(delays_, 0.2, 1.1)); }

    ApSpec spec_in(const std::string& domain) const
    {
        ApSpec spec = sim_->spec();
        spec.domain = domain;
        return spec;
    }

    std::string subscribe_locked(const std::string& domain)
    {
        sim_->update_spec([&](ApSpec& spec) { spec.domain = domain; });
        domain_ = domain;
        ++conn_.subscribes;
        ++conn_.subscribes_to[domain];
        conn_.holds = true;
        return sim_->spec().subscribe_request();
    }

    void move_locked(std::vector<std::string>& texts, const std::string& to)
    {
        texts.push_back(spec_in(domain_).unsubscribe_request());
        texts.push_back(subscribe_locked(to));
        add_assoc_locked(texts, to);
    }

    // A new client on a random radio asking for its ack; the radio's
    // oldest client leaves first when it holds three, so that no probe
    // round holds the ack back (the clients the AP reported stay with it
    // over moves and sessions: a server may keep them).
    void add_assoc_locked(std::vector<std::string>& texts, const std::string& domain)
    {
        const int radio = pick(rng_, 2);
        char client[32];
        ++client_count_;
        std::snprintf(client, sizeof client, "0A:1E:%02X:%02X:%02X:%02X", (index_ >> 8) & 0xff,
                      index_ & 0xff, (client_count_ >> 8) & 0xff, client_count_ & 0xff);
        const ApSpec spec = spec_in(domain);
        std::deque<std::string>& held = clients_[radio];
        if (held.size() >= 3) {
            texts.push_back(testsupport::client_disassoc(spec, radio, held.front()));
            held.pop_front();
        }
        held.push_back(client);
        texts.push_back(testsupport::need_ack_assoc(spec, radio, client));
        conn_.acks.push_back(client);
    }

    // The AP's radios as it reports them change: another power, 802.11k
    // on or off on a VAP.
    void change_content()
    {
        const int power = 12 + pick(rng_, 6);
        const bool toggle = pick(rng_, 2) == 0;
        sim_->update_spec([&](ApSpec& spec) {
            spec.radios[0].power = power;
            if (toggle)
                spec.radios[1].vaps[0].k = !spec.radios[1].vaps[0].k;
        });
    }

    std::string other_domain()
    {
        std::string to;
        do
            to = kDomains[static_cast<size_t>(pick(rng_, static_cast<int>(kDomains.size())))];
        while (to == domain_);
        return to;
    }

    Play& play_;
    const int index_;
    const std::string source_;
    // Its choices, and apart from them its delays: how often it had to try
    // again shifts no choice.
    std::mt19937_64 rng_;
    std::mt19937_64 delays_;
    std::string mac_;
    std::unique_ptr<ApSimulator> sim_;
    std::thread thread_;
    std::mutex m_;
    std::string domain_;  // where its latest subscription puts it
    Conn conn_;
    std::map<int, std::deque<std::string>> clients_;
    int client_count_ = 0;
    Clock::time_point come_back_at_{};
    bool vanished_ = false;  // connections left open, unread
    std::deque<std::string> history_;
    // What it received, read once: every subscribe-response in order, the
    // clients whose association was acknowledged.
    size_t absorbed_ = 0;
    std::vector<std::string> responses_;
    std::set<std::string> acked_;
};

// ---- The operator ----

enum class Via { Tcp, Http, Klish };
const char* via_name(Via via)
{
    return via == Via::Tcp ? "TCP" : via == Via::Http ? "HTTP" : "klish";
}

class Operator {
public:
    Operator(WendaraProcess& p, Play& play, uint64_t seed, std::string clish)
        : p_(p), play_(play), rng_(seed), clish_(std::move(clish))
    {
        if (!clish_.empty())
            shell_ = std::make_unique<testsupport::KlishShell>(clish_, klish_xml());
        for (const std::string& pattern : kPatterns)
            hysteresis_[pattern] = 3;
        domain_pattern_ = {{"hall", "common"}, {"yard", "common"}, {"north", "north-p"},
                           {"south", "south-p"}};
    }

    std::string ask(const std::string& request) const
    {
        return testsupport::tcp_exchange(p_.cli_port, request, 120s);
    }
    std::string ask_web(const std::string& request) const
    {
        testsupport::HttpConnection c(p_.api_port);
        if (!c.send(post(request)))
            return "";
        return c.read_response(120s).body;
    }

    // Plays until the round's play ends (the change under way finishes).
    void play_round()
    {
        bool switched = false;
        bool restarted = false;
        while (play_.playing) {
            std::this_thread::sleep_for(ms(uniform(rng_, 0, 2)));
            if (!play_.playing)
                break;
            const int r = pick(rng_, 100);
            if (r < 15) {
                common_set(any_via());
            } else if (r < 45) {
                // A burst: common values set one request at a time, a
                // fraction of a second apart, while the APs come back.
                const int n = 10 + pick(rng_, 11);
                const Via via = pick(rng_, 3) == 0 && shell_ ? Via::Klish : Via::Tcp;
                for (int i = 0; i < n && play_.playing; ++i) {
                    common_set(via);
                    std::this_thread::sleep_for(ms(uniform(rng_, 0.3, 0.6)));
                }
            } else if (r < 55) {
                const std::string& pattern = kPatterns[1 + static_cast<size_t>(pick(rng_, 2))];
                pattern_set(pattern, pick(rng_, 2) ? Via::Tcp : Via::Http);
            } else if (r < 67) {
                const std::string& domain = kDomains[static_cast<size_t>(pick(rng_, 4))];
                std::string to;
                do
                    to = kPatterns[static_cast<size_t>(pick(rng_, 3))];
                while (to == domain_pattern_[domain]);
                const std::string reply = send(
                    pick(rng_, 2) ? Via::Tcp : Via::Http,
                    request_cfg_set("\"level\":\"domain\",\"domain\":\"" + domain + "\"",
                                    "{\"pattern\":\"" + to + "\"}"));
                if (expect_set(reply, "the pattern of " + domain + " to " + to))
                    domain_pattern_[domain] = to;
            } else if (r < 82) {
                spare(any_via());
            } else if (r < 90) {
                if (restarted)
                    continue;
                restarted = true;
                vrrp_timeout_ = vrrp_timeout_ == 1 ? 2 : 1;
                const std::string reply =
                    send(pick(rng_, 2) ? Via::Tcp : Via::Http,
                         request_cfg_set("\"level\":\"global\"",
                                         "{\"vrrp_timeout\":" + std::to_string(vrrp_timeout_) + "}"));
                expect_set(reply, "vrrp_timeout " + std::to_string(vrrp_timeout_));
            } else {
                if (switched)
                    continue;
                switched = true;
                vrrp_switch();
            }
        }
    }

    std::vector<std::string> failures;
    int changes = 0;
    int vrrp_switches = 0;

private:
    Via any_via()
    {
        const int v = pick(rng_, shell_ ? 3 : 2);
        return v == 0 ? Via::Tcp : v == 1 ? Via::Http : Via::Klish;
    }

    std::string send(Via via, const std::string& request)
    {
        ++changes;
        return via == Via::Http ? ask_web(request) : ask(request);
    }

    bool expect_set(const std::string& reply, const std::string& what)
    {
        if (set_accepted(reply))
            return true;
        failures.push_back("the change of " + what + " was not accepted: " + reply.substr(0, 300));
        return false;
    }

    void common_set(Via via)
    {
        int& value = hysteresis_["common"];
        value = value % 10 + 1;
        if (via == Via::Klish) {
            ++changes;
            const testsupport::ClishRun run =
                shell_->lines({"rrm-api-cli-port " + std::to_string(p_.cli_port),
                               "rrm-cfg-hysteresis-2g common " + std::to_string(value)});
            if (run.out != "'hysteresis_2g' was successfully changed.\n")
                failures.push_back("klish's common hysteresis_2g " + std::to_string(value) +
                                   ": " + run.out + run.err);
            return;
        }
        expect_set(send(via, request_cfg_set("\"level\":\"pattern\",\"pattern\":\"common\"",
                                             "{\"hysteresis_2g\":" + std::to_string(value) + "}")),
                   std::string("common hysteresis_2g over ") + via_name(via));
    }

    void pattern_set(const std::string& pattern, Via via)
    {
        int& value = hysteresis_[pattern];
        value = value % 10 + 1;
        expect_set(send(via, request_cfg_set("\"level\":\"pattern\",\"pattern\":\"" + pattern + "\"",
                                             "{\"hysteresis_2g\":" + std::to_string(value) + "}")),
                   pattern + " hysteresis_2g");
    }

    // The spare domain added, or removed.
    void spare(Via via)
    {
        const bool add = !spare_;
        if (via == Via::Klish) {
            ++changes;
            const testsupport::ClishRun run = shell_->lines(
                {"rrm-api-cli-port " + std::to_string(p_.cli_port),
                 std::string(add ? "rrm-cfg-domain-add " : "rrm-cfg-domain-remove ") + kSpare});
            if (run.out != "'" + kSpare + "' config was successfully " +
                               (add ? "added" : "removed") + ".\n")
                failures.push_back("klish's " + std::string(add ? "add" : "removal") +
                                   " of " + kSpare + ": " + run.out + run.err);
        } else {
            const std::string reply =
                add ? send(via, "{\"cfg\":{\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"" +
                                    kSpare + "\",\"config\":{\"pattern\":\"common\"}}}")
                    : send(via, "{\"cfg\":{\"operation\":\"remove\",\"level\":\"domain\","
                                "\"domain\":\"" + kSpare + "\"}}");
            const std::string want = add ? "\"add_status\":\"Success\"" : "\"remove_status\":0";
            if (reply.find(want) == std::string::npos)
                failures.push_back(std::string(add ? "the addition" : "the removal") + " of " +
                                   kSpare + " over " + via_name(via) + ": " + reply);
        }
        spare_ = add;
    }

    void vrrp_switch()
    {
        ++vrrp_switches;
        const std::string success = "\"status\":\"success\"";
        const std::string to_backup = ask(R"({"vrrp":{"role":"backup"}})");
        if (to_backup.find(success) == std::string::npos)
            failures.push_back("the switch to backup: " + to_backup);
        std::this_thread::sleep_for(ms(uniform(rng_, 0.3, 2)));
        const std::string to_master = ask(R"({"vrrp":{"role":"master"}})");
        if (to_master.find(success) == std::string::npos)
            failures.push_back("the switch back to master: " + to_master);
    }

    static std::string klish_xml()
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<CLISH_MODULE xmlns=\"http://clish.sourceforge.net/XMLSchema\">\n"
                          "<PLUGIN name=\"clish_rrm_func\" file=\"" RADMON_PLUGIN "\"/>\n"
                          "<PTYPE name=\"WORD\" pattern=\"[^ ]+\" help=\"word\"/>\n"
                          "<VIEW name=\"main\" prompt=\"klish&gt; \">\n";
        const auto command = [&](const std::string& name, bool two) {
            xml += "<COMMAND name=\"" + name + "\" help=\"x\">\n"
                   "<PARAM name=\"first\" help=\"first\" ptype=\"WORD\"/>\n";
            if (two)
                xml += "<PARAM name=\"second\" help=\"second\" ptype=\"WORD\"/>\n";
            xml += "<ACTION builtin=\"" + name + "\">${^first}" +
                   std::string(two ? "\n${^second}" : "") + "</ACTION>\n</COMMAND>\n";
        };
        command("rrm-api-cli-port", false);
        command("rrm-cfg-hysteresis-2g", true);
        command("rrm-cfg-domain-add", false);
        command("rrm-cfg-domain-remove", false);
        return xml + "</VIEW>\n<STARTUP view=\"main\"/>\n</CLISH_MODULE>\n";
    }

    WendaraProcess& p_;
    Play& play_;
    std::mt19937_64 rng_;
    std::string clish_;
    std::unique_ptr<testsupport::KlishShell> shell_;
    std::map<std::string, int> hysteresis_;
    std::map<std::string, std::string> domain_pattern_;
    int vrrp_timeout_ = 1;
    bool spare_ = false;
};

// ---- One seed's play ----

class Interleaving {
public:
    Interleaving(uint64_t seed, Shape shape) : seed_(seed), shape_(shape) {}
    ~Interleaving()
    {
        play_.done = true;
        aps_.clear();
    }

    // Plays the seed's script whole; every failure is reported through
    // gtest, naming the seed and the round.
    void run()
    {
        SCOPED_TRACE("seed " + std::to_string(seed_) + " (WENDARA_INTERLEAVE_SEEDS=" +
                     std::to_string(seed_) + " plays it again)");
        ASSERT_TRUE(testsupport::raise_own_fd_limit(16384));
        start_program();
        ASSERT_TRUE(p_.running());
        std::string why;
        Operator op(p_, play_, mixed(0xC0FFEE), testsupport::find_clish(why));
        play_.listen_port = p_.listen_port;
        for (int i = 0; i < shape_.aps; ++i)
            aps_.push_back(std::make_unique<ApActor>(
                play_, i, kSources[static_cast<size_t>(i) % kSources.size()], mixed(i)));
        for (auto& ap : aps_)
            ap->start();
        // The morning: every AP joins before the first round.
        settle("the first subscriptions");
        check("the first subscriptions", 0);
        for (int round = 1; round <= shape_.rounds && !::testing::Test::HasFatalFailure();
             ++round) {
            const std::string name = "round " + std::to_string(round);
            SCOPED_TRACE(name);
            const size_t log_from = tail_.text().size();
            play_.playing = true;
            std::thread ops([&] { op.play_round(); });
            std::this_thread::sleep_for(shape_.play);
            play_.playing = false;
            ops.join();
            for (const std::string& f : op.failures)
                ADD_FAILURE() << "the operator: " << f;
            op.failures.clear();
            if (!p_.running()) {
                ADD_FAILURE() << "the program ended: " << p_.stderr_text();
                break;
            }
            settle(name);
            check(name, log_from);
        }
        {
            SCOPED_TRACE("the end: sessions that hold no AP");
            const size_t log_from = tail_.text().size();
            expect_no_ap_sessions_closed();
            settle("the end");
            check("the end", log_from);
        }
        std::printf("seed %llu: %d APs, %d rounds, %d changes, %d VRRP switch(es), %lld AP "
                    "events\n",
                    static_cast<unsigned long long>(seed_), shape_.aps, shape_.rounds,
                    op.changes, op.vrrp_switches, play_.events.load());
        play_.done = true;
        for (auto& ap : aps_)
            ap->join();
        p_.signal(SIGTERM);
        EXPECT_EQ(0, p_.wait(120s).code) << p_.stderr_text();
        if (::testing::Test::HasFailure()) {
            // The program's log goes with its folder: a copy for the reader,
            // its last 64 MiB (a seed's whole log at every level runs to
            // hundreds).
            const std::string copy = ::testing::TempDir() + "wendara-interleavings-seed" +
                                     std::to_string(seed_) + ".log";
            // The library's own debug lines are most of it and tell least.
            std::string all;
            {
                const std::string text = p_.all_logs_text();
                const std::string library = "logger_callback: libwebsocket-debug>";
                all.reserve(text.size() / 4);
                for (size_t at = 0; at < text.size();) {
                    size_t end = text.find('\n', at);
                    end = end == std::string::npos ? text.size() : end + 1;
                    if (text.compare(at, end - at, library) != 0 &&
                        text.find(library, at) >= end)
                        all.append(text, at, end - at);
                    at = end;
                }
            }
            const size_t keep = size_t{64} << 20;
            testsupport::put_file(copy, all.size() > keep ? all.substr(all.size() - keep) : all);
            std::printf("seed %llu: the program's log is in %s\n",
                        static_cast<unsigned long long>(seed_), copy.c_str());
        }
    }

private:
    uint64_t mixed(uint64_t salt) const
    {
        std::seed_seq seq{static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32),
                          static_cast<uint32_t>(salt), static_cast<uint32_t>(salt >> 32)};
        uint64_t out[1];
        std::mt19937_64 g(seq);
        out[0] = g();
        return out[0];
    }

    void start_program()
    {
        p_.write_logger_config();
        const std::string common =
            "\"use_optimization_event\":0,\"use_optimization_time\":0,\"away_timeout\":60,"
            "\"hysteresis_2g\":3";
        std::string patterns = "\"patterns\":[";
        for (size_t i = 1; i < kPatterns.size(); ++i)
            patterns += std::string(i > 1 ? "," : "") + "{\"pattern\":\"" + kPatterns[i] + "\"," +
                        common + (kPatterns[i] == "south-p" ? ",\"use_80211v\":1" : "") + "}";
        std::string text = p_.config_text(
            "\"vrrp_enabled\":1,\"vrrp_timeout\":1",
            patterns + "],\"domains\":[{\"domain\":\"hall\",\"pattern\":\"common\"},"
                       "{\"domain\":\"yard\",\"pattern\":\"common\"},"
                       "{\"domain\":\"north\",\"pattern\":\"north-p\"},"
                       "{\"domain\":\"south\",\"pattern\":\"south-p\"}]");
        const std::string empty = "\"common\":{}";
        text.replace(text.find(empty), empty.size(), "\"common\":{" + common + "}");
        p_.write_config();
        p_.work().write("wendara.conf", text);
        p_.work().write("keep.mode", "MASTER\n");
        ::mkdir(p_.backup_path().c_str(), 0755);
        p_.start({p_.config_path()});
        ASSERT_TRUE(p_.wait_for_port(p_.cli_port)) << p_.stderr_text();
        ASSERT_TRUE(p_.wait_for_port(p_.api_port)) << p_.stderr_text();
        ASSERT_TRUE(p_.wait_for_port(p_.listen_port)) << tail_.text();
    }

    std::string ask(const std::string& request) const
    {
        return testsupport::tcp_exchange(p_.cli_port, request, 120s);
    }

    long long progress() const
    {
        // The program's CPU counts as progress only while it works: an idle
        // one still writes its backups and answers pings, but uses well
        // under two seconds in the stall's time; a loaded machine gives a
        // busy one more than that, even under ASan.
        return play_.events.load() + static_cast<long long>(p_.cpu_seconds() / 2);
    }

    // Waits until every AP is settled (where its texts put it, nothing
    // awaited, or holding no AP on an open session), giving up once
    // nothing moves.
    void settle(const std::string& name)
    {
        const auto began = Clock::now();
        auto told = began;
        const bool settled = testsupport::wait_while_progressing(
            [&] {
                // A look over every AP is costly: two a second.
                std::this_thread::sleep_for(500ms);
                int pending = 0;
                std::string first;
                for (auto& ap : aps_) {
                    const ApView v = ap->view();
                    if (!v.pending.empty() && ++pending == 1)
                        first = v.mac + ": " + v.pending;
                }
                // A settling that goes on says what it waits for, so that a
                // run cut by its time-out tells why.
                if (pending > 0 && Clock::now() - told > 60s) {
                    told = Clock::now();
                    std::printf("seed %llu, %s: %d APs not settled after %.0f s (%lld events, "
                                "%.1f CPU s), the first %s\n",
                                static_cast<unsigned long long>(seed_), name.c_str(), pending,
                                std::chrono::duration<double>(told - began).count(),
                                play_.events.load(), p_.cpu_seconds(), first.c_str());
                    std::fflush(stdout);
                }
                return pending == 0;
            },
            [&] { return progress(); }, kSettleStall);
        std::printf("seed %llu, %s: %s after %.0f s\n", static_cast<unsigned long long>(seed_),
                    name.c_str(), settled ? "settled" : "NOT settled",
                    std::chrono::duration<double>(Clock::now() - began).count());
    }

    std::vector<ApView> views()
    {
        std::vector<ApView> out;
        for (auto& ap : aps_)
            out.push_back(ap->view());
        return out;
    }
    static bool same(const std::vector<ApView>& a, const std::vector<ApView>& b)
    {
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].domain != b[i].domain || a[i].active != b[i].active ||
                a[i].left != b[i].left || a[i].pending.empty() != b[i].pending.empty())
                return false;
        return true;
    }

    // The invariants, from outside, against the model. The model is read
    // again after the server was asked: an AP that moved meanwhile (a
    // session closed at its time, an AP back) makes the look start again.
    void check(const std::string& name, size_t log_from)
    {
        SCOPED_TRACE("the checks after " + name);
        play_.checking = true;
        struct Resume {
            Play& play;
            ~Resume() { play.checking = false; }
        } resume{play_};
        {
            std::lock_guard<std::mutex> g(play_.m);
            for (const std::string& v : play_.violations)
                ADD_FAILURE() << v;
            play_.violations.clear();
        }
        std::vector<std::string> failures;
        for (int pass = 0; pass < 4; ++pass) {
            bool moved = false;
            for (int look = 0; look < 5; ++look) {
                const std::vector<ApView> before = views();
                failures = compare(before);
                moved = false;
                for (const ApView& v : before)
                    moved = moved || !v.pending.empty();
                if (same(before, views()))
                    break;
            }
            if (!moved)
                break;
            // An AP lost its connection while the checks looked (the server
            // ends sessions at their time, or a switch's closes came late):
            // it comes back, and the looks start again once all settled.
            play_.checking = false;
            settle(name + ", again");
            play_.checking = true;
        }
        for (const std::string& f : failures)
            ADD_FAILURE() << f;
        const std::string errors =
            testsupport::unexplained_errors(tail_.text(), log_from, kAllowedErrors);
        EXPECT_TRUE(errors.empty()) << "Error records nothing in the play explains:\n" << errors;
    }

    std::vector<std::string> compare(const std::vector<ApView>& model)
    {
        std::vector<std::string> failures;
        std::map<std::string, std::set<std::string>> active_in;
        // An AP not settled is reported as such; whether its domain holds
        // it says nothing more.
        std::set<std::string> unknown;
        int unsettled = 0;
        for (const ApView& v : model) {
            if (!v.pending.empty()) {
                unknown.insert(v.mac);
                if (++unsettled <= 20)
                    failures.push_back(v.mac + " (" + v.domain + "), once the server was done: " +
                                       v.pending + v.history);
                continue;
            }
            if (v.active)
                active_in[v.domain].insert(v.mac);
        }
        if (unsettled > 20)
            failures.push_back(std::to_string(unsettled) + " APs in all not settled");
        // Every AP answered "success" on an open session is found active by
        // the AP query in its domain.
        int misplaced = 0;
        for (const ApView& v : model) {
            if (!v.active || !v.pending.empty())
                continue;
            const std::string reply =
                ask("{\"rrm\":{\"domain\":\"" + v.domain + "\",\"ap\":\"" + v.mac + "\"}}");
            const rrm::JsonReader json(reply.c_str());
            if (!json.has("active-ap") && !json.has("unanswered-ap") && ++misplaced <= 20)
                failures.push_back(v.mac + " was answered \"success\" in " + v.domain +
                                   " and its session is open, but the AP query answers: " +
                                   reply.substr(0, 300) + v.history);
        }
        if (misplaced > 20)
            failures.push_back(std::to_string(misplaced) + " APs in all missing from their domain");
        // Each domain holds active exactly the APs the model has there, none
        // of them among its deleted, and counts them so in the domain list.
        const std::string list = ask("{\"rrm\":{}}");
        const rrm::JsonReader listed(list.c_str());
        const rrm::JsonReader domains = listed.child("domains");
        if (!domains.is_array()) {
            failures.push_back("the domain list is not answered: " + list.substr(0, 300));
            return failures;
        }
        std::map<std::string, int> counted;
        for (int i = 0; i < domains.size(); ++i) {
            const rrm::JsonReader d = domains.child(i);
            counted[d.get_string("name")] = d.get_int("ap-count") + d.get_int("unanswered-ap-count");
        }
        for (const std::string& domain : kDomains) {
            const std::set<std::string>& want = active_in[domain];
            if (static_cast<int>(want.size()) != counted[domain] && unknown.empty())
                failures.push_back("the domain list counts " + std::to_string(counted[domain]) +
                                   " active APs in " + domain + ", which holds " +
                                   std::to_string(want.size()));
            if (want.empty() && !counted.count(domain))
                continue;
            const std::string status = ask("{\"rrm\":{\"domain\":\"" + domain + "\"}}");
            const rrm::JsonReader parsed(status.c_str());
            const rrm::JsonReader details = parsed.child("details");
            if (!details.is_object()) {
                if (!want.empty())
                    failures.push_back("the status of " + domain + " is not answered: " +
                                       status.substr(0, 300));
                continue;
            }
            std::set<std::string> held, deleted;
            for (const char* l : {"aps", "unanswered-aps"}) {
                const rrm::JsonReader items = details.child(l);
                for (int i = 0; i < items.size(); ++i)
                    held.insert(items.child(i).get_string("mac"));
            }
            const rrm::JsonReader gone = details.child("deleted-aps");
            for (int i = 0; i < gone.size(); ++i)
                deleted.insert(gone.child(i).get_string("mac"));
            std::string extra, missing, both;
            for (const std::string& mac : held)
                if (!want.count(mac) && !unknown.count(mac))
                    extra += " " + mac;
            for (const std::string& mac : want) {
                if (!held.count(mac))
                    missing += " " + mac;
                if (deleted.count(mac))
                    both += " " + mac;
            }
            if (!extra.empty())
                failures.push_back(domain + " holds active APs that left it or are elsewhere:" +
                                   extra);
            if (!missing.empty())
                failures.push_back(domain + " lacks APs answered \"success\" there on open "
                                            "sessions:" + missing);
            if (!both.empty())
                failures.push_back(domain + " keeps among its deleted APs answered \"success\" "
                                            "there on open sessions:" + both);
        }
        return failures;
    }

    // Every session left holding no AP is closed by the server at its
    // time. The wait goes on while any of them is younger than that, or
    // while they are being closed; it ends once none was closed for as
    // long again after all of them were past it.
    void expect_no_ap_sessions_closed()
    {
        const auto left = [&](bool young_only) {
            int n = 0;
            for (auto& ap : aps_) {
                Clock::time_point since;
                n += ap->left_since(since) && (!young_only || Clock::now() - since < kNoApSession);
            }
            return n;
        };
        const bool closed = testsupport::wait_while_progressing(
            [&] { return left(false) == 0; },
            [&]() -> long long {
                if (left(true) > 0)  // the clock is the progress
                    return Clock::now().time_since_epoch().count();
                return left(false);
            },
            kNoApSession);
        if (!closed) {
            std::string open;
            for (auto& ap : aps_) {
                Clock::time_point since;
                if (ap->left_since(since))
                    open += " " + ap->mac() + " (" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               Clock::now() - since)
                                               .count()) +
                            " s)";
            }
            ADD_FAILURE() << "sessions that hold no AP still open past their time:" << open;
        }
    }

    // Error records the play itself implies: a restore after the switch
    // back to master sums up what its files left out.
    // And a connection an AP dropped with texts unread (a reset) fails a
    // write to it. And an AP whose reader a loaded machine starves for a
    // while stops taking what the server sends; past the connection's
    // queue the server drops with a record, as it does for a real AP that
    // stops reading. Whether the AP still got what the play requires is
    // what the invariants judge. And a domain on "south-p" of more than 64
    // APs of one SSID fills its 802.11v lists' limit for that SSID.
    const std::vector<std::string> kAllowedErrors = {
        "restore_domain: Restore of domains from backup: ",
        "lws_send: Can't send msg type [0] to websocket (ret=-1 ",
        "queue overflow: outgoing message dropped for session ",
        ") exceded limit(64) ("};

    const uint64_t seed_;
    const Shape shape_;
    WendaraProcess p_;
    testsupport::LogTail tail_{p_.log() / "wendara.log"};
    Play play_;
    std::vector<std::unique_ptr<ApActor>> aps_;
};

// ---- The seeds ----

// "1-200", "3,17,40-45": the seeds named.
std::vector<uint64_t> parse_seeds(const std::string& text)
{
    std::vector<uint64_t> seeds;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(at, end - at);
        const size_t dash = part.find('-');
        const uint64_t first = std::strtoull(part.c_str(), nullptr, 10);
        const uint64_t last =
            dash == std::string::npos ? first : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
        for (uint64_t s = first; s <= last; ++s)
            seeds.push_back(s);
        at = end + 1;
    }
    return seeds;
}

class Interleavings : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Interleavings, EveryApAndAckKeptThroughRandomPlay)
{
    Interleaving(GetParam(), Shape{}).run();
}

// The seeds of every run, each of which found a fault when it was first
// played: 1, texts behind several subscriptions of one session on their way
// at once (a new connection's "subscribe here, leave, join there, two
// need-ack associations there", answered "success" twice, the acks never
// sent; a move and back in one write refused); 5, a subscription in a burst
// of common sets never answered, its session closed a minute later as
// holding no AP.
INSTANTIATE_TEST_SUITE_P(FixedSeeds, Interleavings, ::testing::Values(1, 5),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

// The seeds of WENDARA_INTERLEAVE_SEEDS, one after another.
TEST(InterleavingsFromEnvironment, SeedsNamed)
{
    const char* seeds = std::getenv("WENDARA_INTERLEAVE_SEEDS");
    if (seeds == nullptr || *seeds == '\0')
        GTEST_SKIP() << "WENDARA_INTERLEAVE_SEEDS names no seeds";
    for (const uint64_t seed : parse_seeds(seeds))
        Interleaving(seed, Shape{}).run();
}

}  // namespace
