/*
 * Turns the script into tokens on demand, one at a time, with at most one token held in m_token
 * while m_pending is set. Peek and Take call Read, which skips blanks and comments, stamps the
 * token with its line and start, and picks a reader by the first character. The readers share
 * m_position and m_line and leave the position just after what they took. A slash is first read as
 * a punctuator; while it is still pending, the caller may have it read again as a regular
 * expression. Refusals leave as a PacError.
 */
#include "Network/PacTokenizer.h"

#include "Network/PacError.h"
#include "Network/PacValue.h"
#include "text/HexDigits.h"

#include <cstring>

namespace
{
// ASCII letters, '$' and '_' only. Other letters are not treated as the end of a name: Read and
// ReadName refuse them by a separate test.
bool IsNameStart(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'$' || c == L'_';
}

bool IsNamePart(wchar_t c)
{
    return IsNameStart(c) || (c >= L'0' && c <= L'9');
}

bool IsDecimal(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Longest first, so that ">>>=" is never read as ">>" and ">=".
const wchar_t* const Punctuators[] = {
    L">>>=", L"===", L"!==", L">>>", L"<<=", L">>=", L"**=", L"...", L"==", L"!=", L"<=", L">=", L"&&", L"||",
    L"??",   L"++",  L"--",  L"+=",  L"-=",  L"*=",  L"/=",  L"%=",  L"&=", L"|=", L"^=", L"<<", L">>", L"=>",
    L"**",   L"{",   L"}",   L"(",   L")",   L"[",   L"]",   L";",   L",",  L"<",  L">",  L"+",  L"-",  L"*",
    L"/",    L"%",   L"&",   L"|",   L"^",   L"!",   L"~",   L"?",   L":",  L"=",  L"."};
} // namespace

// Past the end this gives a null character, so lookahead needs no bounds check of its own. The
// script may hold a real null character too, so loops that must find the end compare m_position
// with the size instead.
wchar_t PacTokenizer::At(size_t offset) const
{
    const size_t at = m_position + offset;
    return at < m_script.size() ? m_script[at] : L'\0';
}

// The line is the one Read stored before it called a reader, so a string continued over several
// lines is reported where it opens.
void PacTokenizer::Fail(const char* message, const std::string& detail) const
{
    throw PacError(detail.empty() ? std::string(message) : std::string(message) + ": " + detail,
                   m_token.line);
}

// The reference is to m_token itself: the next Read overwrites what it shows, so a caller that
// needs the token longer has to copy or take it.
const PacToken& PacTokenizer::Peek()
{
    if (!m_pending)
        Read();
    return m_token;
}

PacToken PacTokenizer::Take()
{
    Peek();
    m_pending = false;
    // Moving leaves m_token's text unspecified, which does no harm: with m_pending cleared, the
    // next Peek goes through Read, which starts from a fresh token.
    return std::move(m_token);
}

bool PacTokenizer::SkipBlanks()
{
    bool newline = false;
    const size_t size = m_script.size();
    while (m_position < size)
    {
        const wchar_t c = m_script[m_position];
        // Tested apart from white space because line breaks are counted. At the CR of a CR LF pair
        // nothing is added; the LF, met on the next round, adds the one line.
        if (PacIsLineTerminator(c))
        {
            // CR LF is one line break.
            if (!(c == L'\r' && At(1) == L'\n'))
                ++m_line;
            newline = true;
            ++m_position;
        }
        else if (PacIsWhiteSpace(c))
        {
            ++m_position;
        }
        else if (c == L'/' && At(1) == L'/')
        {
            // Stops in front of the line break, so that the outer loop counts it and sets newline.
            while (m_position < size && !PacIsLineTerminator(m_script[m_position]))
                ++m_position;
        }
        else if (c == L'/' && At(1) == L'*')
        {
            // Kept because m_line moves on inside the comment. The error below is thrown directly,
            // not through Fail, since m_token.line is not set until the blanks are skipped.
            const int startLine = m_line;
            m_position += 2;
            for (;;)
            {
                if (m_position >= size)
                    throw PacError("Illegal script structure: a comment is never closed", startLine);
                const wchar_t inside = m_script[m_position];
                if (inside == L'*' && At(1) == L'/')
                {
                    m_position += 2;
                    break;
                }
                if (PacIsLineTerminator(inside))
                {
                    if (!(inside == L'\r' && At(1) == L'\n'))
                        ++m_line;
                    // A comment that spans lines counts as a line break for semicolon insertion,
                    // just as a bare one does.
                    newline = true;
                }
                ++m_position;
            }
        }
        else
        {
            break;
        }
    }
    return newline;
}

void PacTokenizer::Read()
{
    m_token = PacToken();
    m_token.newlineBefore = SkipBlanks();
    m_token.line = m_line;
    m_token.start = m_position;
    m_pending = true;
    // At the end of the script the token keeps its default kind, End. Reading again gives End
    // again, so the caller may look past the end repeatedly.
    if (m_position >= m_script.size())
        return;
    const wchar_t c = m_script[m_position];
    // The order matters: ".5" has to be caught as a number before the punctuators, where "." would
    // match. The test for characters above 0x7f comes before ReadPunctuator, which therefore sees
    // ASCII only.
    if (IsNameStart(c))
        ReadName();
    else if (IsDecimal(c) || (c == L'.' && IsDecimal(At(1))))
        ReadNumber();
    else if (c == L'"' || c == L'\'')
        ReadString(c);
    else if (c == L'`')
        Fail("Too complex script", "template literal");
    else if (c == L'\\')
        Fail("Too complex script", "a name written with escapes");
    else if (c > 0x7f)
        Fail("Too complex script", "a character outside ASCII in a name or an operator");
    else
        ReadPunctuator();
}

// Keywords come out as plain names; telling "if" from a variable is left to the user of the
// tokens.
void PacTokenizer::ReadName()
{
    const size_t start = m_position;
    while (m_position < m_script.size() && IsNamePart(m_script[m_position]))
        ++m_position;
    if (m_position < m_script.size() && (m_script[m_position] == L'\\' || m_script[m_position] > 0x7f))
        Fail("Too complex script", "a name written with escapes or letters outside ASCII");
    m_token.kind = PacToken::Name;
    m_token.text = m_script.substr(start, m_position - start);
}

// Finds where the literal ends and checks its form, then leaves the value to PacStringToNumber.
// "5.", ".5" and "1e+5" are all accepted; a sign in front is a separate punctuator.
void PacTokenizer::ReadNumber()
{
    const size_t start = m_position;
    if (m_script[m_position] == L'0' && (At(1) == L'x' || At(1) == L'X'))
    {
        m_position += 2;
        const size_t digits = m_position;
        while (HexDigitValue(At(0)) >= 0)
            ++m_position;
        if (m_position == digits)
            Fail("Unexpected syntax", "a hexadecimal number without digits");
    }
    else
    {
        // Legacy octal ("010") and the forms that engines read apart ("08") are refused.
        if (m_script[m_position] == L'0' && IsDecimal(At(1)))
            Fail("Too complex script", "a number with a leading zero");
        while (IsDecimal(At(0)))
            ++m_position;
        if (At(0) == L'.')
        {
            ++m_position;
            while (IsDecimal(At(0)))
                ++m_position;
        }
        if (At(0) == L'e' || At(0) == L'E')
        {
            // Counts the characters before the exponent's first digit: 1 for "e5", 2 for "e+5".
            // The position moves only once a digit is known to stand there.
            size_t ahead = 1;
            if (At(1) == L'+' || At(1) == L'-')
                ++ahead;
            if (!IsDecimal(At(ahead)))
                Fail("Unexpected syntax", "an exponent without digits");
            m_position += ahead;
            while (IsDecimal(At(0)))
                ++m_position;
        }
    }
    // "3in" and "1.5.2" are no numbers in JavaScript.
    if (IsNamePart(At(0)) || At(0) == L'\\')
        Fail("Unexpected syntax", "a name directly after a number");
    m_token.kind = PacToken::Number;
    m_token.text = m_script.substr(start, m_position - start);
    m_token.number = PacStringToNumber(m_token.text);
}

// Builds the value with escapes already resolved, so the token's text differs from the source: the
// quotes are gone and "\x41" is stored as "A".
void PacTokenizer::ReadString(wchar_t quote)
{
    ++m_position;
    std::wstring value;
    for (;;)
    {
        if (m_position >= m_script.size())
            Fail("Unexpected syntax", "a string is never closed");
        const wchar_t c = m_script[m_position++];
        // Only the quote that opened the string closes it; the other kind is an ordinary
        // character.
        if (c == quote)
            break;
        if (PacIsLineTerminator(c))
            Fail("Unexpected syntax", "a line break inside a string");
        if (c != L'\\')
        {
            value += c;
            continue;
        }
        if (m_position >= m_script.size())
            Fail("Unexpected syntax", "a string is never closed");
        const wchar_t escaped = m_script[m_position++];
        switch (escaped)
        {
        case L'b':
            value += L'\b';
            break;
        case L'f':
            value += L'\f';
            break;
        case L'n':
            value += L'\n';
            break;
        case L'r':
            value += L'\r';
            break;
        case L't':
            value += L'\t';
            break;
        case L'v':
            value += L'\v';
            break;
        // "\0" is a null character only when no digit follows; with one, as in "\01", it would be
        // an octal escape. The null is kept in the value, whose length does not depend on it.
        case L'0':
            if (IsDecimal(At(0)))
                Fail("Too complex script", "an octal escape in a string");
            value += L'\0';
            break;
        case L'x':
        case L'u':
        {
            // Exactly two or four digits are needed. For "\x41" the code goes 4, then 4 * 16 + 1 =
            // 65. Each escape adds one wchar_t.
            const int count = escaped == L'x' ? 2 : 4;
            int code = 0;
            for (int i = 0; i < count; ++i)
            {
                const int digit = HexDigitValue(At(0));
                if (digit < 0)
                    Fail("Unexpected syntax", "a malformed escape in a string");
                code = code * 16 + digit;
                ++m_position;
            }
            value += static_cast<wchar_t>(code);
            break;
        }
        case L'\r':
            // A line continuation: the backslash and the line break stand for nothing.
            if (At(0) == L'\n')
                ++m_position;
            // Counts the line here, because SkipBlanks never sees breaks inside a string. CR LF
            // was taken as a pair above and adds one.
            ++m_line;
            break;
        case L'\n':
        case 0x2028:
        case 0x2029:
            ++m_line;
            break;
        // A character with no special meaning stands for itself, which also covers the quotes and
        // the backslash: "\d" gives "d". The digits 1 to 9 are refused; 0 has its own case.
        default:
            if (IsDecimal(escaped))
                Fail("Too complex script", "an octal escape in a string");
            value += escaped;
        }
    }
    m_token.kind = PacToken::String;
    m_token.text = std::move(value);
}

// Takes the first entry of the table that matches, so a new punctuator must stand before every
// shorter one that it begins with.
void PacTokenizer::ReadPunctuator()
{
    const wchar_t first = m_script[m_position];
    for (const wchar_t* punctuator : Punctuators)
    {
        if (punctuator[0] != first)
            continue;
        const size_t length = std::wcslen(punctuator);
        // Near the end of the script compare sees fewer characters than the punctuator has, which
        // counts as a mismatch, not an error.
        if (m_script.compare(m_position, length, punctuator) == 0)
        {
            m_position += length;
            m_token.kind = PacToken::Punctuator;
            m_token.text = punctuator;
            return;
        }
    }
    Fail("Unexpected syntax",
         "the character '" + std::string(1, static_cast<char>(m_script[m_position])) + "'");
}

// Must be called while the slash is still pending. Going back to its start is enough, as no later
// token has been read, and m_line needs no correction because neither the slash token nor a
// regular expression can span lines. The token keeps its line, start and newlineBefore.
void PacTokenizer::RescanAsRegExp()
{
    // The pending token is "/" or "/=": the body starts after its slash.
    m_position = m_token.start + 1;
    std::wstring body;
    // Inside brackets a slash does not close the expression: "/[/]/" has the body "[/]".
    bool inClass = false;
    for (;;)
    {
        if (m_position >= m_script.size() || PacIsLineTerminator(m_script[m_position]))
            Fail("Unexpected syntax", "a regular expression is never closed");
        const wchar_t c = m_script[m_position++];
        if (c == L'\\')
        {
            if (m_position >= m_script.size() || PacIsLineTerminator(m_script[m_position]))
                Fail("Unexpected syntax", "a regular expression is never closed");
            // The escape is kept as written, backslash included, and its second character skips
            // the tests below, so "\/" does not end the body and "\[" does not open a class.
            body += c;
            body += m_script[m_position++];
            continue;
        }
        if (c == L'/' && !inClass)
            break;
        if (c == L'[')
            inClass = true;
        else if (c == L']')
            inClass = false;
        body += c;
    }
    std::wstring flags;
    // Collects whatever name characters follow, without checking that they are flags JavaScript
    // knows.
    while (m_position < m_script.size() && IsNamePart(m_script[m_position]))
        flags += m_script[m_position++];
    if (m_position < m_script.size() && (m_script[m_position] == L'\\' || m_script[m_position] > 0x7f))
        Fail("Too complex script", "regular expression flags written with escapes");
    m_token.kind = PacToken::RegExp;
    m_token.text = std::move(body);
    m_token.flags = std::move(flags);
    m_pending = true;
}
