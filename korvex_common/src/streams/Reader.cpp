#include "streams/Reader.h"

#include "Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace
{
// Below this many buffered bytes a number read first tries to refill.
constexpr size_t kDoubleRefillBelow = 32;
constexpr size_t kIntegerRefillBelow = 21;
// A run of characters that may belong to a number is first copied up to this length:
// numbers written together ("1-1-1...") would otherwise each copy the whole rest of the run,
// and a long run would cost its square.
constexpr size_t kNumberCopyLimit = 256;
// Characters a conversion may need beyond the number it takes ("e+" after a mantissa).
constexpr size_t kNumberLookahead = 3;
// Smallest buffer of a stream reader.
constexpr size_t kMinimumBufferSize = 16;

// Numbers are read in the C locale whatever the host process has set.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool IsAsciiAlnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that may belong to a number in the strtod/strtoll syntax (digits, signs,
// points, exponents, hexadecimal digits and prefixes, inf and nan).
bool MayBeInNumber(int c)
{
    return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
}

bool InSet(const std::string& set, int c)
{
    return set.find(static_cast<char>(c)) != std::string::npos;
}
} // namespace

void Reader::Reset()
{
    m_current = m_mark = m_start;
    m_line = 1;
    m_whitespace = kDefaultWhitespace;
}

bool Reader::Fill()
{
    if (m_mark == nullptr || m_mark > m_current)
        m_mark = m_current;
    const size_t offset = static_cast<size_t>(m_current - m_mark);
    size_t length = 0;
    char* buffer = FetchData(static_cast<size_t>(m_end - m_mark), &length);
    if (buffer == nullptr)
        return m_current < m_end;
    m_start = m_mark = buffer;
    m_current = buffer + std::min(offset, length);
    m_end = buffer + length;
    return m_current < m_end;
}

bool Reader::Ensure(size_t offset)
{
    while (static_cast<size_t>(m_end - m_current) <= offset)
    {
        const size_t before = static_cast<size_t>(m_end - m_current);
        Fill();
        if (static_cast<size_t>(m_end - m_current) <= before)
            return static_cast<size_t>(m_end - m_current) > offset;
    }
    return true;
}

void Reader::Consume()
{
    if (*m_current == '\n')
        ++m_line;
    ++m_current;
}

int Reader::Peek()
{
    return Ensure(0) ? AsChar(*m_current) : kEndOfData;
}

int Reader::NextChar()
{
    if (!Ensure(0))
        return kEndOfData;
    const int c = AsChar(*m_current);
    Consume();
    return c;
}

bool Reader::IsEof()
{
    return !Ensure(0);
}

int Reader::Skip(int count)
{
    if (count >= 0)
    {
        for (int i = 0; i < count && Ensure(0); ++i)
            Consume();
    }
    else if (m_current - m_start >= -static_cast<int64_t>(count))
    {
        m_current += count;
    }
    else
    {
        Reset();
    }
    return Peek();
}

int Reader::SkipUntil(const std::string& set)
{
    while (Ensure(0))
    {
        if (InSet(set, *m_current))
            return AsChar(*m_current);
        Consume();
    }
    return kEndOfData;
}

int Reader::SkipWhile(const std::string& set)
{
    while (Ensure(0))
    {
        if (!InSet(set, *m_current))
            return AsChar(*m_current);
        Consume();
    }
    return kEndOfData;
}

int Reader::SkipWhitespace(bool skipComments)
{
    for (;;)
    {
        const int c = SkipWhile(m_whitespace);
        if (c != '/' || !skipComments || !Ensure(1) || m_current[1] != '*')
            return Ensure(0) ? c : kEndOfData;
        Consume(); // the slash; the star that follows may also close the comment
        for (;;)
        {
            if (SkipUntil("*") == kEndOfData)
                break;
            const int after = SkipWhile("*");
            if (after == kEndOfData)
                break;
            if (after == '/')
            {
                Consume();
                break;
            }
        }
    }
}

std::string Reader::NumberCandidate(size_t refillBelow, size_t limit)
{
    if (static_cast<size_t>(m_end - m_current) < refillBelow)
        Fill();
    // The buffer carries no terminator, so the number is parsed from a copy.
    size_t length = 0;
    while (length < limit && Ensure(length) && MayBeInNumber(m_current[length]))
        ++length;
    return std::string(m_current, length);
}

bool Reader::ReachesCopyLimit(const std::string& candidate, size_t used)
{
    // Only a number that may run on past the cut must be read again from the whole run.
    return candidate.size() == kNumberCopyLimit && used + kNumberLookahead >= candidate.size();
}

int Reader::ReadDouble(double& value)
{
    if (SkipWhitespace(true) == kEndOfData && !Ensure(0))
        return kEndOfData;
    std::string candidate = NumberCandidate(kDoubleRefillBelow, kNumberCopyLimit);
    char* parsedEnd = nullptr;
    double parsed = strtod_l(candidate.c_str(), &parsedEnd, CLocale());
    size_t used = static_cast<size_t>(parsedEnd - candidate.c_str());
    if (ReachesCopyLimit(candidate, used))
    {
        candidate = NumberCandidate(kDoubleRefillBelow, std::string::npos);
        parsed = strtod_l(candidate.c_str(), &parsedEnd, CLocale());
        used = static_cast<size_t>(parsedEnd - candidate.c_str());
    }
    if (used == 0)
        return kNoValue;
    value = parsed;
    m_current += used;
    return static_cast<int>(used);
}

int Reader::ReadInteger(int64_t& value, int base)
{
    if (SkipWhitespace(true) == kEndOfData && !Ensure(0))
        return kEndOfData;
    std::string candidate = NumberCandidate(kIntegerRefillBelow, kNumberCopyLimit);
    char* parsedEnd = nullptr;
    errno = 0;
    long long parsed = strtoll_l(candidate.c_str(), &parsedEnd, base, CLocale());
    size_t used = parsedEnd == nullptr ? 0 : static_cast<size_t>(parsedEnd - candidate.c_str());
    if (ReachesCopyLimit(candidate, used))
    {
        candidate = NumberCandidate(kIntegerRefillBelow, std::string::npos);
        parsed = strtoll_l(candidate.c_str(), &parsedEnd, base, CLocale());
        used = parsedEnd == nullptr ? 0 : static_cast<size_t>(parsedEnd - candidate.c_str());
    }
    if (used == 0)
        return kNoValue;
    value = parsed;
    m_current += used;
    return static_cast<int>(used);
}

namespace
{
// Where a character of a quoted STEP string stands among the directives.
enum class StepDirective
{
    None,
    Backslash,  // after a backslash
    S,          // after \S
    SCharacter, // after the three characters of \S\, before the one it takes
    P,          // after \P
    PLetter,    // after \P and its letter
    X,          // after \X
    XDigit,     // after \X2, \X4 or \X0
};

// Moves the directive on by c. True when c belongs to a directive or a doubled backslash,
// and so neither ends the string nor starts a directive: the backslash that closes one
// (\X\, \X2\, \X4\, \X0\, \P?\) starts none, \S\ takes the character after it whatever
// it is, and the character after any other backslash is taken as it stands.
bool AdvanceStepDirective(StepDirective& directive, char c, char quote)
{
    const StepDirective was = directive;
    directive = StepDirective::None;
    switch (was)
    {
    case StepDirective::Backslash:
        directive = c == 'S'   ? StepDirective::S
                    : c == 'P' ? StepDirective::P
                    : c == 'X' ? StepDirective::X
                               : StepDirective::None;
        return true;
    case StepDirective::S:
        if (c != '\\')
            return false;
        directive = StepDirective::SCharacter;
        return true;
    case StepDirective::SCharacter:
        return true;
    case StepDirective::P:
        if (c == quote || c == '\\')
            return false;
        directive = StepDirective::PLetter;
        return true;
    case StepDirective::X:
        if (c == '0' || c == '2' || c == '4')
        {
            directive = StepDirective::XDigit;
            return true;
        }
        return c == '\\';
    case StepDirective::PLetter:
    case StepDirective::XDigit:
        return c == '\\';
    case StepDirective::None:
        break;
    }
    return false;
}
} // namespace

int Reader::ReadString(std::string& token, char quote)
{
    token.clear();
    const int first = SkipWhitespace(true);
    if (!Ensure(0))
        return kEndOfData;
    if (first < 0)
        return first;
    if (quote != 0 && first == quote)
    {
        Consume();
        return ReadQuoted(token, quote);
    }
    bool escaped = false;
    while (Ensure(0))
    {
        const char c = *m_current;
        if (escaped)
        {
            token.push_back(c);
            Consume();
            escaped = false;
            continue;
        }
        if (AsChar(c) < 0)
        {
            // A byte of 0x80 or more ends the token and stays in it.
            token.push_back(c);
            Consume();
            return 1;
        }
        if (c == '\\')
        {
            escaped = true;
            token.push_back(c);
            Consume();
            continue;
        }
        if (IsAsciiAlnum(c) || c == '_' || (c == '-' && !token.empty()))
        {
            token.push_back(c);
            Consume();
            continue;
        }
        if (c == ';')
        {
            token.push_back(c);
            Consume();
        }
        return 0;
    }
    return 1;
}

int Reader::ReadQuoted(std::string& token, char quote)
{
    StepDirective directive = StepDirective::None;
    while (Ensure(0))
    {
        const char c = *m_current;
        if (AsChar(c) < 0)
        {
            // A byte of 0x80 or more ends the token and stays in it.
            token.push_back(c);
            Consume();
            return kNoValue;
        }
        const bool quoteEnds = !AdvanceStepDirective(directive, c, quote);
        if (quoteEnds && c == '\\')
            directive = StepDirective::Backslash;
        if (!quoteEnds || c != quote)
        {
            token.push_back(c);
            Consume();
            continue;
        }
        Consume();
        if (quote == '\'' && Ensure(0) && *m_current == '\'')
        {
            // Two apostrophes stand for one; both stay in the token text.
            token += "''";
            Consume();
            continue;
        }
        return 0;
    }
    return kNoValue;
}

void Reader::ReadRemaining(std::string& text)
{
    m_mark = m_current;
    Fill();
    text.assign(m_current, static_cast<size_t>(m_end - m_current));
}

StringReader::StringReader(const char* text)
{
    // The reader never writes through its window.
    char* start = const_cast<char*>(text);
    SetWindow(start, start == nullptr ? nullptr : start + std::strlen(text));
    Reset();
}

char* StringReader::FetchData(size_t, size_t*)
{
    return nullptr;
}

StreamReader::StreamReader(InputStream& stream, size_t initialBufferSize)
    : m_stream(&stream), m_bufferSize(static_cast<int64_t>(std::max(initialBufferSize, kMinimumBufferSize)))
{
    m_buffer.reset(new char[static_cast<size_t>(m_bufferSize)]);
}

char* StreamReader::FetchData(size_t keep, size_t* newLength)
{
    const int64_t kept = static_cast<int64_t>(keep);
    if (kept > m_dataLength)
        throw KXException("Keep length is larger than data");
    if (kept < m_bufferSize)
    {
        std::memmove(m_buffer.get(), m_buffer.get() + (m_dataLength - kept), keep);
    }
    else
    {
        int64_t size = m_bufferSize * 2;
        while (size <= kept)
            size *= 2;
        std::unique_ptr<char[]> bigger(new char[static_cast<size_t>(size)]);
        std::memcpy(bigger.get(), m_buffer.get() + (m_dataLength - kept), keep);
        m_buffer = std::move(bigger);
        m_bufferSize = size;
    }
    const int64_t got = m_stream->Read(m_buffer.get() + keep, static_cast<size_t>(m_bufferSize - kept));
    if (got < 0 && kept == 0)
    {
        // The window keeps its bytes (a backward Skip may return to them), so the data
        // length must keep describing it.
        *newLength = 0;
        return nullptr;
    }
    m_dataLength = kept + std::max<int64_t>(got, 0);
    *newLength = static_cast<size_t>(m_dataLength);
    return m_buffer.get();
}
