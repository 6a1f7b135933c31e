#pragma once
// The machine's network tables: listening TCP ports and the addresses of the network
// interfaces (on this platform from /proc/net and getifaddrs).

#include <cstdint>
#include <vector>

namespace NetworkTables
{
struct InterfaceAddress
{
    int family = 0;         // AF_INET or AF_INET6
    uint8_t bytes[16] = {}; // network order; IPv4 uses the first 4
    int prefixLength = 0;   // on-link prefix taken from the interface's mask
};

// True when a TCP socket listens on the port (IPv6 table first, then IPv4), and also
// when the tables cannot be read: a port we cannot prove free is treated as taken.
bool IsTcpPortListening(int port);

// Every address of every interface; empty when the interfaces cannot be listed.
std::vector<InterfaceAddress> GetInterfaceAddresses();
} // namespace NetworkTables
