/*
 * Pins down how IPv4 and IPv6 addresses print, compare and match by network, and how the machine's
 * own addresses and host names are turned into them. Two helpers build addresses from text, and
 * their port argument doubles as a prefix length where networks are compared without a mask. The
 * tests share no state; the last two depend on the host's interfaces and name resolution.
 */
#include "Network/NetAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace
{
using Network::NetAddress;

NetAddress V4(const char* text, int port = 0)
{
    in_addr bytes = {};
    inet_pton(AF_INET, text, &bytes);
    return NetAddress(&bytes, NetAddress::IPv4, port);
}

NetAddress V6(const char* text, int port = 0)
{
    in6_addr bytes = {};
    inet_pton(AF_INET6, text, &bytes);
    return NetAddress(&bytes, NetAddress::IPv6, port);
}

TEST(NetAddressTest, ToStringForms)
{
    EXPECT_EQ(V4("10.0.0.1").ToString(), "10.0.0.1");
    EXPECT_EQ(V4("10.0.0.1", 8080).ToString(), "10.0.0.1:8080");
    // An IPv6 port prints as a ninth hexadecimal group, 8080 being 0x1f90, while IPv4 keeps it
    // decimal. Port 0 is left out of both forms.
    EXPECT_EQ(V6("::1", 8080).ToString(), "0000:0000:0000:0000:0000:0000:0000:0001:1f90");
    EXPECT_EQ(V6("fe80::ab:cdef").ToString(), "fe80:0000:0000:0000:0000:0000:00ab:cdef");
    EXPECT_EQ(NetAddress(nullptr, NetAddress::Invalid, 80).ToString(), "Unknown Address Type");
    EXPECT_EQ(V6("::1", 8080).ToWString(), L"0000:0000:0000:0000:0000:0000:0000:0001:1f90");
    EXPECT_FALSE(NetAddress().IsValid());
    // Null bytes with a real type give the all-zero address, and the port is kept.
    EXPECT_EQ(NetAddress(nullptr, NetAddress::IPv4, 5).ToString(), "0.0.0.0:5");
}

TEST(NetAddressTest, EqualsComparesPortsOnlyWhenAsked)
{
    EXPECT_TRUE(V4("1.2.3.4", 80).Equals(V4("1.2.3.4", 81), false));
    EXPECT_FALSE(V4("1.2.3.4", 80).Equals(V4("1.2.3.4", 81), true));
    EXPECT_TRUE(V4("1.2.3.4", 80).Equals(V4("1.2.3.4", 80), true));
    EXPECT_FALSE(V4("1.2.3.4").Equals(V4("1.2.3.5"), false));
    // Both are all zeros, so only the type tells them apart.
    EXPECT_FALSE(V4("0.0.0.0").Equals(V6("::"), false));
    EXPECT_TRUE(NetAddress().Equals(NetAddress(), true));
}

TEST(NetAddressTest, SameNetworkWithMaskOrPrefix)
{
    // 254 is 11111110, making 23 bits: third octets 2 and 3 differ only in the bit left out, 4 in
    // one that counts.
    const NetAddress mask23 = V4("255.255.254.0");
    EXPECT_TRUE(V4("192.168.2.7").IsSameNetwork(V4("192.168.3.9"), &mask23));
    EXPECT_FALSE(V4("192.168.2.7").IsSameNetwork(V4("192.168.4.1"), &mask23));
    // Only the leading 0xFF bytes and the first other byte count: 8 bits here.
    const NetAddress holey = V4("255.0.255.0");
    EXPECT_TRUE(V4("10.1.2.3").IsSameNetwork(V4("10.200.9.9"), &holey));
    EXPECT_FALSE(V4("10.1.2.3").IsSameNetwork(V4("11.1.2.3"), &holey));
    // Without a mask the port field holds the prefix length.
    EXPECT_TRUE(V4("172.16.5.1", 12).IsSameNetwork(V4("172.31.0.1"), nullptr));
    // Twelve bits reach the upper half of the second octet: 16 and 31 both start with 0001, 32
    // with 0010.
    EXPECT_FALSE(V4("172.16.5.1", 12).IsSameNetwork(V4("172.32.0.1"), nullptr));
    EXPECT_TRUE(V4("1.1.1.1", 0).IsSameNetwork(V4("9.9.9.9"), nullptr));
    EXPECT_TRUE(V6("fd00:1::5", 64).IsSameNetwork(V6("fd00:1::9"), nullptr));
    EXPECT_FALSE(V6("fd00:1::5", 64).IsSameNetwork(V6("fd00:2::5"), nullptr));
    // Prefix 0 matches any IPv4 address, yet not one of another type.
    EXPECT_FALSE(V4("1.1.1.1").IsSameNetwork(V6("::1"), nullptr));
}

TEST(NetAddressTest, LocalAddressesByTypeLongestPrefixFirst)
{
    // Invalid as the filter asks for addresses of both types.
    const auto all = Network::Utils::GetLocalAddresses(NetAddress::Invalid);
    ASSERT_FALSE(all.empty());
    bool loopback = false;
    for (size_t i = 0; i < all.size(); ++i)
    {
        EXPECT_TRUE(all[i].IsValid());
        if (i > 0)
        {
            // The port field carries the prefix length here; equal neighbours are allowed.
            EXPECT_GE(all[i - 1].GetPort(), all[i].GetPort());
        }
        loopback = loopback || all[i].Equals(V4("127.0.0.1"), false);
    }
    EXPECT_TRUE(loopback);
    // An empty list passes, so a host without IPv6 does too.
    for (const auto type : {NetAddress::IPv4, NetAddress::IPv6})
        for (const NetAddress& address : Network::Utils::GetLocalAddresses(type))
            EXPECT_EQ(address.GetType(), type);
}

TEST(NetAddressTest, DnsResolve)
{
    const NetAddress local = Network::Utils::DnsResolve("localhost");
    EXPECT_EQ(local.GetType(), NetAddress::IPv4);
    EXPECT_EQ(local.GetPort(), 0);
    // Any 127.x.x.x address is accepted for localhost.
    EXPECT_EQ(local.GetBytes()[0], 127);
    // An empty name is refused locally, without asking a name server.
    EXPECT_FALSE(Network::Utils::DnsResolve("").IsValid());
}
} // namespace
