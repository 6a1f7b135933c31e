#pragma once
// One entry of a folder listing (CUtils::GetEntriesInDirectory, CUtils::FileInfo).

#include "KXExport.h"
#include <cstdint>
#include <string>

struct KX_EXPORT DirEntry
{
    // Attribute bits, the values the browser side expects.
    static constexpr uint32_t AttributeReadOnly = 0x01;
    static constexpr uint32_t AttributeHidden = 0x02; // name begins with a dot
    static constexpr uint32_t AttributeDirectory = 0x10;
    static constexpr uint32_t AttributeNormal = 0x80; // a file with no other bit
    static constexpr uint32_t AttributeSymbolicLink = 0x400;

    std::wstring name; // without its folder; bytes that are no UTF-8 become U+FFFD
    int64_t size = 0;  // bytes; 0 for a folder
    // Last-write time. GetEntriesInDirectory: milliseconds since 1601-01-01;
    // FileInfo: seconds since 1970-01-01.
    int64_t modified = 0;
    // GetEntriesInDirectory: all attribute bits; FileInfo: AttributeDirectory or 0.
    uint32_t attributes = 0;
    // GetEntriesInDirectory: the name in the system's own bytes, the only name that reaches
    // a file whose name is no UTF-8.
    std::string nativeName;
};
