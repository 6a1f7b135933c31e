#pragma once
// Conversions between code-page text and UTF-16, standing in for the system's
// MultiByteToWideChar / WideCharToMultiByte (flags 0). Code pages are Windows numbers;
// on Linux the conversion goes through iconv under the name "CP<n>" (a few numbers
// that iconv names differently are mapped).

#include <memory>
#include <string>

namespace CodePages
{
constexpr unsigned int AnsiCodePage = 0;     // the user's ANSI code page (CP_ACP)
constexpr unsigned int Utf8CodePage = 65001; // CP_UTF8

// Linux has no per-user ANSI code page, so the one a Windows user in Western Europe
// gets is the default; a host (or a test) may set another.
constexpr unsigned int DefaultUserAnsiCodePage = 1252;
void SetUserAnsiCodePage(unsigned int codePage);
unsigned int GetUserAnsiCodePage();

// NUL-terminated text in the code page to NUL-terminated UTF-16 units (one per
// wchar_t). Bytes the code page does not define become U+FFFD. Null when the code page
// is unknown.
std::unique_ptr<wchar_t[]> MultiByteToWide(unsigned int codePage, const char* text);

// NUL-terminated UTF-16 units to NUL-terminated text in the code page. Characters the
// code page cannot hold become "?" (U+FFFD for UTF-8). Null when the code page is unknown.
std::unique_ptr<char[]> WideToMultiByte(unsigned int codePage, const wchar_t* text);

// Text in an encoding named as iconv and XML declarations name it ("ISO-8859-1", "UTF-7",
// "windows-1250") as UTF-8. False when the encoding is unknown or the text holds a sequence
// the encoding does not define (or cut short at its end).
bool EncodingToUtf8(const std::string& encoding, const std::string& text, std::string& utf8);
} // namespace CodePages
