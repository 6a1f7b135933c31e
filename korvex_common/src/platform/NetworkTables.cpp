/*
 * Answers two questions from the system's own tables: whether a TCP port has a listener, and which
 * addresses the interfaces carry. The port check scans the text tables under /proc/net row by row
 * and stops at the first match. The address list walks the chain getifaddrs allocates and copies
 * what it needs into plain values, so nothing returned points into that chain. No state is kept
 * between calls, so each result is a snapshot of that moment.
 */
#include "platform/NetworkTables.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

namespace NetworkTables
{
namespace
{
// The state column of /proc/net/tcp that means a listening socket.
constexpr unsigned long TcpListenState = 0x0A;

// Unreadable is kept apart from NotFound so that the caller can decide, table by table, what a
// missing table means.
enum class TableResult
{
    Found,
    NotFound,
    Unreadable
};

TableResult FindListeningPort(const char* table, int port)
{
    std::ifstream in(table);
    if (!in)
        return TableResult::Unreadable;
    std::string line;
    std::getline(in, line); // column titles
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // Only the first four columns matter; a row with fewer is skipped.
        if (!(fields >> slot >> local >> remote >> state))
            continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        // The local column is address:port in hexadecimal, so "0100007F:1F90" gives 0x1F90, port
        // 8080. The address part is not looked at, so a listener on any local address counts.
        const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (std::strtoul(state.c_str(), nullptr, 16) == TcpListenState && static_cast<int>(localPort) == port)
            return TableResult::Found;
    }
    return TableResult::NotFound;
}

int PrefixLength(const uint8_t* mask, size_t size)
{
    int bits = 0;
    for (size_t i = 0; i < size; ++i)
        for (int bit = 7; bit >= 0; --bit)
            if (mask[i] & (1u << bit))
                ++bits;
    return bits;
}
} // namespace

bool IsTcpPortListening(int port)
{
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"})
    {
        const TableResult result = FindListeningPort(table, port);
        if (result == TableResult::Found)
            return true;
        // A machine without IPv6 has no tcp6 table; only an unreadable IPv4 table counts as taken.
        if (result == TableResult::Unreadable && std::strcmp(table, "/proc/net/tcp") == 0)
            return true;
    }
    return false;
}

std::vector<InterfaceAddress> GetInterfaceAddresses()
{
    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
        // getifaddrs may list an interface entry without an address, so the pointer is tested
        // before the family is read.
        if (!entry->ifa_addr)
            continue;
        InterfaceAddress address;
        address.family = entry->ifa_addr->sa_family;
        if (address.family == AF_INET)
        {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // The address is already in network order and is copied unchanged; the other 12 bytes
            // stay zero. Without a netmask the prefix length stays 0.
            std::memcpy(address.bytes, &in4->sin_addr, 4);
            if (entry->ifa_netmask)
                address.prefixLength =
                    PrefixLength(reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr),
                                 4);
        }
        else if (address.family == AF_INET6)
        {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(address.bytes, &in6->sin6_addr, 16);
            if (entry->ifa_netmask)
                address.prefixLength =
                    PrefixLength(reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr),
                                 16);
        }
        else
        {
            // Other families, such as the link-layer entries Linux lists, are left out.
            continue;
        }
        addresses.push_back(address);
    }
    // The list belongs to this function and is freed once, after the last entry has been copied.
    freeifaddrs(list);
    return addresses;
}
} // namespace NetworkTables
