// The rules by which a port admits connections and TLS handshakes, with
// small shares so that each case is a handful of connections: the share of
// an address, room made from the address holding the most (idle before
// waiting, never a busy one), the hosts of one IPv6 /64, and the
// handshakes' bounds per address, per second and in all, with the room
// kept for addresses answered before.
#include "PeerAdmission.h"
#include "TlsHandshakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace {

PeerAdmission::Key key(uintptr_t n)
{
    return reinterpret_cast<PeerAdmission::Key>(n);
}

PeerAddress v4(const char* text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return PeerAddress::ipv4(ntohl(address.s_addr));
}

PeerAddress v6(const char* text)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &address.sin6_addr);
    return PeerAddress::host_of_sockaddr(reinterpret_cast<const sockaddr*>(&address),
                                         sizeof address);
}

TEST(PeerAdmission, AddressesAreGroupedByHostAndIpv6Network)
{
    EXPECT_EQ("192.0.2.7", v4("192.0.2.7").text());
    EXPECT_EQ("2001:db8::5", v6("2001:db8::5").text());
    EXPECT_EQ("2001:db8::/64", v6("2001:db8::5").group().text());
    EXPECT_EQ(v6("2001:db8::5").group(), v6("2001:db8::1:2:3:4").group());
    EXPECT_NE(v6("2001:db8::5").group(), v6("2001:db8:0:1::5").group());
    EXPECT_NE(v6("2001:db8::5"), v6("2001:db8::6"));
    // ::1 and IPv4-mapped addresses are hosts of their own.
    EXPECT_EQ("::1", v6("::1").group().text());
    EXPECT_EQ(v4("192.0.2.7"), v6("::ffff:192.0.2.7").group());
}

TEST(PeerAdmission, AnAddressBeyondItsShareIsRefusedAndOthersAreNotTouched)
{
    PeerAdmission admission("Test", 3, 10);
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(admission.admit(key(i), v4("192.0.2.1"), 0).admitted);
    const PeerAdmission::Decision over = admission.admit(key(4), v4("192.0.2.1"), 0);
    EXPECT_FALSE(over.admitted);
    EXPECT_EQ(nullptr, over.victim);
    EXPECT_TRUE(admission.admit(key(5), v4("192.0.2.2"), 0).admitted);
    EXPECT_EQ(3u, admission.connections(v4("192.0.2.1")));
    // A peer without an address is gone already: nothing is counted for it.
    EXPECT_FALSE(admission.admit(key(6), PeerAddress(), 0).admitted);
    admission.forget(key(1));
    EXPECT_TRUE(admission.admit(key(7), v4("192.0.2.1"), 0).admitted);
    EXPECT_EQ(4u, admission.counted());
}

TEST(PeerAdmission, AFullHouseMakesRoomFromTheAddressHoldingTheMost)
{
    PeerAdmission admission("Test", 3, 5);
    // .1 holds 3 (its first busy, its second waiting, its third idle), .2
    // holds 2.
    admission.admit(key(1), v4("192.0.2.1"), 0);
    admission.admit(key(2), v4("192.0.2.1"), 0);
    admission.admit(key(3), v4("192.0.2.2"), 0);
    admission.admit(key(4), v4("192.0.2.1"), 0);
    admission.admit(key(5), v4("192.0.2.2"), 0);
    admission.set_state(key(1), PeerAdmission::State::kBusy);
    admission.set_state(key(2), PeerAdmission::State::kWaiting);
    // An idle connection goes before a waiting one, even a newer one.
    PeerAdmission::Decision made = admission.admit(key(6), v4("192.0.2.3"), 0);
    EXPECT_TRUE(made.admitted);
    EXPECT_EQ(key(4), made.victim);
    // .1 and .2 now hold 2 each: of them an idle one, .2's first.
    made = admission.admit(key(7), v4("192.0.2.3"), 0);
    EXPECT_EQ(key(3), made.victim);
    // .1 and .3 hold 2 each: .3's idle one before .1's waiting one.
    made = admission.admit(key(8), v4("192.0.2.4"), 0);
    EXPECT_EQ(key(6), made.victim);
    // .1 holds the most: its waiting one goes, its busy one never.
    made = admission.admit(key(9), v4("192.0.2.5"), 0);
    EXPECT_EQ(key(2), made.victim);
    // One each: the one that has waited longest, where a connection whose
    // transaction ended waits at the back again.
    admission.restart(key(5));
    made = admission.admit(key(10), v4("192.0.2.6"), 0);
    EXPECT_EQ(key(7), made.victim);
    for (uintptr_t k : {5, 8, 9, 10})
        admission.set_state(key(k), PeerAdmission::State::kBusy);
    made = admission.admit(key(11), v4("192.0.2.7"), 0);
    EXPECT_FALSE(made.admitted);
    EXPECT_EQ(nullptr, made.victim);
}

TEST(PeerAdmission, AHostOfAFullNetworkTakesRoomFromTheHostHoldingTheMost)
{
    PeerAdmission admission("Test", 4, 100);
    // One host holds its /64's share: it gets no more...
    for (uintptr_t i = 1; i <= 4; ++i)
        EXPECT_TRUE(admission.admit(key(i), v6("2001:db8::2"), 0).admitted);
    EXPECT_FALSE(admission.admit(key(5), v6("2001:db8::2"), 0).admitted);
    // ...but another host of it gets in, for the room of its oldest.
    PeerAdmission::Decision made = admission.admit(key(6), v6("2001:db8::3"), 0);
    EXPECT_TRUE(made.admitted);
    EXPECT_EQ(key(1), made.victim);
    made = admission.admit(key(7), v6("2001:db8::3"), 0);
    EXPECT_EQ(key(2), made.victim);
    // Two each: neither takes from the other.
    EXPECT_FALSE(admission.admit(key(8), v6("2001:db8::3"), 0).admitted);
    EXPECT_FALSE(admission.admit(key(9), v6("2001:db8::2"), 0).admitted);
    // A third host does, from the older of the two holding the most.
    made = admission.admit(key(10), v6("2001:db8::4"), 0);
    EXPECT_EQ(key(3), made.victim);
    EXPECT_EQ(4u, admission.connections(v6("2001:db8::9").group()));
    // Another network is not touched.
    EXPECT_TRUE(admission.admit(key(11), v6("2001:db8:0:1::2"), 0).admitted);
}

TEST(TlsHandshakes, BoundedPerAddressPerSecondAndInAllWithRoomForAddressesAnsweredBefore)
{
    TlsHandshakes handshakes("Test");
    const PeerAddress one = v4("192.0.2.1");
    // In progress at once: 8.
    for (size_t i = 0; i < TlsHandshakes::kPerAddress; ++i)
        EXPECT_TRUE(handshakes.begin(one, 1000));
    EXPECT_FALSE(handshakes.begin(one, 1000));
    handshakes.end(one, false, 1000);
    EXPECT_TRUE(handshakes.begin(one, 1000));
    for (size_t i = 0; i < TlsHandshakes::kPerAddress; ++i)
        handshakes.end(one, false, 1000);
    // Begun: 32 at once (9 so far), then 16 a second.
    int begun = 9;
    while (handshakes.begin(one, 1000)) {
        handshakes.end(one, false, 1000);
        ++begun;
    }
    EXPECT_EQ(32, begun);
    int later = 0;
    while (handshakes.begin(one, 2000)) {
        handshakes.end(one, false, 2000);
        ++later;
    }
    EXPECT_EQ(16, later);

    // In all: 96 for addresses never answered, 128 for one answered before.
    TlsHandshakes all("Test");
    const PeerAddress answered = v4("192.0.2.200");
    ASSERT_TRUE(all.begin(answered, 0));
    all.end(answered, true, 0);
    int taken = 0;
    for (int a = 1; a <= 16; ++a)
        for (size_t i = 0; i < TlsHandshakes::kPerAddress; ++i)
            taken += all.begin(v4(("198.51.100." + std::to_string(a)).c_str()), 10) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(TlsHandshakes::kTotal - TlsHandshakes::kReserved), taken);
    EXPECT_FALSE(all.begin(v4("203.0.113.1"), 10));
    // An address answered before takes one of the other 32, and no more.
    EXPECT_TRUE(all.begin(answered, 10));
    EXPECT_FALSE(all.begin(answered, 10));
    // Remembered for an hour.
    all.end(answered, false, 10);
    EXPECT_FALSE(all.begin(answered, 10 + TlsHandshakes::kRememberMs));
}

TEST(TlsHandshakes, AddressesAnsweredOnceShareTheReserveAndLeaveItToTheOthers)
{
    TlsHandshakes all("Test");
    const auto address = [](int a) { return v4(("198.51.100." + std::to_string(a)).c_str()); };
    const PeerAddress operator_address = v4("192.0.2.200");
    // The operator and 16 addresses of one peer, each answered once.
    for (int a = 0; a <= 16; ++a) {
        const PeerAddress who = a == 0 ? operator_address : address(a);
        ASSERT_TRUE(all.begin(who, 0));
        all.end(who, true, 0);
    }
    // The 16 hold all they may, asking in turns: 96 of the open part and 1
    // each of the reserve; they keep asking, and beginning again what ends.
    int held = 0;
    for (size_t i = 0; i < TlsHandshakes::kPerAddress; ++i)
        for (int a = 1; a <= 16; ++a)
            held += all.begin(address(a), 10) ? 1 : 0;
    EXPECT_EQ(96 + 16, held);
    for (int a = 1; a <= 16; ++a) {
        EXPECT_FALSE(all.begin(address(a), 10)) << a;
        all.end(address(a), false, 20);
        EXPECT_TRUE(all.begin(address(a), 20)) << a;
        EXPECT_FALSE(all.begin(address(a), 20)) << a;
    }
    // An address never answered is refused; the operator is served, with
    // one handshake at a time while the rest is full.
    EXPECT_FALSE(all.begin(v4("203.0.113.1"), 20));
    EXPECT_TRUE(all.begin(operator_address, 20));
    EXPECT_FALSE(all.begin(operator_address, 20));
    all.end(operator_address, true, 30);
    EXPECT_TRUE(all.begin(operator_address, 30));
    // When the others give the open part back, anyone may take it again.
    for (int a = 1; a <= 16; ++a)
        for (size_t i = 0; i < TlsHandshakes::kPerAddress; ++i)
            all.end(address(a), false, 40);
    EXPECT_EQ(1u, all.in_progress());
    EXPECT_TRUE(all.begin(v4("203.0.113.1"), 40));
}

}  // namespace
