#pragma once
// The requests of the launcher's input: texts each ended by a NUL byte, the last of which
// may end at the end of the input instead.

#include <cstddef>
#include <functional>

namespace Launcher
{
// The input is read in blocks of this size; a request may span any number of them.
constexpr size_t ReadBlockSize = 4096;

// Reads the input through read (up to the size asked into the buffer; the count read, 0
// at its end, or minus the error number of a read that failed) and hands each request to
// handle as a NUL-terminated text, in order. Stops at the first result of handle that is
// not 0 and returns it; 0 once the input has ended. A failed read is no end of the input:
// what it held back is unknown, so the request it cut off is not handed on, and the
// result is failed's for the error number.
int ReadRequests(const std::function<long(char* buffer, size_t size)>& read,
                 const std::function<int(const char* request)>& handle,
                 const std::function<int(int error)>& failed);
} // namespace Launcher
