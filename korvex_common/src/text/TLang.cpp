#include "text/TLang.h"

#include "CUtils.h"

#include <algorithm>
#include <cstring>

namespace
{
// Copies at most size - 1 units, so the field always ends with its zero.
template <size_t Size> void CopyField(char16_t (&field)[Size], const std::wstring& text)
{
    size_t count = std::min(text.size(), Size - 1);
    // Never keep half of a surrogate pair.
    if (count < text.size() && count > 0 && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF)
        --count;
    for (size_t i = 0; i < count; ++i)
        field[i] = static_cast<char16_t>(text[i]);
    field[count] = 0;
}
} // namespace

void CopyLangToRecord(TLangRecord& record, const TLang& language)
{
    std::memset(&record, 0, sizeof record);
    CopyField(record.short_code, CUtils::StringUTF8ToWstring(language.short_code));
    CopyField(record.full_code, CUtils::StringUTF8ToWstring(language.full_code));
    CopyField(record.display_name, language.display_name);
    record.windows_id = language.windows_id;
    CopyField(record.osx_id, CUtils::StringUTF8ToWstring(language.osx_id));
}
