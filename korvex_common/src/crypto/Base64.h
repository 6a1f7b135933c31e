#pragma once
// Base64 of RFC 4648 with the standard alphabet and "=" padding.

#include "KXExport.h"
#include <string>

class KX_EXPORT Base64
{
public:
    Base64() = delete;

    static std::string Encode(const std::string& bytes);
    static std::string Encode(const unsigned char* data, size_t length);
    // Stops quietly at the first character outside the alphabet ("=", blanks, line
    // breaks, "-", "_", bytes from 0x80): everything after it is ignored. Leftover bits
    // of an incomplete group are dropped.
    static std::string Decode(const std::string& text);
};
