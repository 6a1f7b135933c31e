/*
 * Holds the error text by value, so what() never depends on the thrower's buffer.
 */
#include "IFCUserDataException.h"

#include <utility>

// Null becomes an empty message, as std::string cannot be built from null.
IFCUserDataException::IFCUserDataException(const char* message) : m_message(message != nullptr ? message : "")
{
}

IFCUserDataException::IFCUserDataException(std::string message) : m_message(std::move(message))
{
}

const char* IFCUserDataException::what() const noexcept
{
    return m_message.c_str();
}
