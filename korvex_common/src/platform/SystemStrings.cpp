/*
 * Allocates, measures and frees length-prefixed UTF-16 strings. SysAllocStringLen builds the
 * block, SysAllocString counts the units and passes on to it, and the other two functions step
 * back over the prefix to reach the block's start. Those two therefore take only null or a pointer
 * laid out this way.
 */
#include "platform/SystemStrings.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace
{
constexpr size_t PrefixBytes = sizeof(uint32_t);
// The byte length must fit its 32-bit prefix.
constexpr uint32_t MaxUnits = (std::numeric_limits<uint32_t>::max() - PrefixBytes - sizeof(char16_t)) / 2;
} // namespace

BSTR SysAllocStringLen(const char16_t* text, uint32_t length)
{
    if (length > MaxUnits)
        return nullptr;
    const size_t bytes = static_cast<size_t>(length) * sizeof(char16_t);
    // Three units take 4 + 6 + 2 = 12 bytes.
    auto* block = static_cast<unsigned char*>(std::malloc(PrefixBytes + bytes + sizeof(char16_t)));
    if (block == nullptr)
        return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, PrefixBytes);
    auto* units = reinterpret_cast<char16_t*>(block + PrefixBytes);
    if (text != nullptr)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = u'\0';
    return units;
}

BSTR SysAllocString(const char16_t* text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = 0;
    while (text[length] != u'\0')
        ++length;
    // Checked before the cast, which would cut a larger length down to 32 bits.
    if (length > MaxUnits)
        return nullptr;
    return SysAllocStringLen(text, static_cast<uint32_t>(length));
}

void SysFreeString(BSTR text)
{
    if (text != nullptr)
        std::free(reinterpret_cast<unsigned char*>(text) - PrefixBytes);
}

uint32_t SysStringLen(BSTR text)
{
    if (text == nullptr)
        return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - PrefixBytes, PrefixBytes);
    // The stored length counts NUL units inside the text but not the terminator.
    return bytes / sizeof(char16_t);
}
