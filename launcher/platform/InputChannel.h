#pragma once
// Where the requests come from: the standard input or a file.

#include <cstddef>
#include <string>

class InputChannel
{
public:
    // The standard input, left open when the channel ends.
    InputChannel();
    ~InputChannel();
    InputChannel(const InputChannel&) = delete;
    InputChannel& operator=(const InputChannel&) = delete;

    // Opens a file of requests in place of the standard input; 0 or the errno (EISDIR for
    // a folder, EINVAL for anything else that is no regular file).
    int OpenFile(const std::string& path);

    // Reads up to size bytes: the count, 0 at the end of the input, or minus the errno of
    // a read of the file that failed. The standard input ends at a failed read (the
    // manager's pipe gone).
    long Read(char* buffer, size_t size);

private:
    int m_fd;
    bool m_owned = false;
};
