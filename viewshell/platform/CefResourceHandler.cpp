/*
 * Supplies the answering side of a request: header access, streams over memory or a file, a
 * handler that answers from such a stream, and a MIME lookup by extension. The handler copies its
 * stored head into the response and reports the stream's size as the length, then passes body
 * reads on to the stream. The stream keeps the read position, so a body is read once, front to
 * back. A missing stream gives an empty body.
 */
#include "platform/CefResourceHandler.h"

#include <gio/gio.h>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The first match keeps its name as spelled and at most has its value replaced; further fields of
// the same name stay untouched.
void CefResponse::SetHeaderByName(const CefString& name, const CefString& value, bool overwrite)
{
    for (auto it = m_headers.begin(); it != m_headers.end(); ++it)
    {
        if (::strcasecmp(it->first.c_str(), name.c_str()) == 0)
        {
            if (overwrite)
                it->second = value;
            return;
        }
    }
    m_headers.emplace(name, value);
}

CefString CefResponse::GetHeaderByName(const CefString& name) const
{
    for (const auto& header : m_headers)
    {
        if (::strcasecmp(header.first.c_str(), name.c_str()) == 0)
            return header.second;
    }
    return CefString();
}

namespace
{
class MemoryStreamReader : public CefStreamReader
{
public:
    explicit MemoryStreamReader(std::string data) : m_data(std::move(data)) {}

    size_t Read(void* buffer, size_t size, size_t count) override
    {
        if (buffer == nullptr || size == 0 || Eof())
            return 0;
        // The Eof check above keeps the subtraction from wrapping. Only whole items are copied:
        // with 10 bytes left, size 4 and count 3, 10 / 4 gives 2 items, so 8 bytes are copied and
        // 2 remain.
        const size_t items = std::min(count, (m_data.size() - m_position) / size);
        std::memcpy(buffer, m_data.data() + m_position, items * size);
        m_position += items * size;
        return items;
    }
    int64_t Tell() const override { return static_cast<int64_t>(m_position); }
    bool Eof() const override { return m_position >= m_data.size(); }
    size_t GetSize() const override { return m_data.size(); }

private:
    std::string m_data;
    size_t m_position = 0;
};

// Reads the open file as the bytes are asked for; the descriptor closes with the reader.
class FileStreamReader : public CefStreamReader
{
public:
    FileStreamReader(int descriptor, size_t size) : m_descriptor(descriptor), m_size(size) {}
    ~FileStreamReader() override { ::close(m_descriptor); }

    size_t Read(void* buffer, size_t size, size_t count) override
    {
        if (buffer == nullptr || size == 0 || count == 0 || m_end)
            return 0;
        const size_t wanted = size * count;
        size_t done = 0;
        // One read may return fewer bytes than asked, so the loop goes on until the request is
        // filled or the file ends.
        while (done < wanted)
        {
            const ssize_t read = ::read(m_descriptor, static_cast<char*>(buffer) + done, wanted - done);
            if (read < 0 && errno == EINTR)
                continue;
            // Zero is the end and a negative value an error; both end the stream for good, and the
            // bytes already gathered in this call still count.
            if (read <= 0)
            {
                m_end = true;
                break;
            }
            done += static_cast<size_t>(read);
        }
        m_position += done;
        return done / size; // whole items, as fread counts them
    }
    int64_t Tell() const override { return static_cast<int64_t>(m_position); }
    bool Eof() const override { return m_end || m_position >= m_size; }
    size_t GetSize() const override { return m_size; }

private:
    int m_descriptor;
    size_t m_size;
    size_t m_position = 0;
    bool m_end = false;
};
} // namespace

CefRefPtr<CefStreamReader> CefStreamReader::CreateForData(const void* data, size_t size)
{
    // Null data makes an empty stream whatever the size, since a string may not be built from a
    // null pointer.
    return new MemoryStreamReader(data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string());
}

CefRefPtr<CefStreamReader> CefStreamReader::CreateForString(std::string data)
{
    return new MemoryStreamReader(std::move(data));
}

CefRefPtr<CefStreamReader> CefStreamReader::CreateForFile(const CefString& path)
{
    // Opened without blocking: a FIFO or a device would otherwise hold the caller (the UI
    // thread) until someone writes to it. Only a regular file is read, in blocking reads.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return nullptr;
    struct stat status = {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    // The type is checked on the open descriptor, so it is that of the very file that will be
    // read. No reader owns the descriptor yet, so a failure must close it here.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close(descriptor);
        return nullptr;
    }
    return new FileStreamReader(descriptor, static_cast<size_t>(status.st_size));
}

CefStreamResourceHandler::CefStreamResourceHandler(int statusCode, const CefString& statusText,
                                                   const CefString& mimeType, const CefResponse::HeaderMap& headers,
                                                   CefRefPtr<CefStreamReader> stream)
    : m_status(statusCode), m_statusText(statusText), m_mimeType(mimeType), m_headers(headers), m_stream(stream)
{
}

bool CefStreamResourceHandler::Open(CefRefPtr<CefRequest>, bool& handleRequest, CefRefPtr<CefCallback>)
{
    handleRequest = true;
    return true;
}

void CefStreamResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                                                  CefString&)
{
    response->SetStatus(m_status);
    response->SetStatusText(m_statusText);
    response->SetMimeType(m_mimeType);
    response->SetHeaderMap(m_headers);
    // This is the size of the whole stream, not of what is left, so it matches the body only if
    // the stream comes in unread.
    responseLength = m_stream ? static_cast<int64_t>(m_stream->GetSize()) : 0;
}

bool CefStreamResourceHandler::Read(void* dataOut, int bytesToRead, int& bytesRead)
{
    bytesRead = 0;
    if (!m_stream || bytesToRead <= 0)
        return false;
    // Items of one byte make the result a byte count, and it cannot exceed bytesToRead, so it fits
    // an int.
    bytesRead = static_cast<int>(m_stream->Read(dataOut, 1, static_cast<size_t>(bytesToRead)));
    return bytesRead > 0;
}

CefString CefGetMimeType(const CefString& extension)
{
    if (extension.empty())
        return CefString();
    // The engine's shared MIME database, by file name. A guess from the name alone is always
    // "uncertain" where the database also knows the type by content (JSON, for one): the
    // name's type is taken all the same, and only an unknown one gives none.
    const std::string name = "file." + extension;
    // The guess and the MIME type below are both newly allocated strings to be freed here; g_free
    // accepts null.
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
    CefString mime;
    if (type != nullptr && !g_content_type_is_unknown(type))
    {
        gchar* mimeType = g_content_type_get_mime_type(type);
        if (mimeType != nullptr)
            mime = mimeType;
        g_free(mimeType);
    }
    g_free(type);
    return mime;
}
