#pragma once
// The debug-string channel that a debug viewer shows; on this platform it is the
// process's standard error stream.

#include <string>

namespace DebugOutput
{
void Write(const std::wstring& text);
} // namespace DebugOutput
