#pragma once
// Asks the DHCP servers of the local network for one option with a DHCPINFORM
// broadcast (UDP, client port 68, server port 67).

#include <cstddef>
#include <cstdint>
#include <string>

namespace DhcpClient
{
constexpr size_t InformMessageSize = 247;
// Receive buffer of one answer; longer datagrams are cut.
constexpr size_t AnswerBufferSize = 752;
// Datagrams read before the search gives up.
constexpr int MaxAnswersRead = 11;
// Wait for each answer; short on purpose: the query must not delay a proxy lookup.
constexpr int AnswerTimeoutMs = 3;
constexpr int ServerPort = 67;
constexpr int ClientPort = 68;

// Where the query goes and how long each read waits.
struct Endpoint
{
    std::string serverAddress = "255.255.255.255";
    int serverPort = ServerPort;
    int clientPort = ClientPort; // 0 = any free port
    int answerTimeoutMs = AnswerTimeoutMs;
};

// The DHCPINFORM message asking for one option, with the transaction id.
std::string BuildInformMessage(uint32_t transactionId, int optionCode);

// Looks at one received datagram. False when it does not answer the transaction (other
// id, no magic cookie, too short): the next datagram is read. True when it does; value
// then holds the option's bytes, or stays empty when the answer lacks the option.
bool ReadAnswer(const unsigned char* data, size_t length, uint32_t transactionId, int optionCode,
                std::string& value);

// Sends the query and returns the option's value from the first matching answer, or an
// empty text. Socket set-up errors are ignored (the query then simply finds nothing).
std::string QueryOption(int optionCode, const Endpoint& endpoint = Endpoint());
} // namespace DhcpClient
