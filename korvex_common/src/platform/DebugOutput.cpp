#include "platform/DebugOutput.h"

#include "CUtils.h"

#include <cerrno>
#include <unistd.h>

namespace DebugOutput
{
void Write(const std::wstring& text)
{
    // One write per entry, so lines of several threads do not mix.
    const std::string bytes = CUtils::WstringToStringUTF8(text);
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
} // namespace DebugOutput
