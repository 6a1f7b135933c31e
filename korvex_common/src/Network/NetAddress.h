#pragma once
// An IPv4 or IPv6 address with a port, the network utilities and the scope guard that
// keeps the system's socket library started.

#include "KXExport.h"
#include <cstdint>
#include <string>
#include <vector>

namespace Network
{
class KX_EXPORT NetAddress
{
public:
    enum AddressType : int32_t
    {
        Invalid = 0,
        IPv4 = 2,
        IPv6 = 3
    };

    NetAddress() = default;
    // Copies 4 (IPv4) or 16 (IPv6) bytes; a null pointer leaves the address zero.
    NetAddress(const void* bytes, AddressType type, int port);

    AddressType GetType() const { return m_type; }
    const uint8_t* GetBytes() const { return m_bytes; }
    int GetPort() const { return m_port; }
    bool IsValid() const { return m_type != Invalid; }
    // The address an IPv4 or IPv6 literal writes ("127.0.0.1", "::1", also "[::1]"), with
    // port 0; invalid for any other text (a host name is no literal).
    static NetAddress FromLiteral(const std::string& text);
    bool Equals(const NetAddress& other, bool comparePorts) const;
    // Without a mask the prefix length is this address's port field (as the local
    // address list stores it).
    bool IsSameNetwork(const NetAddress& other, const NetAddress* mask) const;
    std::string ToString() const;
    std::wstring ToWString() const;

private:
    size_t ByteCount() const { return m_type == IPv4 ? 4 : (m_type == IPv6 ? 16 : 0); }

    AddressType m_type = Invalid;
    uint8_t m_bytes[16] = {};
    int32_t m_port = 0;
};

class Utils
{
public:
    // The first IPv4 address of the name with port 0, or an invalid address.
    static NetAddress DnsResolve(const std::string& hostName);
    // Every interface address (type 0 for all) with its prefix length in the port field,
    // longest prefix first.
    static std::vector<NetAddress> GetLocalAddresses(NetAddress::AddressType type);
};

// Keeps the socket library started for its lifetime; guards may nest. The sockets of
// this platform need no start-up, so the guard only marks the scope.
class NetworkUseGuard
{
public:
    NetworkUseGuard() = default;
    ~NetworkUseGuard() = default;
    NetworkUseGuard(const NetworkUseGuard&) = delete;
    NetworkUseGuard& operator=(const NetworkUseGuard&) = delete;
};
} // namespace Network
