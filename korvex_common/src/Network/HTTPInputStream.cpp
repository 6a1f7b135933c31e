#include "Network/HTTPInputStream.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/NetworkExceptions.h"

#include <algorithm>
#include <atomic>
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
constexpr int HeadTooLargeStatus = 431;
constexpr int BodyTooLargeStatus = 413;
constexpr size_t MessageBufferSize = 256;
const std::string LineBlanks = " \r\n\t";

std::atomic<size_t> g_maxHeadSize{HTTPInputStream::DefaultMaxHeadSize};
std::atomic<int64_t> g_maxBodyInMemory{HTTPInputStream::DefaultMaxBodyInMemory};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A chunk size: hexadecimal digits (an optional "0x" first), stopping at the first other
// character, so extensions after ";" are ignored. At most 32 bits.
uint32_t ParseChunkSize(const std::string& line)
{
    size_t i = 0;
    if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X') && HexDigit(line[2]) >= 0)
        i = 2;
    uint64_t value = 0;
    const size_t first = i;
    for (; i < line.size() && HexDigit(line[i]) >= 0; ++i)
    {
        value = value * 16 + static_cast<uint64_t>(HexDigit(line[i]));
        if (value > 0xFFFFFFFFull)
            throw KXIOException(0, "Invalid chunk size");
    }
    if (i == first)
        throw KXIOException(0, "Invalid chunk size");
    return static_cast<uint32_t>(value);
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

void HTTPInputStream::SetMaxHeadSize(size_t bytes)
{
    g_maxHeadSize = bytes;
}

size_t HTTPInputStream::GetMaxHeadSize()
{
    return g_maxHeadSize;
}

void HTTPInputStream::SetMaxBodyInMemory(int64_t bytes)
{
    g_maxBodyInMemory = bytes;
}

int64_t HTTPInputStream::GetMaxBodyInMemory()
{
    return g_maxBodyInMemory;
}

std::string HTTPInputStream::ReadBodyInMemory(InputStream& body)
{
    const int64_t limit = GetMaxBodyInMemory();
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

int64_t HTTPInputStream::Fill()
{
    // One block for the stream's life, left uninitialised: growing the buffer string by a
    // block would zero 64 KiB on every read, however little arrives.
    if (!m_block)
        m_block.reset(new char[FillBlockSize]);
    const int64_t count = m_source->ReadTimeout(m_block.get(), FillBlockSize, m_readTimeoutMs);
    if (count > 0)
        m_buffer.append(m_block.get(), static_cast<size_t>(count));
    return count;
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
    const size_t limit = GetMaxHeadSize();
    for (;;)
    {
        const int length = m_buffer.size() > limit ? m_head->Parse(m_buffer.substr(0, limit + 4), true)
                                                   : m_head->Parse(m_buffer, true);
        if (length >= 0)
        {
            m_buffer.erase(0, static_cast<size_t>(length));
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
    if (!encoding.empty())
    {
        if (!CUtils::StringsEqualsCaseInsensitive(encoding, std::string("chunked")))
        {
            char message[MessageBufferSize];
            std::snprintf(message, sizeof message, "Unsupported transfer encoding: %s", encoding.c_str());
            throw KXIOException(0, message);
        }
        m_mode = Chunked;
        m_remaining = -1;
    }
    else
    {
        m_mode = ByLength;
        const std::string& length = m_head->GetHeader("Content-Length");
        if (CUtils::IsIntegerNumber(length.c_str()))
        {
            // A value too large to read counts as invalid, like a negative one.
            const int64_t value = CUtils::ToLongLong(length.c_str(), 10, -1);
            if (value < 0)
                throw KXIOException(0, "Invalid request. Invalid content length value");
            m_remaining = value;
        }
        else if (!length.empty())
        {
            throw KXIOException(0, "Invalid request. Unexpected content length value");
        }
        else if (m_head->IsResponse())
        {
            throw KXIOException(0, "Invalid request. Missing Transfer-Encoding or Content-Length");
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
    size_t lineEnd;
    // From offset 1: the line end left after the previous chunk's data joins this line.
    while ((lineEnd = m_buffer.find("\r\n", 1)) == std::string::npos)
    {
        if (m_buffer.size() > MaxChunkLineSize)
            throw KXIOException(0, "Invalid chunk size");
        const int64_t count = Fill();
        if (count < 1)
            throw KXIOException(static_cast<int>(count), "Stream terminated before chunk header found");
    }
    if (lineEnd > MaxChunkLineSize)
        throw KXIOException(0, "Invalid chunk size");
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
        if (m_buffer.size() > GetMaxHeadSize())
            ThrowHeadTooLarge();
        const int64_t count = Fill();
        if (count < 1)
            throw KXIOException(static_cast<int>(count), "Body termination not found");
    }
    if (end > GetMaxHeadSize())
        ThrowHeadTooLarge();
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
            m_remaining = -1;
        return static_cast<int64_t>(delivered);
    }
    if (m_remaining != 0)
        throw KXIOException(static_cast<int>(lastFill), "Connection closed before response fully received");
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
