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

    // Opens a file of requests in place of the standard input; 0 or the errno.
    int OpenFile(const std::string& path);

    // Reads up to size bytes; 0 at the end of the input and on a failed read, which
    // ends the input as well.
    size_t Read(char* buffer, size_t size);

private:
    int m_fd;
    bool m_owned = false;
};
