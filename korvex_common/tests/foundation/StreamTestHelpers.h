#pragma once
// Small streams and checks shared by the stream, hash and transformation tests.

#include "Exceptions.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace StreamTest
{
// Lower-case hexadecimal, as the command-line tools print digests.
inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}


// Delivers its bytes at most `step` at a time, as sockets and slow sources do; counts
// what was asked of it so tests can see that nothing reads past the data.
class TrickleInputStream : public InputStream
{
public:
    TrickleInputStream(std::string data, size_t step) : m_data(std::move(data)), m_step(step) {}

    int64_t Read(void* buffer, size_t count) override
    {
        ++reads;
        if (m_position >= m_data.size())
        {
            ++readsAtEnd;
            return -1;
        }
        const size_t n = std::min({count, m_step, m_data.size() - m_position});
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<int64_t>(n);
    }
    void Reset() override { m_position = 0; }
    void Close() override { ++closes; }

    int reads = 0;
    int readsAtEnd = 0;
    int closes = 0;

private:
    std::string m_data;
    size_t m_step;
    size_t m_position = 0;
};

// Remembers every Write, Flush and Close it receives.
class RecordingOutputStream : public OutputStream
{
public:
    void Write(const char* data, size_t count) override
    {
        bytes.append(data, count);
        writeSizes.push_back(count);
    }
    void Flush() override { ++flushes; }
    void Close() override { ++closes; }

    std::string bytes;
    std::vector<size_t> writeSizes;
    int flushes = 0;
    int closes = 0;
};

// Reads a stream to its end with a fixed request size.
inline std::string ReadAllWith(InputStream& stream, size_t requestSize)
{
    std::string result;
    std::vector<char> buffer(requestSize);
    for (int guard = 0; guard < 10000000; ++guard)
    {
        const int64_t got = stream.Read(buffer.data(), requestSize);
        if (got < 0)
            break;
        result.append(buffer.data(), static_cast<size_t>(got));
    }
    return result;
}

// Runs the action and returns the message and code of the KXException it throws.
template <typename Action> std::pair<std::string, int> CatchKX(Action action)
{
    try
    {
        action();
    }
    catch (const KXException& e)
    {
        return {e.what(), e.GetErrorCode()};
    }
    ADD_FAILURE() << "no KXException was thrown";
    return {"", 0};
}

inline std::string Letters(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s.push_back(static_cast<char>('A' + i % 26));
    return s;
}
} // namespace StreamTest
