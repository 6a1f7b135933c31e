/*
 * Asks a DHCP server for the value of one option by sending an INFORM message over UDP and picking
 * the matching reply. QueryOption drives the exchange: it builds the message, sends it, and hands
 * each received datagram to ReadAnswer until one carries its transaction id. Every failure, from
 * no socket to no reply, ends in an empty string, just as an option missing from the reply does.
 */
#include "platform/DhcpClient.h"

#include "CUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
constexpr size_t TransactionIdOffset = 4;
constexpr size_t FlagsOffset = 10;
constexpr size_t CookieOffset = 236;
constexpr size_t OptionsOffset = 240;
constexpr unsigned char CookieByte = 0x63;
constexpr unsigned char MessageTypeOption = 53;
constexpr unsigned char ParameterRequestOption = 55;
constexpr unsigned char DhcpInform = 8;
constexpr unsigned char EndOption = 0xFF;

// Owns the descriptor, so each early return in QueryOption closes it. Copying is barred because
// two owners would close the same descriptor twice.
class UdpSocket
{
public:
    UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// The byte order does not matter to the match, as long as the message and the check in ReadAnswer
// both write the id through here.
void PutTransactionId(unsigned char* bytes, uint32_t id)
{
    CUtils::PutLittleEndian32(bytes, id);
}
} // namespace

namespace DhcpClient
{
std::string BuildInformMessage(uint32_t transactionId, int optionCode)
{
    std::string message(InformMessageSize, '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&message[0]);
    bytes[0] = 1; // request
    bytes[1] = 1; // Ethernet
    bytes[2] = 6; // hardware address length
    PutTransactionId(bytes + TransactionIdOffset, transactionId);
    bytes[FlagsOffset] = 0x80; // broadcast flag
    // Lands at offset 236: the cookie fills 236 to 239, the message type 240 to 242, the one-entry
    // request list 243 to 245, and the end mark 246. InformMessageSize must therefore be at least
    // 247.
    const unsigned char tail[] = {0x63,
                                  0x82,
                                  0x53,
                                  0x63,
                                  MessageTypeOption,
                                  1,
                                  DhcpInform,
                                  ParameterRequestOption,
                                  1,
                                  static_cast<unsigned char>(optionCode),
                                  EndOption};
    std::copy(std::begin(tail), std::end(tail), bytes + CookieOffset);
    return message;
}

// True means the datagram answers this transaction, even when the option is not in it; value is
// then empty.
bool ReadAnswer(const unsigned char* data, size_t length, uint32_t transactionId, int optionCode,
                std::string& value)
{
    value.clear();
    unsigned char id[4];
    PutTransactionId(id, transactionId);
    // The length test comes first, since it keeps the id and cookie reads inside the datagram.
    if (length < OptionsOffset || !std::equal(id, id + 4, data + TransactionIdOffset) ||
        data[CookieOffset] != CookieByte || data[CookieOffset + 3] != CookieByte)
        return false;
    // Each option: code, length, value; one running past the datagram ends the walk.
    for (size_t at = OptionsOffset; at + 2 <= length;)
    {
        const size_t size = data[at + 1];
        if (at + 2 + size > length)
            break;
        if (data[at] == optionCode)
        {
            value.assign(reinterpret_cast<const char*>(data + at + 2), size);
            break;
        }
        // An option of length 4 at offset 240 puts the next one at 246.
        at += 2 + size;
    }
    return true;
}

std::string QueryOption(int optionCode, const Endpoint& endpoint)
{
    UdpSocket socket;
    if (socket.Fd() < 0)
        return std::string();
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(endpoint.clientPort));
    // A taken client port (the system's DHCP client) only means no answer arrives.
    (void)::bind(socket.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const int on = 1;
    (void)::setsockopt(socket.Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // 1500 ms becomes 1 s and 500000 us. The limit applies to each receive anew, and zero would
    // mean waiting without end.
    timeval timeout = {};
    timeout.tv_sec = endpoint.answerTimeoutMs / 1000;
    timeout.tv_usec = (endpoint.answerTimeoutMs % 1000) * 1000;
    (void)::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const uint32_t transactionId = static_cast<uint32_t>(CUtils::GetCurrentTimeMicro());
    const std::string message = BuildInformMessage(transactionId, optionCode);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(endpoint.serverPort));
    if (::inet_pton(AF_INET, endpoint.serverAddress.c_str(), &server.sin_addr) != 1)
        return std::string();
    if (::sendto(socket.Fd(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server) < 0)
        return std::string();

    unsigned char buffer[AnswerBufferSize];
    std::string value;
    // Other DHCP traffic can reach this port, so replies with a foreign id are skipped, up to a
    // fixed number of reads.
    for (int read = 0; read < MaxAnswersRead; ++read)
    {
        const ssize_t received = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
        if (received <= 0)
            break;
        if (ReadAnswer(buffer, static_cast<size_t>(received), transactionId, optionCode, value))
            break;
    }
    return value;
}
} // namespace DhcpClient
