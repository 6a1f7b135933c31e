#include "CUtils.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include <utf8.h>

namespace
{
// The failure log lies in the process's current folder; it is opened per line so
// that no handle stays open and nothing needs a lock.
void LogConversionFailure(const char* prefix, const char* what)
{
    std::ofstream log("error_string_log.txt", std::ios::app);
    if (log)
    {
        log << prefix << what << '\n';
        log.flush();
    }
    else
    {
        std::cerr << prefix << what << '\n';
    }
}
} // namespace

std::wstring CUtils::StringUTF8ToWstring(const std::string& text)
{
    std::wstring result;
    try
    {
        std::u16string units;
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(units));
        result.assign(units.begin(), units.end());
    }
    catch (const std::exception& e)
    {
        LogConversionFailure("StringUTF8ToWstring exception: ", e.what());
        result.clear();
    }
    return result;
}

std::string CUtils::WstringToStringUTF8(const std::wstring& text)
{
    std::string result;
    try
    {
        // Wide elements are UTF-16 units; anything wider is not a unit at all.
        std::u16string units;
        units.reserve(text.size());
        for (wchar_t c : text)
        {
            if (static_cast<uint32_t>(c) > 0xFFFF)
                throw utf8::invalid_utf16(static_cast<utf8::uint16_t>(0xFFFF));
            units.push_back(static_cast<char16_t>(c));
        }
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(result));
    }
    catch (const std::exception& e)
    {
        LogConversionFailure("WstringToStringUTF8 exception: ", e.what());
        result.clear();
    }
    return result;
}
