// A domain's status made piece by piece (StatusReply): the pieces make the
// text worked out by hand from the domain, whatever the window asked for;
// one take copies about one AP; and where the domain changes between two
// pieces, the reply shows the APs listed at the start as each is when its
// piece is made, leaves out those gone from their list, and stays JSON.
#include "StatusReply.h"

#include "DomainDetails.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LogCapture.h"
#include "RrmWorker.h"
#include "StatusText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::StatusAp;
using testsupport::StatusVap;

class StatusReplyTest : public ::testing::Test {
public:
    StatusReplyTest()
        : worker(std::make_shared<rrm::RrmWorker>(nullptr, rrm::DomainConfig(), "site", nullptr, 0,
                                                  64))
    {
    }

    rrm::ApMap& map(int list)
    {
        return list == 0 ? worker->aps : list == 1 ? worker->unanswered_aps : worker->aps_to_delete;
    }
    void put(int list, const StatusAp& ap) { domain.put(*worker, map(list), ap); }
    void remove(int list, const StatusAp& ap)
    {
        map(list).erase(map(list).table.find(rrm::mac_from_string(ap.mac.c_str())));
    }

    std::unique_ptr<rrm::StatusReply> open()
    {
        rrm::JsonWriter reply("2.1");
        reply.add_string("server", "host-1");
        reply.add_string("wendara_version", "9.9.9");
        return std::make_unique<rrm::StatusReply>(worker, *worker, reply);
    }
    std::string expected(const size_t counts[3], const std::vector<const StatusAp*> lists[3])
    {
        return testsupport::status_text("host-1", "9.9.9", "site", counts, lists);
    }
    // The whole reply, `window` bytes asked for at a time; `pieces` gets
    // what each call appended.
    static std::string drain(rrm::ReplySource& source, size_t window,
                             std::vector<std::string>* pieces = nullptr)
    {
        std::string text;
        for (bool more = true; more;) {
            std::string piece;
            more = source.more(piece, window);
            if (pieces)
                pieces->push_back(piece);
            text += piece;
        }
        return text;
    }

    testsupport::LogCapture log;
    std::shared_ptr<rrm::RrmWorker> worker;
    testsupport::StatusDomain domain;
};

// A few APs of every shape: without VAPs, with VAPs without 802.11r whose
// links are not written, with many links.
std::vector<StatusAp> assorted(int count)
{
    std::vector<StatusAp> aps;
    for (int n = 0; n < count; ++n) {
        StatusAp ap = testsupport::large_ap(n, count, n % 4, n % 5);
        if (n % 3 == 1)
            for (auto& radio : ap.radios)
                for (StatusVap& vap : radio)
                    vap.r = false;
        aps.push_back(ap);
    }
    return aps;
}

TEST_F(StatusReplyTest, PiecesMakeTheWholeTextWhateverTheWindow)
{
    {
        SCOPED_TRACE("a domain without APs");
        const size_t counts[3] = {0, 0, 0};
        const std::vector<const StatusAp*> lists[3];
        for (size_t window : {size_t{1}, size_t{1} << 30})
            EXPECT_EQ(expected(counts, lists), drain(*open(), window)) << window;
    }

    // Lists in ascending MAC order whatever the order of insertion.
    const std::vector<StatusAp> aps = assorted(12);
    const int list_of[12] = {0, 2, 0, 1, 0, 0, 2, 1, 0, 2, 0, 0};
    std::vector<const StatusAp*> lists[3];
    for (int n = 11; n >= 0; --n)
        put(list_of[n], aps[static_cast<size_t>(n)]);
    for (int n = 0; n < 12; ++n)
        lists[list_of[n]].push_back(&aps[static_cast<size_t>(n)]);
    const size_t counts[3] = {lists[0].size(), lists[1].size(), lists[2].size()};
    const std::string whole = expected(counts, lists);
    ASSERT_TRUE(rrm::JsonReader(whole.c_str()).is_object());

    for (size_t window : {size_t{1}, size_t{100}, size_t{3000}, size_t{1} << 30}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(whole, drain(*open(), window));
    }
    // The one-piece reply of the same state says the same.
    rrm::JsonWriter reply("2.1");
    reply.add_string("server", "host-1");
    reply.add_string("wendara_version", "9.9.9");
    worker->details().to_json(reply);
    EXPECT_EQ(whole, reply.to_string());
}

// However large a domain, one call with a small window adds the pieces of
// one take: about one large AP (and the list ends around it).
TEST_F(StatusReplyTest, OneTakeCopiesAboutOneLargeAp)
{
    std::vector<StatusAp> aps;
    std::vector<const StatusAp*> lists[3];
    size_t largest = 0;
    for (int n = 0; n < 30; ++n) {
        // 48 VAPs of 40 links: over the records of one take.
        aps.push_back(testsupport::large_ap(n, 30, 16, 40));
        largest = std::max(largest, testsupport::status_ap_text(aps.back()).size());
    }
    for (const StatusAp& ap : aps) {
        put(0, ap);
        lists[0].push_back(&ap);
    }
    const size_t counts[3] = {30, 0, 0};
    std::vector<std::string> pieces;
    EXPECT_EQ(expected(counts, lists), drain(*open(), 1, &pieces));
    // The head, 30 APs, the three list ends.
    EXPECT_EQ(34u, pieces.size());
    for (size_t i = 1; i < pieces.size(); ++i)
        EXPECT_LE(pieces[i].size(), largest + 32) << i;
}

TEST_F(StatusReplyTest, ChangesWhileItIsMadeShowTheApsListedAtTheStartAsTheyAreThen)
{
    // Three active APs, two unanswered, two deleted, each over the records
    // of one take; the reply is made one AP at a time (a window of one
    // byte: the head, then one take a call), and after `calls` calls the
    // domain changes.
    std::vector<StatusAp> aps;
    for (int n = 0; n < 7; ++n)
        aps.push_back(testsupport::large_ap(n, 7, 16, 30));
    StatusAp changed = aps[2];
    StatusVap extra;
    extra.id = 20;
    extra.ssid = "zz";
    extra.mac = testsupport::numbered_mac(2, 0x29);
    changed.radios[2].push_back(extra);
    const StatusAp newcomer = testsupport::large_ap(40, 41, 1, 0);
    const int home[7] = {0, 0, 0, 1, 1, 2, 2};

    struct Case {
        const char* what;
        int calls;  // 1: the head is out; 2: the first AP too
        std::function<void(StatusReplyTest&)> change;
        // The APs shown, by list; -1 for the changed AP 2.
        std::vector<int> shown[3];
    };
    const Case cases[] = {
        {"the last active AP dropped", 2,
         [&](StatusReplyTest& t) { t.remove(0, aps[2]); },
         {{0, 1}, {3, 4}, {5, 6}}},
        {"an active AP not yet written dropped from the middle", 2,
         [&](StatusReplyTest& t) { t.remove(0, aps[1]); },
         {{0, 2}, {3, 4}, {5, 6}}},
        {"every unanswered AP gone before its list began", 2,
         [&](StatusReplyTest& t) {
             t.remove(1, aps[3]);
             t.remove(1, aps[4]);
         },
         {{0, 1, 2}, {}, {5, 6}}},
        {"the first unanswered AP gone: no comma before the next", 3,
         [&](StatusReplyTest& t) { t.remove(1, aps[3]); },
         {{0, 1, 2}, {4}, {5, 6}}},
        {"an active AP moved to the deleted list: in neither", 2,
         [&](StatusReplyTest& t) {
             t.remove(0, aps[1]);
             t.put(2, aps[1]);
         },
         {{0, 2}, {3, 4}, {5, 6}}},
        {"an AP that came since: not shown", 1,
         [&](StatusReplyTest& t) { t.put(0, newcomer); },
         {{0, 1, 2}, {3, 4}, {5, 6}}},
        {"an AP changed before its piece: as it is then", 2,
         [&](StatusReplyTest& t) {
             t.remove(0, aps[2]);
             t.put(0, changed);
         },
         {{0, 1, -1}, {3, 4}, {5, 6}}},
        {"the domain's worker gone: the rest left out", 2,
         [&](StatusReplyTest& t) { t.worker.reset(); },
         {{0}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        worker = std::make_shared<rrm::RrmWorker>(nullptr, rrm::DomainConfig(), "site", nullptr, 0, 64);
        for (int n = 0; n < 7; ++n)
            put(home[n], aps[static_cast<size_t>(n)]);
        std::unique_ptr<rrm::StatusReply> reply = open();
        std::string text;
        for (int call = 0; call < c.calls; ++call)
            ASSERT_TRUE(reply->more(text, 1));
        c.change(*this);
        text += drain(*reply, 1);

        std::vector<const StatusAp*> lists[3];
        for (int list = 0; list < 3; ++list)
            for (int n : c.shown[list])
                lists[list].push_back(n < 0 ? &changed : &aps[static_cast<size_t>(n)]);
        const size_t counts[3] = {3, 2, 2};  // as at the start
        EXPECT_EQ(expected(counts, lists), text);
        EXPECT_TRUE(rrm::JsonReader(text.c_str()).is_object());
    }
}

}  // namespace
