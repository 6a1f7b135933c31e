#include "platform/CefResourceHandler.h"

#include <gio/gio.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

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

CefRefPtr<CefStreamReader> CefStreamReader::CreateForData(const void* data, size_t size)
{
    CefRefPtr<CefStreamReader> reader(new CefStreamReader());
    if (data != nullptr)
        reader->m_data.assign(static_cast<const char*>(data), size);
    return reader;
}

CefRefPtr<CefStreamReader> CefStreamReader::CreateForString(std::string data)
{
    CefRefPtr<CefStreamReader> reader(new CefStreamReader());
    reader->m_data = std::move(data);
    return reader;
}

size_t CefStreamReader::Read(void* buffer, size_t size, size_t count)
{
    if (buffer == nullptr || size == 0 || Eof())
        return 0;
    const size_t items = std::min(count, (m_data.size() - m_position) / size);
    std::memcpy(buffer, m_data.data() + m_position, items * size);
    m_position += items * size;
    return items;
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
    responseLength = m_stream ? static_cast<int64_t>(m_stream->GetSize()) : 0;
}

bool CefStreamResourceHandler::Read(void* dataOut, int bytesToRead, int& bytesRead)
{
    bytesRead = 0;
    if (!m_stream || bytesToRead <= 0)
        return false;
    bytesRead = static_cast<int>(m_stream->Read(dataOut, 1, static_cast<size_t>(bytesToRead)));
    return bytesRead > 0;
}

CefString CefGetMimeType(const CefString& extension)
{
    if (extension.empty())
        return CefString();
    // The engine's shared MIME database, by file name.
    const std::string name = "file." + extension;
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    CefString mime;
    if (type != nullptr && !uncertain)
    {
        gchar* mimeType = g_content_type_get_mime_type(type);
        if (mimeType != nullptr)
            mime = mimeType;
        g_free(mimeType);
    }
    g_free(type);
    return mime;
}
