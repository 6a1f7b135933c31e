#include "Network/ChunkedOutputStream.h"

#include "CKXLogger.h"
#include "Exceptions.h"
#include "platform/DebugOutput.h"

#include <cstdio>
#include <string>

namespace
{
// Larger chunks are sent as they are, but some browsers mishandle them.
constexpr size_t ChunkWarningSize = 65536;
} // namespace

ChunkedOutputStream::~ChunkedOutputStream()
{
    try
    {
        Close();
    }
    catch (const KXException&)
    {
        // A destructor must not throw; the connection reports its own failure.
    }
}

void ChunkedOutputStream::Write(const char* data, size_t count)
{
    if (count == 0)
        return;
    if (m_closed)
        throw KXIOException("Chunked output stream is already closed");
    std::string chunk;
    AppendChunk(chunk, data, count);
    if (chunk.size() > ChunkWarningSize && CKXLogger::IsLogToOutputDebugViewEnabled())
        DebugOutput::Write(L"WARNING: Too large chunk size, it might cause incorrect receive by chromium");
    m_target->WriteString(chunk);
}

void ChunkedOutputStream::AppendChunk(std::string& out, const char* data, size_t count)
{
    char sizeLine[32];
    const int length = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", count);
    out.append(sizeLine, static_cast<size_t>(length));
    out.append(data, count);
    out += "\r\n";
}

void ChunkedOutputStream::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    try
    {
        m_target->WriteString(LastChunk);
        m_target->Flush();
        m_target->Close();
    }
    catch (const KXIOException&)
    {
        // The peer is gone; there is nobody left to tell.
    }
}

void ChunkedOutputStream::Flush()
{
    if (!m_closed)
        m_target->Flush();
}
