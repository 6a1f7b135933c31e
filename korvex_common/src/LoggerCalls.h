#pragma once
// The logger's count of calls inside it, for the library's own tests of its end.

namespace LoggerCalls
{
// Calls of the logger under way now (each counted from before it looks for the logger).
int Inside();
} // namespace LoggerCalls
