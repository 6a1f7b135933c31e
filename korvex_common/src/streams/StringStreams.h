#pragma once
// Streams over bytes in memory. Both borrow their storage: the caller keeps it alive.

#include "KXExport.h"
#include "streams/InputStream.h"
#include "streams/OutputStream.h"

#include <cstdint>
#include <string>

class KX_EXPORT StringInputStream : public SeekableInputStream
{
public:
    // Takes the string's characters and length now; later changes to it are not seen.
    explicit StringInputStream(const std::string& data);
    // The stream borrows its bytes, so a temporary string would leave it dangling.
    explicit StringInputStream(std::string&&) = delete;
    StringInputStream(const char* data, size_t length);

    int64_t Read(void* buffer, size_t count) override;
    // Negative counts move backwards.
    int64_t Skip(int64_t count) override;
    int64_t Available() override;
    void Reset() override;
    int64_t Seek(int64_t position) override;

private:
    const char* m_data;
    int64_t m_length;
    int64_t m_position = 0;
};

class KX_EXPORT StringOutputStream : public OutputStream
{
public:
    // Appends to the borrowed string.
    explicit StringOutputStream(std::string& target) : m_target(&target) {}

    void Write(const char* data, size_t count) override;

private:
    std::string* m_target;
};
