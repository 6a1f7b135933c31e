#pragma once
// The checks of the text-file fuzz target, shared with the regression test that replays its
// findings. The input is a text file from outside as the library reads it: as UTF-8 lines
// (CUtils::LoadFileToWString), as UTF-8 or UTF-16 by its look (the form with a locale), and
// as UTF-16 (CUtils::LoadUTF16FileToWString).
//
// What is read is UTF-16 without a broken surrogate pair; read as UTF-8 it keeps every line
// (a line that is not UTF-8 reads as an empty one) and a UTF-8 file reads as its text.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <locale>
#include <string>

namespace KorvexFuzz
{
// "" when the code units are UTF-16 without a broken pair, else where one breaks.
inline std::string BrokenSurrogate(const std::wstring& text)
{
    for (size_t i = 0; i < text.size(); ++i)
    {
        const wchar_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            return "a broken surrogate pair at unit " + std::to_string(i);
    }
    return "";
}

inline std::string CheckTextInput(const std::string& input, const std::string& folder)
{
    if (FileSystem::WriteFile(folder + "/text.txt", input, false) != 0)
        return "the scratch file cannot be written";
    const std::wstring path = CUtils::StringUTF8ToWstring(folder + "/text.txt");
    std::string lines;
    for (size_t i = 0; i < input.size(); ++i)
    {
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n'))
            lines += input[i];
    }
    const std::wstring utf8 = CUtils::LoadFileToWString(path);
    std::string problem = BrokenSurrogate(utf8);
    if (!problem.empty())
        return "read as UTF-8: " + problem;
    if (std::count(utf8.begin(), utf8.end(), L'\n') != std::count(lines.begin(), lines.end(), '\n'))
        return "read as UTF-8, the text has another number of lines";
    std::wstring expected;
    if (CUtils::TryStringUTF8ToWstring(lines, expected) && utf8 != expected)
        return "a UTF-8 file reads as another text";

    std::locale locale;
    bool wasUtf16 = false;
    const std::wstring either = CUtils::LoadFileToWString(path, locale, wasUtf16);
    problem = BrokenSurrogate(either);
    if (!problem.empty())
        return "read by its look: " + problem;
    if (!wasUtf16 && either != utf8)
        return "read by its look as UTF-8, the text differs from the UTF-8 reading";

    problem = BrokenSurrogate(CUtils::LoadUTF16FileToWString(path));
    return problem.empty() ? "" : "read as UTF-16: " + problem;
}
} // namespace KorvexFuzz
