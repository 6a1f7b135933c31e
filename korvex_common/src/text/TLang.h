#pragma once
// One language of the localisation database, and its packed form for managed hosts.

#include "KXExport.h"
#include <cstdint>
#include <string>

struct KX_EXPORT TLang
{
    std::string short_code;    // "cs"
    std::string full_code;     // "cs-CZ"
    std::wstring display_name; // the language's own name
    int windows_id = 0;        // Windows primary language id
    std::string osx_id;        // macOS language code

    bool operator==(const TLang& other) const
    {
        return short_code == other.short_code && full_code == other.full_code &&
               display_name == other.display_name && windows_id == other.windows_id && osx_id == other.osx_id;
    }
    bool operator!=(const TLang& other) const { return !(*this == other); }
};

// The language record of the flat interface: UTF-16 text, each field zero-terminated.
#pragma pack(push, 1)
struct KX_EXPORT TLangRecord
{
    char16_t short_code[3];
    char16_t full_code[6];
    char16_t display_name[64];
    int32_t windows_id;
    char16_t osx_id[32];
};
#pragma pack(pop)
static_assert(sizeof(TLangRecord) == 214, "the language record is 214 bytes");

// Fills the record; a text longer than its field is cut so that the zero still fits.
KX_EXPORT void CopyLangToRecord(TLangRecord& record, const TLang& language);
