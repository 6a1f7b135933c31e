#pragma once
// The exceptions of the networking layer.

#include "KXExport.h"
#include "Exceptions.h"

#include <string>

namespace Network
{
// A socket or TLS failure; the code is the mbedTLS or system result.
class KX_EXPORT KXSocketException : public KXIOException
{
public:
    KXSocketException(int code, const std::string& message) : KXIOException(code, message.c_str()) {}
    KXSocketException(int code, const char* message) : KXIOException(code, message) {}

    // The mbedTLS description of the code.
    std::wstring GetError() const override;
};

// An HTTP status that reaches the caller; the body text comes from the response.
class KX_EXPORT KXHTTPException : public KXIOException
{
public:
    KXHTTPException(int code, const std::string& message, const std::string& body)
        : KXIOException(code, message.c_str()), m_body(body)
    {
    }

    std::wstring GetError() const override;
    const std::string& GetBody() const { return m_body; }

private:
    std::string m_body;
};

// A proxy that took the connection and then did not answer a tunnel request (CONNECT, a
// SOCKS5 step) within the bound on its answers: the step's own failure (its code and
// message), known apart from an answer the proxy gave.
class KX_EXPORT KXProxySilentException : public KXIOException
{
public:
    KXProxySilentException(int code, const char* message) : KXIOException(code, message) {}
};

// A received message that cannot be taken as it stands (its framing is ambiguous, it is
// too large): the server answers GetStatus() and closes the connection.
class KX_EXPORT KXHTTPRefusedException : public KXIOException
{
public:
    KXHTTPRefusedException(int status, int code, const char* message) : KXIOException(code, message), m_status(status)
    {
    }
    int GetStatus() const { return m_status; }

private:
    int m_status;
};

// A message head or a body held in memory grew past its configured limit. The code is
// the HTTP status that names the condition (431 for a head, 413 for a body).
class KX_EXPORT KXHTTPLimitException : public KXHTTPRefusedException
{
public:
    KXHTTPLimitException(int code, const char* message) : KXHTTPRefusedException(code, code, message) {}
};
} // namespace Network
