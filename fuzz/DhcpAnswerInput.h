#pragma once
// The checks of the DHCP fuzz target, shared with the regression test that replays its
// findings. The input is a datagram as the network hands it to DhcpClient::ReadAnswer; the
// option asked for is the datagram's first byte, and the transaction id the one it carries
// (an answer to another transaction is looked at as well: every eighth byte value asks with
// another id).
//
// An answer taken is one of the transaction with its magic cookie, and the option's value
// lies inside the datagram's options.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "platform/DhcpClient.h"

#include <cstring>
#include <string>

namespace KorvexFuzz
{
inline std::string CheckDhcpAnswerInput(const std::string& input)
{
    // The receive buffer cuts longer datagrams.
    const std::string datagram = input.substr(0, DhcpClient::AnswerBufferSize);
    const auto* bytes = reinterpret_cast<const unsigned char*>(datagram.data());
    const int option = datagram.empty() ? 252 : bytes[0];
    uint32_t transactionId = 0;
    if (datagram.size() >= 8)
        transactionId = CUtils::GetLittleEndian32(bytes + 4);
    if (option % 8 == 7)
        transactionId ^= 1;
    std::string value = "stale";
    const bool taken = DhcpClient::ReadAnswer(bytes, datagram.size(), transactionId, option, value);
    if (!taken)
        return value.empty() ? "" : "a datagram not taken left a value";
    if (datagram.size() < 240 || CUtils::GetLittleEndian32(bytes + 4) != transactionId || bytes[236] != 0x63 ||
        bytes[239] != 0x63)
        return "a datagram of another transaction, or without its cookie, was taken";
    if (value.size() > 255 || (!value.empty() && datagram.find(value, 240) == std::string::npos))
        return "the option's value is not one of the datagram's options";
    return "";
}
} // namespace KorvexFuzz
