#pragma once
// The library's exception family. Every exception remembers its message, the stack
// where it was made and the exception the thread was handling at that moment.

#include "KXExport.h"
#include "Backtrace.h"

#include <exception>
#include <string>

class KX_EXPORT KXThrowable : public std::exception
{
public:
    explicit KXThrowable(const char* message);
    ~KXThrowable() override = default;

    const char* what() const noexcept override;
    virtual std::wstring FormatMsg() const;

    // The report: the message, optionally the backtrace, then the causes, each
    // nested two blanks deeper.
    std::wstring ToWstring(int indent, bool withBacktrace) const;
    std::string ToString(int indent, bool withBacktrace) const;
    void Print() const;
    void Log(const std::wstring& prefix, bool isError) const;
    void Log(const std::string& prefix, bool isError) const;

    // Rethrows the exception being handled by the calling thread, if any.
    void Rethrow() const;

    const std::exception_ptr& GetCause() const { return m_cause; }
    const DebugUtils::Backtrace& GetBacktrace() const { return m_backtrace; }

protected:
    explicit KXThrowable(std::string message);

private:
    std::string m_message;
    std::exception_ptr m_cause;
    DebugUtils::Backtrace m_backtrace;
};

class KX_EXPORT KXException : public KXThrowable
{
public:
    explicit KXException(const std::string& message);
    explicit KXException(const std::wstring& message);
    KXException(int code, const char* message);

    std::wstring FormatMsg() const override;
    virtual std::wstring GetError() const;
    int GetErrorCode() const { return m_code; }

    // The host's text for one of its error codes, or empty when the code is not one.
    static const char* GetHostErrorText(int code);

private:
    int m_code;
};

class KX_EXPORT KXError : public KXThrowable
{
public:
    explicit KXError(const char* message) : KXThrowable(message) {}
};

class KX_EXPORT KXIOException : public KXException
{
public:
    KXIOException(int code, const char* message) : KXException(code, message) {}
    explicit KXIOException(const char* message) : KXException(0, message) {}
};
