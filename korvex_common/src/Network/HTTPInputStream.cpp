#include "Network/HTTPInputStream.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/NetworkExceptions.h"
#include "text/HexDigits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
// The connection is read in blocks of this size.
constexpr size_t FillBlockSize = 65536;
// A chunk size line (size and extensions) longer than this is not one.
constexpr size_t MaxChunkLineSize = 4096;
// Code of "Connection closed before headers was received." (0xFB537901 as a signed value).
constexpr int HeadersConnectionClosedCode = -78415615;
// What a read of the connection answers when its time-out passes.
constexpr int64_t ReadTimedOut = -2;
constexpr int HeadTooLargeStatus = 431;
constexpr int BodyTooLargeStatus = 413;
constexpr int BadRequestStatus = 400;
// A message that does not keep coming.
constexpr int RequestTimeoutStatus = 408;
// A transfer coding the server does not implement.
constexpr int NotImplementedStatus = 501;
constexpr size_t MessageBufferSize = 256;
const std::string LineBlanks = " \r\n\t";

[[noreturn]] void ThrowBadFraming(const char* message)
{
    throw Network::KXHTTPRefusedException(BadRequestStatus, 0, message);
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one length that every Content-Length field (and every item of a field listing
// several) states, or -1 without the field. Values that differ or are not a decimal
// number make the message's end unknowable: a peer reading it otherwise would take part
// of the body for the next message.
int64_t ContentLength(const HTTPHeaders& head)
{
    int64_t length = -1;
    for (const std::string& field : head.GetHeaders("Content-Length"))
    {
        size_t start = 0;
        for (;;)
        {
            const size_t comma = field.find(',', start);
            const std::string item = CUtils::Trim(field.substr(start, comma - start), LineBlanks);
            if (!AllDigits(item))
            {
                if (CUtils::IsIntegerNumber(item.c_str()) && item[0] == '-')
                    ThrowBadFraming("Invalid request. Invalid content length value");
                ThrowBadFraming("Invalid request. Unexpected content length value");
            }
            // Too many digits for 64 bits counts as invalid, like a negative value.
            const int64_t value = item.size() > 18 ? -1 : CUtils::ToLongLong(item.c_str(), 10, -1);
            if (value < 0)
                ThrowBadFraming("Invalid request. Invalid content length value");
            if (length >= 0 && value != length)
                ThrowBadFraming("Invalid request. Conflicting content length values");
            length = value;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    return length;
}

// A chunk size: hexadecimal digits (an optional "0x" first), stopping at the first other
// character, so extensions after ";" are ignored. At most 32 bits.
uint32_t ParseChunkSize(const std::string& line)
{
    size_t i = 0;
    if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X') && HexDigitValue(line[2]) >= 0)
        i = 2;
    uint64_t value = 0;
    const size_t first = i;
    for (; i < line.size() && HexDigitValue(line[i]) >= 0; ++i)
    {
        value = value * 16 + static_cast<uint64_t>(HexDigitValue(line[i]));
        if (value > 0xFFFFFFFFull)
            ThrowBadFraming("Invalid chunk size");
    }
    if (i == first)
        ThrowBadFraming("Invalid chunk size");
    return static_cast<uint32_t>(value);
}

// A line of a head or trailer section that starts with a blank continues the line before
// it (obsolete line folding), or follows a start line that should have been the last of
// its kind. Readers that join such a line to its field, take it for a field of its own or
// drop it disagree on what the message says ("Transfer-Encoding:" folded onto "chunked"
// reads as no coding at all): a request with one is refused, and in a response each fold
// reads as the blanks it stands for. The section ends at the first empty line, at `end`.
void UnfoldOrRefuse(std::string& section, size_t end, bool isRequest)
{
    for (size_t lineEnd = section.find("\r\n"); lineEnd < end; lineEnd = section.find("\r\n", lineEnd + 2))
    {
        const char next = section[lineEnd + 2];
        if (next != ' ' && next != '\t')
            continue;
        if (isRequest)
            ThrowBadFraming("Invalid request. Folded header line");
        section[lineEnd] = ' ';
        section[lineEnd + 1] = ' ';
    }
}

// A request head whose bytes a peer may read otherwise than this reader does: a NUL, or
// a CR or LF that does not end a line (one reader ends the line there, another keeps it
// in the value), is refused. The section ends with the line end at `end`.
void RefuseStrayControls(const std::string& section, size_t end)
{
    const size_t last = end + 2; // past the last line's end
    for (size_t i = 0; i < last; ++i)
    {
        const char c = section[i];
        if (c == '\0')
            ThrowBadFraming("Invalid request. NUL in the head");
        if ((c == '\r' && section[i + 1] != '\n') || (c == '\n' && (i == 0 || section[i - 1] != '\r')))
            ThrowBadFraming("Invalid request. CR or LF inside a line of the head");
    }
}

void ThrowHeadTooLarge()
{
    throw Network::KXHTTPLimitException(HeadTooLargeStatus, "HTTP head exceeds the size limit");
}
} // namespace

HTTPInputStream::HTTPInputStream(InputStream* source, const std::string& requestMethod)
    : m_source(source), m_requestMethod(requestMethod)
{
}

HTTPInputStream::~HTTPInputStream() = default;

std::string HTTPInputStream::ReadBodyInMemory(InputStream& body, int64_t limit)
{
    std::string content;
    const std::unique_ptr<char[]> block(new char[FillBlockSize]); // no need to zero it
    for (;;)
    {
        const int64_t count = body.Read(block.get(), FillBlockSize);
        if (count < 0)
            break;
        if (static_cast<int64_t>(content.size()) + count > limit)
            throw Network::KXHTTPLimitException(BodyTooLargeStatus, "HTTP body exceeds the size limit");
        content.append(block.get(), static_cast<size_t>(count));
    }
    return content;
}

void HTTPInputStream::CheckOpen() const
{
    if (m_closed)
        throw KXIOException(0, "HTTPInputStream is already closed");
}

void HTTPInputStream::SetProgressBound(int waitMs, int bytesPerSecond, int leftMs)
{
    m_progressWaitMs = std::max(waitMs, 0);
    m_progressRate = std::max(bytesPerSecond, 0);
    m_progressLeftUs = int64_t(leftMs < 0 ? m_progressWaitMs : std::min(leftMs, m_progressWaitMs)) * 1000;
}

int64_t HTTPInputStream::Fill()
{
    // One block for the stream's life, left uninitialised: growing the buffer string by a
    // block would zero 64 KiB on every read, however little arrives.
    if (!m_block)
        m_block.reset(new char[FillBlockSize]);
    int timeoutMs = m_readTimeoutMs;
    if (m_hasDeadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline -
                                                                                std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return ReadTimedOut;
        if (timeoutMs <= 0 || left < timeoutMs)
            timeoutMs = static_cast<int>(left);
    }
    if (m_progressWaitMs == 0)
    {
        const int64_t count = m_source->ReadTimeout(m_block.get(), FillBlockSize, timeoutMs);
        if (count > 0)
            m_buffer.append(m_block.get(), static_cast<size_t>(count));
        NoteFailure(count);
        return count;
    }
    // Only the time spent waiting for the peer counts, not the time its reader takes.
    const int64_t leftMs = (m_progressLeftUs + 999) / 1000;
    if (leftMs <= 0)
        ThrowTooSlow();
    const bool boundedByProgress = timeoutMs <= 0 || leftMs <= timeoutMs;
    if (boundedByProgress)
        timeoutMs = static_cast<int>(leftMs);
    const auto start = std::chrono::steady_clock::now();
    const int64_t count = m_source->ReadTimeout(m_block.get(), FillBlockSize, timeoutMs);
    m_progressLeftUs -=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (count > 0)
    {
        m_buffer.append(m_block.get(), static_cast<size_t>(count));
        const int64_t earnedUs = m_progressRate > 0 ? count * 1000000 / m_progressRate : 0;
        m_progressLeftUs = std::min(m_progressLeftUs + earnedUs, int64_t(m_progressWaitMs) * 1000);
    }
    else if (count == ReadTimedOut && boundedByProgress)
        ThrowTooSlow();
    NoteFailure(count);
    return count;
}

void HTTPInputStream::NoteFailure(int64_t count)
{
    // A source that failed (a reset, a TLS connection cut without its close alert) reads as
    // closed from then on: the failure is kept, so that no later read takes it for the end.
    if (count < 0 && count != ReadTimedOut && m_sourceFailure == 0)
        m_sourceFailure = count;
}

void HTTPInputStream::SetReadDeadline(int fromNowMs)
{
    m_hasDeadline = fromNowMs >= 0;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(fromNowMs, 0));
}

void HTTPInputStream::ThrowTooSlow()
{
    throw Network::KXHTTPRefusedException(RequestTimeoutStatus, ETIMEDOUT, "HTTP message arrives too slowly");
}

HTTPHeaders* HTTPInputStream::ReadHeaders()
{
    CheckOpen();
    // In chunked mode -1 means "the next chunk header is still to come".
    if (m_mode != Undecided && m_remaining != 0)
        throw KXException(0, "Repeated read of headers while body was not fully read");
    m_head.reset(new HTTPHeaders);
    m_mode = Undecided;
    m_remaining = -2;
    m_bodyLength = -2;
    m_chunkDataEnded = false;
    const size_t limit = m_limits.maxHeadSize;
    for (;;)
    {
        const size_t end = m_buffer.find("\r\n\r\n");
        if (end != std::string::npos && end <= limit)
        {
            // Counted before parsing: thousands of tiny fields would cost more to index
            // than their bytes suggest.
            const auto lines = static_cast<size_t>(std::count(m_buffer.begin(), m_buffer.begin() + end, '\n'));
            if (lines > m_limits.maxHeadFields)
                ThrowHeadTooLarge();
            const bool isRequest = m_requestMethod.empty();
            if (isRequest)
                RefuseStrayControls(m_buffer, end);
            UnfoldOrRefuse(m_buffer, end, isRequest);
            const int length = m_head->Parse(m_buffer, true); // up to the first empty line
            m_buffer.erase(0, static_cast<size_t>(length));
            // Two Host fields leave the target's server unknown.
            if (isRequest && m_head->GetHeaders("Host").size() > 1)
                ThrowBadFraming("Invalid request. More than one Host field");
            return m_head.get();
        }
        if (m_buffer.size() > limit)
            ThrowHeadTooLarge();
        const int64_t count = Fill();
        if (count == -2)
            throw KXIOException(-2, "Receiving headers timedout.");
        if (count == 0)
            throw KXIOException(HeadersConnectionClosedCode,
                                "Connection closed before headers was received.");
        if (count < 0)
            throw KXIOException(static_cast<int>(count), "Connection error while receiving headers.");
    }
}

void HTTPInputStream::CheckFraming()
{
    CheckOpen();
    if (m_mode == Undecided)
        DecideBody();
}

int64_t HTTPInputStream::GetRemainingBody() const
{
    if (m_mode == Chunked || m_mode == ByClose)
        return m_remaining == 0 ? 0 : -1;
    return m_remaining < 0 ? 0 : m_remaining;
}

void HTTPInputStream::DecideBody()
{
    if (!m_head)
        ReadHeaders();
    m_remaining = -2;
    if (m_head->IsResponse())
    {
        const int status = m_head->GetStatusCode();
        const bool connectAccepted = m_requestMethod == "CONNECT" && status >= 200 && status <= 299;
        if (m_requestMethod == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304 ||
            connectAccepted)
        {
            m_remaining = 0;
            m_bodyLength = 0;
            return;
        }
    }
    const std::string& encoding = m_head->GetHeader("Transfer-Encoding");
    const int64_t length = ContentLength(*m_head);
    if (!encoding.empty())
    {
        // A request may not carry both (a response's Transfer-Encoding wins over its length).
        if (!m_head->IsResponse() && length >= 0)
            ThrowBadFraming("Invalid request. Content-Length with Transfer-Encoding");
        // HTTP/1.0 has no transfer codings: a peer of that version reads the body otherwise.
        if (!m_head->IsResponse() && m_head->GetProtocol() == "HTTP/1.0")
            ThrowBadFraming("Invalid request. Transfer-Encoding in an HTTP/1.0 request");
        if (m_head->GetHeaders("Transfer-Encoding").size() > 1 ||
            !CUtils::StringsEqualsCaseInsensitive(encoding, std::string("chunked")))
        {
            char message[MessageBufferSize];
            std::snprintf(message, sizeof message, "Unsupported transfer encoding: %s", encoding.c_str());
            throw Network::KXHTTPRefusedException(NotImplementedStatus, 0, message);
        }
        m_mode = Chunked;
        m_remaining = -1;
    }
    else
    {
        m_mode = ByLength;
        if (length >= 0)
        {
            m_remaining = length;
        }
        else if (m_head->IsResponse())
        {
            // Read to the close of the connection (HTTP/1.0 servers and many simple ones).
            m_mode = ByClose;
            m_remaining = -1;
        }
        else
        {
            m_remaining = 0;
        }
    }
    m_bodyLength = m_remaining;
}

void HTTPInputStream::ReadChunkHeader()
{
    if (m_chunkDataEnded)
    {
        // A chunk's data ends with a line end of its own: anything else means the sizes
        // and the data disagree, and the rest cannot be trusted.
        while (m_buffer.size() < 2)
        {
            const int64_t count = Fill();
            if (count < 1)
                throw KXIOException(static_cast<int>(count), "Stream terminated before chunk header found");
        }
        if (m_buffer.compare(0, 2, "\r\n") != 0)
            ThrowBadFraming("Chunk data not followed by a line end");
        m_buffer.erase(0, 2);
        m_chunkDataEnded = false;
    }
    size_t lineEnd;
    while ((lineEnd = m_buffer.find("\r\n")) == std::string::npos)
    {
        if (m_buffer.size() > MaxChunkLineSize)
            ThrowBadFraming("Invalid chunk size");
        const int64_t count = Fill();
        if (count < 1)
            throw KXIOException(static_cast<int>(count), "Stream terminated before chunk header found");
    }
    if (lineEnd > MaxChunkLineSize)
        ThrowBadFraming("Invalid chunk size");
    const uint32_t size = ParseChunkSize(CUtils::Trim(m_buffer.substr(0, lineEnd), LineBlanks));
    m_buffer.erase(0, lineEnd);
    if (size == 0)
    {
        ReadTrailer();
        m_remaining = 0;
        return;
    }
    m_buffer.erase(0, 2);
    m_remaining = size;
}

void HTTPInputStream::ReadTrailer()
{
    // The buffer starts with the line end of the last chunk's size line.
    size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
    {
        if (m_buffer.size() > m_limits.maxHeadSize)
            ThrowHeadTooLarge();
        const int64_t count = Fill();
        if (count < 1)
            throw KXIOException(static_cast<int>(count), "Body termination not found");
    }
    if (end > m_limits.maxHeadSize ||
        static_cast<size_t>(std::count(m_buffer.begin(), m_buffer.begin() + end, '\n')) > m_limits.maxHeadFields)
        ThrowHeadTooLarge();
    if (m_requestMethod.empty())
        RefuseStrayControls(m_buffer, end);
    UnfoldOrRefuse(m_buffer, end, m_requestMethod.empty());
    if (end > 0)
        m_head->Parse(m_buffer.substr(2, end + 2), false);
    m_buffer.erase(0, end + 4);
}

int64_t HTTPInputStream::Read(void* buffer, size_t count)
{
    CheckOpen();
    if (m_mode == Undecided)
        DecideBody();
    if (m_mode == Chunked && m_remaining == -1)
        ReadChunkHeader();
    if (count == 0)
        return 0;
    const size_t amount =
        m_remaining < 0 ? count
                        : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), m_remaining));
    int64_t lastFill = 0;
    while (m_buffer.size() < amount)
    {
        lastFill = Fill();
        if (lastFill < 1)
            break;
    }
    const size_t delivered = std::min(amount, m_buffer.size());
    if (delivered > 0)
    {
        std::memcpy(buffer, m_buffer.data(), delivered);
        m_buffer.erase(0, delivered);
        if (m_remaining > 0)
            m_remaining -= static_cast<int64_t>(delivered);
        if (m_mode == Chunked && m_remaining == 0)
        {
            m_remaining = -1;
            m_chunkDataEnded = true;
        }
        return static_cast<int64_t>(delivered);
    }
    // A body that ends with the connection ends only where the connection closed as it should:
    // a plain close, or over TLS the close alert (RFC 8446 6.1, RFC 9112 9.8). A reset, or a
    // TLS connection cut without its alert, leaves the body cut short: a failed transfer.
    if (m_mode == ByClose && lastFill == 0 && m_sourceFailure == 0)
        m_remaining = 0;
    if (m_remaining != 0)
        throw KXIOException(static_cast<int>(m_sourceFailure != 0 ? m_sourceFailure : lastFill),
                            "Connection closed before response fully received");
    return -1;
}

std::string HTTPInputStream::TakeBytesAfterMessage()
{
    if (!m_head)
        return std::string();
    if (m_mode == Undecided && m_remaining != 0)
    {
        // A request read without its body: when it has none, what follows is the next one.
        try
        {
            DecideBody();
        }
        catch (const std::exception&)
        {
            return std::string();
        }
    }
    if (m_remaining != 0)
        return std::string(); // inside the body: the connection is out of step
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

void HTTPInputStream::Close()
{
    m_closed = true;
}

void HTTPInputStream::Reset()
{
    m_mode = Undecided;
    m_remaining = -2;
    m_head.reset();
}
