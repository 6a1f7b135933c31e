#pragma once
// A small buffered character scanner for ASCII text formats (STEP, SVG path data): it
// hands out characters, skips whitespace and C-style comments and reads numbers,
// identifiers and quoted strings. Characters are signed 8-bit values; -1 is the end of
// the data. No operation reads outside the data it was given.

#include "NonCopyable.h"
#include "streams/InputStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class Reader
{
public:
    // Results of the read operations.
    static constexpr int kEndOfData = -1;
    static constexpr int kNoValue = -2; // no number, or a quoted string left open

    Reader() = default;
    virtual ~Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Back to the start of the window, line 1, default whitespace.
    void Reset();
    void SetWhitespace(const std::string& whitespace) { m_whitespace = whitespace; }
    // Bytes from the mark on survive a refill, so the client can come back to them.
    void SetMark() { m_mark = m_current; }
    // The bytes from the mark to the current position, as read. The view lasts only until
    // the next operation that may refill the window (any look at a further character).
    std::string_view MarkedText() const
    {
        return std::string_view(m_mark, static_cast<size_t>(m_current - m_mark));
    }
    int GetLine() const { return m_line; }

    int Peek();
    int NextChar();
    bool IsEof();
    // Forwards up to n characters, or back by -n bytes within the window (else Reset).
    int Skip(int count);
    int SkipUntil(const std::string& set);
    int SkipWhile(const std::string& set);
    // Skips whitespace and /* */ comments; returns the next significant character
    // without consuming it.
    int SkipWhitespace(bool skipComments = true);
    // Return the characters the number took, kNoValue or kEndOfData.
    int ReadDouble(double& value);
    int ReadInteger(int64_t& value, int base);
    // A STEP token or string: 0 ended at a delimiter or closing quote, 1 at the end of
    // the data (or a byte of 0x80 or more), kNoValue for an unclosed quoted string. A
    // quoted string ends at the first quote that is neither doubled nor part of a STEP
    // directive (the text between the quotes is kept as written).
    int ReadString(std::string& token, char quote);
    // The bytes from the current position to the end of the window (left unread).
    void ReadRemaining(std::string& text);

protected:
    static constexpr const char* kDefaultWhitespace = "\r\n\t ";

    // Supplies a buffer whose first keep bytes are the last keep bytes of the window,
    // followed by new data; null when there is no more data.
    virtual char* FetchData(size_t keep, size_t* newLength) = 0;

    void SetWindow(char* start, char* end)
    {
        m_start = m_current = m_mark = start;
        m_end = end;
    }

private:
    // The rest of a quoted string, after its opening quote.
    int ReadQuoted(std::string& token, char quote);
    // Refills the window; true when a byte is available at the current position.
    bool Fill();
    // True when at least offset + 1 bytes are available from the current position.
    bool Ensure(size_t offset);
    static int AsChar(char c) { return static_cast<signed char>(c); }
    void Consume();
    // Copies the run of characters a number may consist of (at most limit), refilling as
    // needed.
    std::string NumberCandidate(size_t refillBelow, size_t limit);
    // True when a conversion of a copy cut at the limit may have stopped at the cut.
    static bool ReachesCopyLimit(const std::string& candidate, size_t used);

    char* m_start = nullptr;
    char* m_end = nullptr;
    char* m_current = nullptr;
    char* m_mark = nullptr;
    std::string m_whitespace = kDefaultWhitespace;
    int m_line = 1;
};

// Scans a NUL-terminated string in place.
class StringReader : public Reader
{
public:
    explicit StringReader(const char* text);

protected:
    char* FetchData(size_t keep, size_t* newLength) override;
};

// Scans an InputStream through a buffer that doubles when one token does not fit.
class StreamReader : public Reader, public NonCopyable
{
public:
    static constexpr size_t kDefaultBufferSize = 4096;

    // The stream stays with its owner.
    explicit StreamReader(InputStream& stream, size_t initialBufferSize = kDefaultBufferSize);

protected:
    char* FetchData(size_t keep, size_t* newLength) override;

private:
    InputStream* m_stream;
    std::unique_ptr<char[]> m_buffer;
    int64_t m_bufferSize;
    int64_t m_dataLength = 0;
};
