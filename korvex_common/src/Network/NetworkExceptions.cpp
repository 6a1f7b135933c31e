/*
 * Words a networking failure for the reader: a socket or TLS code gets mbedTLS's own description,
 * and an HTTP status gives the response body, or the standard status text without one.
 */
#include "Network/NetworkExceptions.h"

#include "CUtils.h"
#include "Network/HTTPHeaders.h"

#include <mbedtls/error.h>

namespace Network
{
namespace
{
constexpr size_t ErrorTextSize = 1024;
}

std::wstring KXSocketException::GetError() const
{
    char text[ErrorTextSize] = {};
    mbedtls_strerror(GetErrorCode(), text, sizeof text);
    return CUtils::StringUTF8ToWstring(text);
}

std::wstring KXHTTPException::GetError() const
{
    if (!m_body.empty())
        return CUtils::StringUTF8ToWstring(m_body);
    return CUtils::StringUTF8ToWstring(GetHTTPStatusText(GetErrorCode()));
}
} // namespace Network
