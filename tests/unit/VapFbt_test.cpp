// 802.11r data of a VAP: reading key holders and links, matching, linking,
// the broadcast link and the random keys.

#include "JsonReader.h"
#include "VapMap.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using rrm::FbtLink;
using rrm::JsonReader;
using rrm::Vap;

// Sets the three 802.11r texts directly rather than through fbt_from_json, so a test can give a
// VAP texts the reader would refuse, such as "r0" or an empty R1.
Vap remote(const std::string& r0, const std::string& r1, const std::string& key)
{
    Vap vap(1, "ssid", rrm::MacAddress{}, false, true, false);
    vap.fbt_r0_keyholder = r0;
    vap.fbt_r1_keyholder = r1;
    vap.fbt_rrb_key = key;
    return vap;
}

// Only the 52 ASCII letters count, independent of locale; the key tests expect nothing else.
bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Without an "fbt-rrb-key" member, fbt_from_json changes nothing: the key holders, the key and the
// existing link stay, though the JSON names other values.
TEST(VapFbtRead, WithoutRrbKeyNothingIsRead)
{
    Vap vap = remote("r0", "00:11:22:33:44:55", "key");
    vap.fbt_links.push_back({"a", "b", "c"});
    JsonReader json(R"({"fbt-r0-keyholder":"x","fbt-r1-keyholder":"y",
                        "fbt-links":[{"remote-r0-kh-id":"q"}]})");
    vap.fbt_from_json(json);
    EXPECT_EQ("r0", vap.fbt_r0_keyholder);
    EXPECT_EQ("00:11:22:33:44:55", vap.fbt_r1_keyholder);
    EXPECT_EQ("key", vap.fbt_rrb_key);
    ASSERT_EQ(1u, vap.fbt_links.size());
    EXPECT_EQ("a", vap.fbt_links[0].remote_r0_kh_id());
}

// Once the key member is present, even as null, every field is read again: the number 5 for R0,
// the absent R1 and the null key all become empty text, replacing the old values.
TEST(VapFbtRead, NullRrbKeyCountsAsPresent)
{
    Vap vap = remote("r0", "r1", "key");
    JsonReader json(R"({"fbt-rrb-key":null,"fbt-r0-keyholder":5,
                        "fbt-links":[{"remote-r0-kh-id":"q","remote-r1-kh-id":"0a:00:00:00:00:0b",
                                      "remote-r1-kh-key":"k"}]})");
    vap.fbt_from_json(json);
    EXPECT_EQ("", vap.fbt_r0_keyholder);
    EXPECT_EQ("", vap.fbt_r1_keyholder);
    EXPECT_EQ("", vap.fbt_rrb_key);
    ASSERT_EQ(1u, vap.fbt_links.size());
    EXPECT_EQ("q", vap.fbt_links[0].remote_r0_kh_id());
    EXPECT_EQ("0a:00:00:00:00:0b", vap.fbt_links[0].remote_r1_kh_id());
    EXPECT_EQ("k", vap.fbt_links[0].remote_r1_kh_key());
}

// Reading appends to fbt_links instead of replacing it. The null element, the element with only an
// R1 and the scalar 7 are skipped, and the twelve-digit R1 is kept exactly as written.
TEST(VapFbtRead, LinksAreAppendedNullElementsSkipped)
{
    JsonReader json(R"({"fbt-r0-keyholder":"me","fbt-r1-keyholder":"00:11:22:33:44:55",
                        "fbt-rrb-key":"KEY",
                        "fbt-links":[{"remote-r0-kh-id":"a","remote-r1-kh-id":"0B0000000000",
                                      "remote-r1-kh-key":"c"},
                                     null,
                                     {"remote-r0-kh-id":"d","remote-r1-kh-id":"00:00:00:00:00:0d",
                                      "remote-r1-kh-key":"e"},
                                     {"remote-r1-kh-id":"00:00:00:00:00:0d"},
                                     7]})");
    Vap vap = remote("", "", "");
    vap.fbt_from_json(json);
    vap.fbt_from_json(json);  // a second reading appends the same links again
    EXPECT_EQ("me", vap.fbt_r0_keyholder);
    EXPECT_EQ("00:11:22:33:44:55", vap.fbt_r1_keyholder);
    EXPECT_EQ("KEY", vap.fbt_rrb_key);
    // An element without an R0 or a key, and a scalar, name no key holder:
    // no link.
    ASSERT_EQ(4u, vap.fbt_links.size());
    // Round 0 checks links 0 and 1, from the first reading, and round 1 checks links 2 and 3, from
    // the second, each in document order.
    for (int round = 0; round < 2; ++round) {
        const FbtLink* l = &vap.fbt_links[round * 2];
        EXPECT_EQ("a", l[0].remote_r0_kh_id());
        EXPECT_EQ("0B0000000000", l[0].remote_r1_kh_id());
        EXPECT_EQ("c", l[0].remote_r1_kh_key());
        EXPECT_EQ("d", l[1].remote_r0_kh_id());
        EXPECT_EQ("00:00:00:00:00:0d", l[1].remote_r1_kh_id());
        EXPECT_EQ("e", l[1].remote_r1_kh_key());
    }
}

// Key holders and keys are kept only as 802.11r lets them be (an R0
// key holder of 1 to 48 octets, an R1 key holder a MAC, an RRB key of 1 to
// 64 bytes); a VAP's text outside that is read as a missing one, which the
// planning fills in, and a link element with one is no link (it could name
// no partner).
TEST(VapFbtRead, TextsOutsideWhat80211rAllowsReadAsMissing)
{
    // Both lengths sit exactly at the limit; "an octet too many" adds one character to each.
    const std::string r0_48(48, 'r');
    const std::string key_64(64, 'f');
    struct Case {
        const char* what;
        std::string r0, r1, key;  // as sent
        std::string kept_r0, kept_r1, kept_key;
    } cases[] = {
        {"the longest of each", r0_48, "AA:bb:CC:dd:EE:ff", key_64, r0_48, "AA:bb:CC:dd:EE:ff",
         key_64},
        {"R1 as twelve digits", "r", "aabbccddeeff", "k", "r", "aabbccddeeff", "k"},
        {"an octet too many", r0_48 + "r", "00:11:22:33:44:55", key_64 + "f", "",
         "00:11:22:33:44:55", ""},
        {"R1 longer than a MAC", "r", "00:11:22:33:44:55" + std::string(900000, 'x'), "k", "r",
         "", "k"},
        {"R1 not a MAC", "r", "00-11-22-33-44-55", "k", "r", "", "k"},
        {"R1 of one-digit fields", "r", "0:11:22:33:44:55", "k", "r", "", "k"},
        {"R1 of thirteen digits", "r", "aabbccddeeff0", "k", "r", "", "k"},
        {"0.9 MB texts", std::string(900000, 'r'), "00:11:22:33:44:55",
         std::string(900000, 'k'), "", "00:11:22:33:44:55", ""},
        {"empty texts", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same three texts go into the VAP's own members and into the single link element, so
        // each case checks both paths of the reader.
        const std::string text = R"({"fbt-r0-keyholder":")" + c.r0 + R"(","fbt-r1-keyholder":")" +
                                 c.r1 + R"(","fbt-rrb-key":")" + c.key +
                                 R"(","fbt-links":[{"remote-r0-kh-id":")" + c.r0 +
                                 R"(","remote-r1-kh-id":")" + c.r1 + R"(","remote-r1-kh-key":")" +
                                 c.key + R"("}]})";
        JsonReader json(text.c_str());
        // Non-empty starting values make a refused text show up as emptied rather than as left
        // unchanged.
        Vap vap = remote("old", "00:00:00:00:00:01", "old");
        vap.fbt_from_json(json);
        EXPECT_EQ(c.kept_r0, vap.fbt_r0_keyholder);
        EXPECT_EQ(c.kept_r1, vap.fbt_r1_keyholder);
        EXPECT_EQ(c.kept_key, vap.fbt_rrb_key);
        // A link is expected only when all three texts came through unchanged and non-empty. For
        // example, "R1 not a MAC" keeps R0 and the key but empties R1, so there is no link, and
        // "empty texts" keeps everything but still makes none.
        const bool whole = c.kept_r0 == c.r0 && c.kept_r1 == c.r1 && c.kept_key == c.key &&
                           !c.r0.empty() && !c.r1.empty() && !c.key.empty();
        ASSERT_EQ(whole ? 1u : 0u, vap.fbt_links.size());
        if (whole) {
            EXPECT_EQ(c.r0, vap.fbt_links[0].remote_r0_kh_id());
            EXPECT_EQ(c.r1, vap.fbt_links[0].remote_r1_kh_id());
            EXPECT_EQ(c.key, vap.fbt_links[0].remote_r1_kh_key());
        }
    }
    // A list of scalars or empty objects, 2 or 3 bytes each, makes no link.
    std::string many = R"({"fbt-rrb-key":"K","fbt-links":[0)";
    // Alternating ",{}" and ",0" gives 100001 elements of roughly 250 KB of text in all.
    for (int i = 0; i < 100000; ++i)
        many += i % 2 ? ",0" : ",{}";
    JsonReader json((many + "]}").c_str());
    Vap vap = remote("", "", "");
    vap.fbt_from_json(json);
    EXPECT_TRUE(vap.fbt_links.empty());
}

TEST(VapFbtRead, LinksMemberWithoutElements)
{
    // Whether the links member is null, an empty array, an object or a string, the key is still
    // read but no link appears.
    for (const char* links : {"null", "[]", "{}", "\"x\""}) {
        SCOPED_TRACE(links);
        JsonReader json((std::string(R"({"fbt-rrb-key":"K","fbt-links":)") + links + "}").c_str());
        Vap vap = remote("", "", "");
        vap.fbt_from_json(json);
        EXPECT_EQ("K", vap.fbt_rrb_key);
        EXPECT_TRUE(vap.fbt_links.empty());
    }
}

// is_linked compares R0 and the key exactly, so case matters. R1 is compared as a MAC: the locally
// administered bit (0x02 in the first octet) is ignored, but the multicast bit (0x01) is not.
TEST(VapFbtLinks, MatchingRule)
{
    struct Case {
        const char* what;
        FbtLink link;
        bool linked;
    } cases[] = {
        {"same texts", {"R0", "00:11:22:33:44:55", "key"}, true},
        {"local bit set in the link", {"R0", "02:11:22:33:44:55", "key"}, true},
        {"multicast bit differs", {"R0", "01:11:22:33:44:55", "key"}, false},
        {"lower-case digits", {"R0", "00:11:22:33:44:55", "key"}, true},
        {"r0 differs in case", {"r0", "00:11:22:33:44:55", "key"}, false},
        {"key differs", {"R0", "00:11:22:33:44:55", "Key"}, false},
        {"last octet differs", {"R0", "00:11:22:33:44:56", "key"}, false},
    };
    // Every case tests its single link against this VAP.
    const Vap other = remote("R0", "00:11:22:33:44:55", "key");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Vap vap = remote("", "", "");
        vap.fbt_links.push_back(c.link);
        EXPECT_EQ(c.linked, vap.is_linked(other));
    }

    // Hexadecimal digits of either case name the same key holder.
    Vap vap = remote("", "", "");
    vap.fbt_links.push_back({"R0", "aa:bb:cc:dd:ee:ff", "key"});
    EXPECT_TRUE(vap.is_linked(remote("R0", "AA:BB:CC:DD:EE:FF", "key")));

    // Two R1 texts that are no MACs both read as all zero and match; R0 and
    // the key still have to be equal.
    Vap odd = remote("", "", "");
    odd.fbt_links.push_back({"R0", "not-a-mac", "key"});
    // The reader accepts "AABBCCDDEEFF" as an R1, yet for matching it parses like "not-a-mac";
    // only the R0 difference on the next line breaks the match.
    EXPECT_TRUE(odd.is_linked(remote("R0", "AABBCCDDEEFF", "key")));
    EXPECT_FALSE(odd.is_linked(remote("R0x", "AABBCCDDEEFF", "key")));

    // A VAP with no links is linked to no one.
    EXPECT_FALSE(remote("", "", "").is_linked(other));
}

TEST(VapFbtLinks, LinkAppendsAndUnlinkRemovesFirstMatchOnly)
{
    const Vap a = remote("R0-a", "00:00:00:00:00:0A", "key-a");
    const Vap b = remote("R0-b", "00:00:00:00:00:0B", "key-b");
    Vap vap = remote("me", "00:00:00:00:00:01", "mine");
    // link appends the other VAP's R0 and key with the R1 text given here, stored verbatim.
    // Without that text, as for b, the other VAP's own R1 key holder is used.
    vap.link(a, "000000000A0A");
    vap.link(b);
    // This R1 differs from a's only in the locally administered bit, so this link matches a.
    vap.link(a, "02:00:00:00:00:0A");
    ASSERT_EQ(3u, vap.fbt_links.size());
    EXPECT_EQ("R0-a", vap.fbt_links[0].remote_r0_kh_id());
    EXPECT_EQ("000000000A0A", vap.fbt_links[0].remote_r1_kh_id());
    EXPECT_EQ("key-a", vap.fbt_links[0].remote_r1_kh_key());
    EXPECT_EQ("00:00:00:00:00:0B", vap.fbt_links[1].remote_r1_kh_id());
    EXPECT_EQ("key-b", vap.fbt_links[1].remote_r1_kh_key());

    // The first link's R1 text is not a colon MAC, so only the third
    // matches a.
    EXPECT_TRUE(vap.is_linked(a));
    vap.unlink(a);
    ASSERT_EQ(2u, vap.fbt_links.size());
    // unlink erased the third link, and the remaining links keep their order.
    EXPECT_EQ("000000000A0A", vap.fbt_links[0].remote_r1_kh_id());
    EXPECT_EQ("00:00:00:00:00:0B", vap.fbt_links[1].remote_r1_kh_id());
    EXPECT_FALSE(vap.is_linked(a));

    // Two matching links: unlink removes one, the VAP stays linked.
    vap.link(b);
    // Before this call two links match b, at index 1 and the one just appended.
    vap.unlink(b);
    EXPECT_TRUE(vap.is_linked(b));
    ASSERT_EQ(2u, vap.fbt_links.size());
    EXPECT_EQ("000000000A0A", vap.fbt_links[0].remote_r1_kh_id());

    // An unlink that matches no link leaves the list as it was.
    vap.unlink(remote("nobody", "", ""));
    EXPECT_EQ(2u, vap.fbt_links.size());
}

TEST(VapFbtLinks, BroadcastLinkOnceWithTheProcessWideKey)
{
    // The log records made while logs is in scope are collected for the count below.
    testsupport::LogCapture logs;
    Vap first = remote("", "", "");
    // The call returns true only when it appends the broadcast link; the second call finds it and
    // adds nothing.
    EXPECT_TRUE(first.link_broadcast_802dot11r());
    EXPECT_FALSE(first.link_broadcast_802dot11r());
    ASSERT_EQ(1u, first.fbt_links.size());
    const FbtLink& link = first.fbt_links[0];
    EXPECT_EQ("*", link.remote_r0_kh_id());
    EXPECT_EQ("ff:ff:ff:ff:ff:ff", link.remote_r1_kh_id());
    ASSERT_EQ(16u, link.remote_r1_kh_key().size());
    for (char c : link.remote_r1_kh_key())
        EXPECT_TRUE(is_letter(c)) << c;
    EXPECT_EQ(rrm::fbt_wildcard_key(), link.remote_r1_kh_key());
    EXPECT_EQ(1u, logs.count(rrm::LOG_LEVEL_DEBUG, "FBT broadcast mac added"));
    // Exactly one record in total: the second call logs nothing.
    EXPECT_EQ(1u, logs.records().size());

    // An upper-case R1 text is not the broadcast link.
    Vap second = remote("", "", "");
    // R1 is compared here as exact text, so this upper-case "*" entry is not recognized and a
    // second link is appended.
    second.fbt_links.push_back({"*", "FF:FF:FF:FF:FF:FF", "x"});
    EXPECT_TRUE(second.link_broadcast_802dot11r());
    ASSERT_EQ(2u, second.fbt_links.size());
    // The key is shared by the whole process: a different VAP gets the same wildcard key.
    EXPECT_EQ(link.remote_r1_kh_key(), second.fbt_links[1].remote_r1_kh_key());
}

TEST(VapFbtKeys, GeneratedKeysAreLettersWithTerminator)
{
    char buffer[17];
    // Prefilling with 'x' exposes any byte the call leaves unwritten.
    std::memset(buffer, 'x', sizeof buffer);
    // The call writes size - 1 letters, then a terminator, and returns the buffer.
    ASSERT_EQ(buffer, Vap::generate_random_key(buffer, sizeof buffer));
    EXPECT_EQ('\0', buffer[16]);
    EXPECT_EQ(16u, std::strlen(buffer));
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(is_letter(buffer[i])) << buffer[i];

    // A size of 1 leaves room only for the terminator.
    char one = 'x';
    ASSERT_EQ(&one, Vap::generate_random_key(&one, 1));
    EXPECT_EQ('\0', one);

    char untouched = 'x';
    // A size of 0, or a null buffer, yields nullptr, and nothing is written.
    EXPECT_EQ(nullptr, Vap::generate_random_key(&untouched, 0));
    EXPECT_EQ('x', untouched);
    EXPECT_EQ(nullptr, Vap::generate_random_key(nullptr, 17));
}

TEST(VapFbtKeys, EveryLetterOccursAndKeysDiffer)
{
    // 20000 letters: the chance that one of the 52 never shows is about
    // 52 * (51/52)^20000, far below anything observable.
    std::set<char> seen;
    std::set<std::string> keys;
    char buffer[17];
    // The 1250 keys of 16 letters each give the 20000 letters counted above.
    for (int i = 0; i < 1250; ++i) {
        Vap::generate_random_key(buffer, sizeof buffer);
        keys.insert(buffer);
        for (int j = 0; j < 16; ++j)
            seen.insert(buffer[j]);
    }
    EXPECT_EQ(52u, seen.size());
    for (char c : seen)
        EXPECT_TRUE(is_letter(c)) << c;
    // Every key is distinct. With 52^16 (about 2.9e27) possible keys, a repeat among 1250 is
    // vanishingly unlikely.
    EXPECT_EQ(1250u, keys.size());
}

}  // namespace
