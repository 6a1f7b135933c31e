/*
 * Stores addresses as raw bytes in network order, converts them from and to text, and compares
 * them whole or by prefix. The port field has two uses: GetLocalAddresses puts an interface's
 * prefix length there, and IsSameNetwork reads it back when it gets no mask. Failed parsing or
 * resolving yields an invalid address rather than an exception.
 */
#include "Network/NetAddress.h"

#include "platform/NetworkTables.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Network
{
NetAddress::NetAddress(const void* bytes, AddressType type, int port) : m_type(type), m_port(port)
{
    // ByteCount reads m_type, which the initializer list has already set; for Invalid it is 0 and
    // nothing is copied.
    if (bytes)
        std::memcpy(m_bytes, bytes, ByteCount());
}

bool NetAddress::Equals(const NetAddress& other, bool comparePorts) const
{
    // The types must match first, since ByteCount measures this address only.
    if (m_type != other.m_type || std::memcmp(m_bytes, other.m_bytes, ByteCount()) != 0)
        return false;
    return !comparePorts || m_port == other.m_port;
}

bool NetAddress::IsSameNetwork(const NetAddress& other, const NetAddress* mask) const
{
    if (m_type != other.m_type)
        return false;
    const size_t count = ByteCount();
    int bits = m_port;
    if (mask)
    {
        bits = 0;
        for (size_t i = 0; i < count; ++i)
        {
            if (mask->m_bytes[i] == 0xFF)
            {
                bits += 8;
                continue;
            }
            for (int bit = 7; bit >= 0; --bit)
                if (mask->m_bytes[i] & (1u << bit))
                    ++bits;
            break;
        }
    }
    for (size_t i = 0; i < count && bits > 0; ++i, bits -= 8)
    {
        // With 20 bits, two bytes compare whole and the third under 0xFF << 4, that is 0xF0. A
        // prefix of 0 skips the loop, so any two addresses of one type match.
        const uint8_t byteMask = bits > 7 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((m_bytes[i] & byteMask) != (other.m_bytes[i] & byteMask))
            return false;
    }
    return true;
}

NetAddress NetAddress::FromLiteral(const std::string& text)
{
    const std::string bare =
        text.size() > 2 && text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, bare.c_str(), bytes) == 1)
        return NetAddress(bytes, IPv4, 0);
    if (::inet_pton(AF_INET6, bare.c_str(), bytes) == 1)
        return NetAddress(bytes, IPv6, 0);
    return NetAddress();
}

std::string NetAddress::ToString() const
{
    char text[64];
    std::string out;
    if (m_type == IPv4)
    {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", m_bytes[0], m_bytes[1], m_bytes[2], m_bytes[3]);
        out = text;
    }
    else if (m_type == IPv6)
    {
        // All eight groups are written with leading zeros and no "::" shortening.
        for (int group = 0; group < 8; ++group)
        {
            std::snprintf(text, sizeof text, group ? ":%02x%02x" : "%02x%02x", m_bytes[group * 2],
                          m_bytes[group * 2 + 1]);
            out += text;
        }
    }
    else
    {
        return "Unknown Address Type";
    }
    if (m_port > 0)
    {
        std::snprintf(text, sizeof text, m_type == IPv4 ? ":%d" : ":%x", m_port);
        out += text;
    }
    return out;
}

std::wstring NetAddress::ToWString() const
{
    const std::string text = ToString();
    // Widening char by char is enough because ToString produces ASCII only.
    return std::wstring(text.begin(), text.end());
}

NetAddress Utils::DnsResolve(const std::string& hostName)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &result) != 0 || !result)
        return NetAddress();
    NetAddress address;
    if (result->ai_family == AF_INET)
        address =
            NetAddress(&reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr, NetAddress::IPv4, 0);
    // The constructor has copied the bytes, so address outlives the list.
    freeaddrinfo(result);
    return address;
}

std::vector<NetAddress> Utils::GetLocalAddresses(NetAddress::AddressType type)
{
    std::vector<NetAddress> addresses;
    for (const NetworkTables::InterfaceAddress& entry : NetworkTables::GetInterfaceAddresses())
    {
        const NetAddress::AddressType entryType =
            entry.family == AF_INET ? NetAddress::IPv4 : NetAddress::IPv6;
        if (type != NetAddress::Invalid && type != entryType)
            continue;
        addresses.emplace_back(entry.bytes, entryType, entry.prefixLength);
    }
    // Longest prefix first lets a scan meet a /24 before a /16 that contains it; equal prefixes
    // keep the system's order.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const NetAddress& a, const NetAddress& b) { return a.GetPort() > b.GetPort(); });
    return addresses;
}
} // namespace Network
