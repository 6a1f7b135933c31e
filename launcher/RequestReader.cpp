/*
 * Cuts a stream of blocks into NUL-ended requests, keeping the unfinished tail of one block in a
 * buffer until later blocks complete it.
 */
#include "RequestReader.h"

#include <string>

namespace Launcher
{
int ReadRequests(const std::function<long(char* buffer, size_t size)>& read,
                 const std::function<int(const char* request)>& handle,
                 const std::function<int(int error)>& failed)
{
    std::string pending;
    char block[ReadBlockSize];
    for (;;)
    {
        const long got = read(block, sizeof block);
        if (got < 0)
            return failed(static_cast<int>(-got));
        const size_t count = static_cast<size_t>(got);
        if (count == 0)
            break;
        // Only the bytes just read are searched; what came before held no NUL.
        size_t searchFrom = pending.size();
        // With "ab" pending and "c\0d" read, the search starts at 2, finds the NUL at 3, hands on
        // "abc" and keeps "d".
        pending.append(block, count);
        size_t begin = 0;
        for (size_t end; (end = pending.find('\0', searchFrom)) != std::string::npos;)
        {
            const int result = handle(pending.c_str() + begin);
            if (result != 0)
                return result;
            begin = searchFrom = end + 1;
        }
        pending.erase(0, begin);
    }
    // Input that ends right after a NUL leaves nothing pending, so no extra empty request is made.
    return pending.empty() ? 0 : handle(pending.c_str());
}
} // namespace Launcher
