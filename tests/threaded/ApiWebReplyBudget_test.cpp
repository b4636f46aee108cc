// The web API's reply budgets over real loopback connections: replies that
// nobody reads are held within a budget per address and in total, the
// requests past it wait for room (or are answered 503), an address that
// holds nothing is served for the room of the oldest reply of the address
// holding the most, and an address whose reply was closed for room gets
// none made while it goes on asking; a request that waited in vain counts
// as asking until it is refused, so its address does not lead the builders
// when it asks again at once. The replies are made whole (costly
// requests answered with 1 MiB of text by the test's handler): a domain's
// status is made as its peer takes it and holds a window of the budget
// (StatusStream_test.cpp).
//
// The server closes a connection whose peer has not taken its reply 30 s
// after the reply began, which frees room as a reply taken does; a slow
// machine may reach it within a test that holds tens of megabytes of
// replies. So what these tests assert holds whichever way that time-out
// falls: an outcome that only the budgets decide is expected only while no
// reply can have reached its time-out yet (less than 30 s since the first
// request: a reply begins after its request is sent), and otherwise the
// outcome the time-out may also give is accepted.
#include "ApiWeb.h"

#include "ElppCapture.h"
#include "FrontEndFixture.h"
#include "HttpClient.h"
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using namespace std::chrono_literals;
using testsupport::HttpConnection;
using testsupport::HttpResponse;

// The design's figures (server/ApiWeb.h), restated: a test must fail when
// they change unseen.
constexpr size_t kPerAddress = 32;         // connections of one address
constexpr size_t kReplyShare = 16u << 20;  // reply bytes one address holds
constexpr size_t kReplyTotal = 64u << 20;  // reply bytes all addresses hold

// Larger than what the sockets of a peer that reads nothing take (the
// server's send buffer, 256 KiB asked and so 512 KiB to the kernel, and
// the peer's 4 KiB receive buffer, doubled), so that such a reply stays in
// flight; and large enough that an address's share of replies takes fewer
// connections than its share of those.
constexpr size_t kReplySize = 1u << 20;
static_assert(kReplySize > (512u << 10) + (8u << 10), "a reply stays in flight");
static_assert(kReplySize > kReplyShare / (kPerAddress - 2), "the budget binds first");

const std::string kCostly = R"({"rrm":{"domain":"big"}})";

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The web API answering a domain query with kReplySize bytes of JSON, made
// whole by the reply builders; the rest as the server answers it.
class WholeRepliesWeb : public ApiWeb {
public:
    using ApiWeb::ApiWeb;
    static std::string reply() { return "\"" + std::string(kReplySize - 2, 'x') + "\""; }

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        if (request.has("rrm") && request.child("rrm").has("domain"))
            return ::strdup(reply().c_str());
        return ApiWeb::dispatch(request);
    }
};

class ApiWebReplyBudget : public testsupport::FrontEndFixture {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        FrontEndFixture::SetUp();
        capture = std::make_unique<testsupport::ElppCapture>();
        build();
        web = std::make_unique<WholeRepliesWeb>(registry.get(), vrrp.get());
        ASSERT_TRUE(web->is_running());
        loop = std::thread([this] { web->run(); });
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            web->request_stop();
            loop.join();
        }
    }
    // The operator: curl from 127.0.0.1.
    HttpResponse operator_request(const std::string& body)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(files.api_port) + "/";
        return testsupport::parse_http_text(
            testsupport::run_curl({"-sS", "-i", "--max-time", "60", "-d", body, url}).out);
    }
    // Asks for a reply on a new connection from `source` that reads nothing
    // (4 KiB receive buffer).
    HttpConnection& ask_unread(const std::string& source)
    {
        if (unread.empty())
            first_asked = Clock::now();
        unread.push_back(std::make_unique<HttpConnection>(files.api_port, source, 4096));
        EXPECT_TRUE(unread.back()->send(post(kCostly)));
        return *unread.back();
    }
    // Replies a budget lets out before it is spent: each goes while less
    // than the budget is held, so the count is the budget over the reply's
    // size, rounded up.
    static size_t fit(size_t budget) { return (budget + kReplySize - 1) / kReplySize; }
    // Whether a reply may have been cut by now for its stall (10 s in which
    // its peer took nothing: an unread reply stalls from its ask).
    bool time_out_may_have_fallen() const
    {
        return !unread.empty() && Clock::now() - first_asked >= kSendTimeout;
    }
    // Reads the rest of a reply whose head came: true when it came whole.
    bool read_whole(HttpConnection& c)
    {
        const HttpResponse rest = c.read_response(60s);
        return rest.status == 200 && rest.body == WholeRepliesWeb::reply();
    }

    static constexpr auto kSendTimeout = 10s;
    std::unique_ptr<testsupport::ElppCapture> capture;
    std::unique_ptr<WholeRepliesWeb> web;
    std::thread loop;
    std::vector<std::unique_ptr<HttpConnection>> unread;
    Clock::time_point first_asked;
};

TEST_F(ApiWebReplyBudget, OneAddressHoldsItsShareOfReplyBytesAndTheRestWaits)
{
    const size_t share = fit(kReplyShare);
    // Its share of replies from 127.0.0.2, one after the other: each goes
    // while the address holds less than its share, the time-out or not.
    for (size_t i = 0; i < share; ++i) {
        EXPECT_EQ(200, ask_unread("127.0.0.2").read_head(30s).status) << i;
    }

    // The operator is answered meanwhile, a small reply and the large one.
    EXPECT_EQ(200, operator_request("{\"rrm\":{}}").status);
    const HttpResponse whole = operator_request(kCostly);
    EXPECT_EQ(200, whole.status);
    EXPECT_TRUE(WholeRepliesWeb::reply() == whole.body);

    // The first reply taken but its last byte; two requests more wait,
    // their replies not built; the last byte taken gives the room of that
    // reply to one of them, the other waits in vain and is told so.
    const bool almost = unread[0]->read_body_until(kReplySize - 1, 30s);
    HttpConnection& one = ask_unread("127.0.0.2");
    HttpConnection& other = ask_unread("127.0.0.2");
    const bool taken = almost && read_whole(*unread[0]);
    const int first = one.read_head(30s).status;
    const int second = other.read_head(30s).status;
    if (!time_out_may_have_fallen()) {
        EXPECT_TRUE(taken);
        EXPECT_EQ(200 + 503, first + second) << first << " " << second;
    } else {
        // Replies closed for their time make room for both.
        EXPECT_TRUE(first == 200 || second == 200) << first << " " << second;
    }
    if (first == 503) {
        EXPECT_TRUE(one.wait_closed(30s));
    }
    if (second == 503) {
        EXPECT_TRUE(other.wait_closed(30s));
    }

    // The replies in flight reach their readers whole when they read.
    const bool late = read_whole(*unread[1]);
    if (!time_out_may_have_fallen()) {
        EXPECT_TRUE(late);
    }
}

TEST_F(ApiWebReplyBudget, AllAddressesHoldTheTotalYetAnAddressHoldingNothingIsServed)
{
    const size_t share = fit(kReplyShare);
    const size_t total = fit(kReplyTotal);
    ASSERT_GT(total, share + 2);
    // Others first, each with one reply less than its share, then 127.0.0.2
    // with its whole share: together the total, and 127.0.0.2 holds the
    // most. One request after the other, each going while less than the
    // total is held.
    size_t address = 3;
    while (unread.size() < total - share) {
        const std::string source = "127.0.0." + std::to_string(address++);
        for (size_t i = 0; i + 1 < share && unread.size() < total - share; ++i) {
            EXPECT_EQ(200, ask_unread(source).read_head(30s).status) << source << " " << i;
        }
    }
    const size_t first_of_most = unread.size();
    for (size_t i = 0; i < share; ++i) {
        EXPECT_EQ(200, ask_unread("127.0.0.2").read_head(30s).status) << i;
    }

    // An address that holds replies waits for room, and is told it found
    // none.
    HttpConnection& more = ask_unread("127.0.0.3");
    const int refused = more.read_head(30s).status;
    if (!time_out_may_have_fallen()) {
        EXPECT_EQ(503, refused);
    }
    if (refused == 503) {
        EXPECT_TRUE(more.wait_closed(30s));
    }

    // The operator holds nothing: answered at once, for the room of the
    // oldest reply of the address holding the most.
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    EXPECT_NE(std::string::npos, answered.body.find("\"domains\":[]"));
    const bool in_time = !time_out_may_have_fallen();
    if (in_time) {
        EXPECT_TRUE(capture->wait_for(
            [](const std::vector<testsupport::ElppRecord>& records) {
                for (const auto& r : records)
                    if (r.text == "Web API: 1 replies not taken closed to make room since the "
                                  "last such record, the latest of 127.0.0.2, the address "
                                  "holding the most reply bytes")
                        return true;
                return false;
            },
            30s));
    }
    // That reply is cut short; every other reaches its reader whole, the
    // oldest of all (127.0.0.3's first) too. Those two are read first.
    std::vector<size_t> order = {first_of_most, 0};
    for (size_t i = 1; i < first_of_most + share; ++i)
        if (i != first_of_most)
            order.push_back(i);
    for (size_t i : order) {
        const bool whole = read_whole(*unread[i]);
        if (in_time && !time_out_may_have_fallen()) {
            EXPECT_EQ(i != first_of_most, whole) << i;
        }
    }
}

TEST_F(ApiWebReplyBudget, AnAddressWhoseReplyWasClosedForRoomGetsNoneMadeWhileItAsks)
{
    const size_t total = fit(kReplyTotal);
    // The total of replies, one an address: 127.0.0.2 on.
    for (size_t i = 0; i < total; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i);
        EXPECT_EQ(200, ask_unread(source).read_head(30s).status) << source;
    }
    // An address that holds nothing is answered, for the room of the
    // oldest reply: 127.0.0.2's, which then holds nothing either.
    const std::string fresh = "127.0.0." + std::to_string(2 + total);
    EXPECT_EQ(200, ask_unread(fresh).read_head(30s).status);
    // 127.0.0.2 asks again: its reply went unread and was closed, so no
    // room is made for it (else the addresses of one peer would close each
    // other's replies one after the other); it waits in vain.
    HttpConnection& again = ask_unread("127.0.0.2");
    const int refused = again.read_head(30s).status;
    const bool in_time = !time_out_may_have_fallen();
    if (in_time) {
        EXPECT_EQ(503, refused);
    }
    // The operator, whose replies were never closed, is answered: room is
    // made of 127.0.0.3's reply.
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    // Read in order: the two closed first, then the rest whole.
    for (size_t i = 0; i <= total; ++i) {
        const bool whole = read_whole(*unread[i]);
        if (in_time && !time_out_may_have_fallen()) {
            EXPECT_EQ(i >= 2, whole) << i;
        }
    }
}

// 127.0.0.2 holds its share of replies, each made whole (so it is an
// address answered before), and asks once more: that request waits in the
// web API's list for room and is refused after 5 s. It asked all that
// while, so asking again at once it has not paused and does not lead (when
// the wait's end was not told to the builders as an ask, its last ask was
// the refused one's, 5 s back, and it led). Judged for an ask a moment
// after the refusal came, while that is less than the quiet time past any
// end the wait can have had.
TEST_F(ApiWebReplyBudget, ARequestRefusedAfterItsWaitLeavesItsAddressAsking)
{
    const auto monotonic_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    const PeerAddress reader = PeerAddress::ipv4(0x7F000002u);
    for (size_t i = 0; i < fit(kReplyShare); ++i) {
        EXPECT_EQ(200, ask_unread("127.0.0.2").read_head(30s).status) << i;
    }
    const int64_t asked = monotonic_ms();
    HttpConnection& held = ask_unread("127.0.0.2");
    const int status = held.read_head(30s).status;
    const int64_t refused = monotonic_ms();
    if (status != 503) {
        // Replies closed for their stall made room for it.
        EXPECT_TRUE(time_out_may_have_fallen()) << status;
        return;
    }
    // The wait began after `asked` and lasted 5 s: it ended at most
    // `refused - asked - 5000` before `refused`.
    const int64_t again = refused + 1;
    if (again - (asked + 5000) < ReplyBuilders::kQuietMs) {
        EXPECT_FALSE(web->reply_leads(reader, again))
            << "an address refused after its wait leads when it asks again at once";
    }
    // It does lead after a pause.
    EXPECT_TRUE(web->reply_leads(reader, refused + 5000 + ReplyBuilders::kQuietMs));
}

}  // namespace
