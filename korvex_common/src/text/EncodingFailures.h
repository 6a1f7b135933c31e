#pragma once
// Where the text conversions report input they cannot convert. The library logs it (a
// bounded number of times); the launcher programs, whose output is their protocol, drop it.

namespace EncodingFailures
{
// function: the conversion's name; what: the converter's reason. Never throws.
void Report(const char* function, const char* what) noexcept;
} // namespace EncodingFailures
