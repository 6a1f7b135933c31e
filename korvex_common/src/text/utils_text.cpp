// CUtils: splitting, trimming, case, replacement, quoting, matching, command lines,
// line readers, Java hashes and clocks.
#include "CUtils.h"

#include <chrono>
#include <ctime>
#include <istream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
// The blanks that Split trims off its parts.
constexpr char SplitBlanks[] = " \r\n\t";
// The same four characters as the narrow SplitBlanks; if the two lists drifted apart, the two
// Split forms would trim different blanks.
constexpr wchar_t SplitBlanksWide[] = L" \r\n\t";

// Seconds from 1601-01-01 (the system file-time epoch) to 1970-01-01.
constexpr int64_t FileTimeEpochOffsetSeconds = 11644473600LL;

// Case changes as the C runtime does them in the C locale, which the library keeps
// whatever locale the host process chose.
template <typename Unit> Unit AsciiLower(Unit c)
{
    // Only A to Z change. The bytes of a multi-byte UTF-8 character lie outside that range, so
    // they pass through as they are.
    return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c - 'A' + 'a') : c;
}

template <typename Unit> Unit AsciiUpper(Unit c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<Unit>(c - 'a' + 'A') : c;
}

// The second argument is a set of characters in any order, not a prefix or suffix to match.
// Characters of the set that stand inside the text stay.
template <typename Char>
std::basic_string<Char> TrimOf(const std::basic_string<Char>& text, const std::basic_string<Char>& characters)
{
    // Searching from the end first settles empty and all-blank texts, so the forward search below
    // is sure to find something. For " a b " last is 3 and first is 1, which gives the 3
    // characters "a b".
    const size_t last = text.find_last_not_of(characters);
    if (last == std::basic_string<Char>::npos)
        return {};
    const size_t first = text.find_first_not_of(characters);
    return text.substr(first, last - first + 1);
}

// With a comma, "a,,b," gives "a", "" and "b", and skipEmpty drops the middle one. An empty text
// gives no parts at all.
template <typename Char>
std::vector<std::basic_string<Char>> SplitOf(const std::basic_string<Char>& text, Char delimiter,
                                             bool skipEmpty, bool trim, const std::basic_string<Char>& blanks)
{
    // Parts as getline reads them: a delimiter at the very end opens no further part.
    std::vector<std::basic_string<Char>> parts;
    for (size_t start = 0; start < text.size();)
    {
        size_t end = text.find(delimiter, start);
        if (end == std::basic_string<Char>::npos)
            end = text.size();
        std::basic_string<Char> part = text.substr(start, end - start);
        // When no delimiter was left, end is the text size, so start passes it and the loop ends.
        start = end + 1;
        // Trimming has to come before the emptiness test: with both flags set, "a, ,b" gives just
        // "a" and "b", since the blank middle part becomes empty first.
        if (trim)
            part = TrimOf(part, blanks);
        if (skipEmpty && part.empty())
            continue;
        parts.push_back(std::move(part));
    }
    return parts;
}

// Works from left to right on matches that do not overlap and returns how many it replaced: "aaa"
// with "aa" to "b" becomes "ba" and returns 1.
template <typename Char>
int ReplaceIn(std::basic_string<Char>& text, const std::basic_string<Char>& from,
              const std::basic_string<Char>& to)
{
    // An empty search text is found at every position without moving copied forward, so the loop
    // below would never end.
    if (from.empty())
        return 0;
    int count = 0;
    std::basic_string<Char> result;
    size_t copied = 0;
    // The search goes on behind the match in the old text and never looks at inserted text, so
    // replacing "a" with "aa" still ends.
    for (size_t found = text.find(from); found != std::basic_string<Char>::npos;
         found = text.find(from, copied))
    {
        result.append(text, copied, found - copied);
        result += to;
        copied = found + from.size();
        ++count;
    }
    if (count == 0)
        return 0;
    result.append(text, copied, std::basic_string<Char>::npos);
    // The text changes only here, after the whole result is built, so an exception during the
    // building leaves it as it was.
    text.swap(result);
    return count;
}

// The lengths are compared first, so one index serves both texts. Only ASCII letters are folded;
// other units must be identical.
template <typename Char> bool EqualsIgnoringCase(const Char* a, size_t lengthA, const Char* b, size_t lengthB)
{
    if (lengthA != lengthB)
        return false;
    for (size_t i = 0; i < lengthA; ++i)
    {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

// Base-10 long as std::stol reads it, with the exception texts callers see on the host
// platform. The host's long has 32 bits, so a number an int cannot hold is out of range.
int ParseLong(const std::string& text)
{
    long number = 0;
    try
    {
        // stol skips leading white space and stops at the first character that is no digit, so
        // "12abc" gives 12. Text without a leading number throws.
        number = std::stol(text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("invalid stol argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("stol argument out of range");
    }
    // Where long has 64 bits, stol accepts 3000000000; this test turns it into the same exception
    // as a number too large for long.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw std::out_of_range("stol argument out of range");
    return static_cast<int>(number);
}

// Only the space separates words, so a tab stays inside its word. Runs of spaces give no empty
// items: "a  b" adds "a" and "b".
void AddWords(const std::string& piece, std::vector<std::string>& items)
{
    size_t start = 0;
    while (start <= piece.size())
    {
        size_t space = piece.find(' ', start);
        if (space == std::string::npos)
            space = piece.size();
        if (space > start)
            items.push_back(piece.substr(start, space - start));
        start = space + 1;
    }
}
} // namespace

std::vector<std::string> CUtils::Split(const std::string& text, char delimiter, bool skipEmpty, bool trim)
{
    return SplitOf<char>(text, delimiter, skipEmpty, trim, SplitBlanks);
}

// Unlike the narrow form, the wide form also trims the whole text first, so a blank
// after a final delimiter gives no empty part.
std::vector<std::wstring> CUtils::Split(const std::wstring& text, wchar_t delimiter, bool skipEmpty,
                                        bool trim)
{
    const std::wstring blanks = SplitBlanksWide;
    // With trim, "a, " is first cut to "a," and gives only "a", where the narrow form gives "a"
    // and "". If the delimiter is itself a blank, such as a tab, leading and trailing delimiters
    // vanish here before any part is cut.
    return SplitOf<wchar_t>(trim ? TrimOf(text, blanks) : text, delimiter, skipEmpty, trim, blanks);
}

// An empty character set trims nothing and returns the text unchanged.
std::string CUtils::Trim(const std::string& text, const std::string& characters)
{
    return TrimOf(text, characters);
}

std::wstring CUtils::Trim(const std::wstring& text, const std::wstring& characters)
{
    return TrimOf(text, characters);
}

// Blanks go from both ends, not just the trailing one. IsBlankChar decides what is blank, so a
// carriage return stays and also shields the blanks before it.
std::wstring CUtils::RemoveTrailingWhiteSpaces(std::wstring text)
{
    size_t end = text.size();
    while (end > 0 && IsBlankChar(text[end - 1]))
        --end;
    size_t begin = 0;
    // The bound is the already shortened end: for an all-blank text both positions are 0 and the
    // result is empty.
    while (begin < end && IsBlankChar(text[begin]))
        ++begin;
    return text.substr(begin, end - begin);
}

std::string CUtils::ToLowerCase(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = AsciiLower(c);
    return result;
}

std::wstring CUtils::ToLowerCase(const std::wstring& text)
{
    std::wstring result(text);
    for (wchar_t& c : result)
        c = AsciiLower(c);
    return result;
}

std::string CUtils::ToUpperCase(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = AsciiUpper(c);
    return result;
}

std::wstring CUtils::ToUpperCase(const std::wstring& text)
{
    std::wstring result(text);
    for (wchar_t& c : result)
        c = AsciiUpper(c);
    return result;
}

// The search and replacement texts arrive as copies, so a caller may pass the text being changed
// for either of them.
int CUtils::ReplaceAllSubstrings(std::string& text, std::string from, std::string to)
{
    return ReplaceIn(text, from, to);
}

int CUtils::ReplaceAllSubstrings(std::wstring& text, std::wstring from, std::wstring to)
{
    return ReplaceIn(text, from, to);
}

std::string CUtils::ReplaceAll(const std::string& text, std::string from, std::string to)
{
    std::string copy(text);
    ReplaceIn(copy, from, to);
    return copy;
}

// Quotes already inside the text are neither doubled nor escaped.
std::string CUtils::Quote(const std::string& text, char quote)
{
    return quote + text + quote;
}

std::wstring CUtils::Quote(const std::wstring& text, char quote)
{
    // Going through unsigned char keeps a quote above 0x7F from being sign-extended into a
    // different wide unit.
    const wchar_t wideQuote = static_cast<unsigned char>(quote);
    return wideQuote + text + wideQuote;
}

// Removes a pair, or else a lone leading or a lone trailing quote.
std::string CUtils::RemoveQuotes(const std::string& text, char quote)
{
    // A text of one character is returned as it is, even if that character is the quote.
    if (text.size() < 2)
        return text;
    const bool first = text.front() == quote;
    const bool last = text.back() == quote;
    // Only one layer goes: a text in two pairs of quotes keeps the inner pair.
    if (first && last)
        return text.substr(1, text.size() - 2);
    if (first)
        return text.substr(1);
    if (last)
        return text.substr(0, text.size() - 1);
    return text;
}

// The wide form removes only a matching pair.
std::wstring CUtils::RemoveQuotes(const std::wstring& text, char quote)
{
    const wchar_t wideQuote = static_cast<unsigned char>(quote);
    if (text.size() < 2 || text.front() != wideQuote || text.back() != text.front())
        return text;
    return text.substr(1, text.size() - 2);
}

bool CUtils::StringsEqualsCaseInsensitive(const std::string& a, const std::string& b)
{
    return EqualsIgnoringCase(a.data(), a.size(), b.data(), b.size());
}

bool CUtils::StringsEqualsCaseInsensitive(const std::wstring& a, const std::wstring& b)
{
    return EqualsIgnoringCase(a.data(), a.size(), b.data(), b.size());
}

// A null text compares as an empty one.
bool CUtils::StringsEqualsCaseInsensitive(const char* a, const char* b)
{
    const char* textA = a ? a : "";
    const char* textB = b ? b : "";
    return EqualsIgnoringCase(textA, std::char_traits<char>::length(textA), textB,
                              std::char_traits<char>::length(textB));
}

// The carriage return is not a blank here, although Split trims it.
bool CUtils::IsBlankChar(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n';
}

// A star stands for a run of units, dots included, and a question mark for one unit other than a
// dot. The pattern must cover the whole text, and case counts. On a mismatch only the last star is
// tried again, as an earlier star already took the shortest run that worked.
bool CUtils::WildcardMatch(const std::wstring& pattern, const std::wstring& text)
{
    size_t p = 0;
    size_t t = 0;
    bool starSeen = false;
    size_t afterStar = 0;   // pattern position after the last star
    size_t restartText = 0; // text position the last star's run was last tried from
    while (t < text.size())
    {
        // The star is tested before the plain comparison; otherwise a star in the text would use
        // up the pattern's star as an ordinary character.
        if (p < pattern.size() && pattern[p] == L'*')
        {
            if (p + 1 == pattern.size())
                return true;
            starSeen = true;
            afterStar = p + 1;
            restartText = t;
            p = afterStar;
            continue;
        }
        if (p < pattern.size() && (pattern[p] == text[t] || (pattern[p] == L'?' && text[t] != L'.')))
        {
            ++p;
            ++t;
            continue;
        }
        if (!starSeen)
            return false;
        // The last star takes one more unit and the rest of the pattern starts over. With "*ab" on
        // "aab", the b fails at position 1, restartText becomes 1, and "ab" then matches from
        // there.
        t = ++restartText;
        p = afterStar;
    }
    // The text is used up, and a star left over can stand for an empty run: "ab*" matches "ab".
    if (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// Characters are not mapped to their base letters: a unit outside the kept set becomes "Ux" and
// its decimal code, so U+00E9 turns into "Ux233" and a hyphen into "Ux45".
std::wstring CUtils::RemoveStringDiacritics(const std::wstring& text)
{
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t c : text)
    {
        const uint32_t unit = static_cast<uint32_t>(c);
        // The range from A to z also keeps the six ASCII characters between Z and a, among them
        // the underscore and the backslash.
        if (unit == ' ' || (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'z'))
        {
            result += c;
            continue;
        }
        result += L"Ux";
        for (char digit : std::to_string(unit))
            result += static_cast<wchar_t>(digit);
    }
    return result;
}

std::string CUtils::JsonEscape(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
    {
        // Each input character is looked at once, so a backslash added here is not escaped again.
        // Characters other than the backslash and the double quote are copied as they are.
        if (c == '\\' || c == '"')
            result += '\\';
        result += c;
    }
    return result;
}

// Pieces between double quotes alternate: outside ones are cut at single spaces, inside
// ones are kept whole. No escapes; an unterminated quote runs to the end.
std::vector<std::string> CUtils::ParseCommandLine(const std::string& line)
{
    std::vector<std::string> items;
    bool inside = false;
    size_t start = 0;
    // Each round handles the piece up to the next quote and flips inside. The line -p 7 "My Dir"
    // gives "-p", "7" and "My Dir"; a quote in the middle of a word also ends that item.
    while (start <= line.size())
    {
        size_t quote = line.find('"', start);
        if (quote == std::string::npos)
            quote = line.size();
        const std::string piece = line.substr(start, quote - start);
        if (inside)
        {
            // An empty pair of quotes adds no item.
            if (!piece.empty())
                items.push_back(piece);
        }
        else
            AddWords(piece, items);
        inside = !inside;
        start = quote + 1;
    }
    return items;
}

// True means the name was found; value may still be null when nothing follows it. The pointer
// leads into items, so it holds only while that vector lives unchanged. The first occurrence wins.
bool CUtils::GetParameterValue(const std::vector<std::string>& items, const std::string& name,
                               const std::string*& value)
{
    value = nullptr;
    // A list of one item never matches, even if that item is the name, so the flag form of
    // ParseParameter leaves its value alone too.
    if (items.size() < 2)
        return false;
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (items[i] != name)
            continue;
        if (i + 1 < items.size())
            value = &items[i + 1];
        return true;
    }
    return false;
}

// A missing parameter leaves value untouched, so the caller sets the default beforehand. A
// following item that is no int makes ParseLong throw, and the exception passes on to the caller.
void CUtils::ParseParameter(const std::vector<std::string>& items, const std::string& name, int& value)
{
    const std::string* text = nullptr;
    if (!GetParameterValue(items, name, text) || text == nullptr)
        return;
    value = ParseLong(*text);
}

void CUtils::ParseParameter(const std::vector<std::string>& items, const std::string& name,
                            std::string& value)
{
    const std::string* text = nullptr;
    if (GetParameterValue(items, name, text) && text != nullptr)
        value = *text;
}

// Presence alone sets the flag; the item after the name is not read, and value is never set to
// false.
void CUtils::ParseParameter(const std::vector<std::string>& items, const std::string& name, bool& value)
{
    const std::string* text = nullptr;
    if (GetParameterValue(items, name, text))
        value = true;
}

// Cuts lines inside the caller's buffer without copying: line points into it and line ends are
// overwritten with zeros. For "ab\r\ncd" the first call returns true with "ab"; the second returns
// false, yet line and length hold "cd". Callers must therefore check for that last piece after
// false.
bool CUtils::SafeGetlineFast(char*& cursor, char*& end, char*& line, uint64_t& length)
{
    // Here line and length keep their old values, so a caller that reads them after false has to
    // reset them before the call.
    if (cursor == nullptr || cursor >= end)
        return false;
    line = cursor;
    for (char* p = cursor; p < end; ++p)
    {
        if (*p != '\n' && *p != '\r')
            continue;
        length = static_cast<uint64_t>(p - cursor);
        // Looked up before the zero overwrites the carriage return. The bound keeps a carriage
        // return at the very end from reading past the buffer.
        const bool crlf = *p == '\r' && p + 1 < end && p[1] == '\n';
        *p = '\0';
        if (crlf)
            *++p = '\0';
        cursor = p + 1;
        return true;
    }
    // The last piece has no line end to overwrite and gets no terminating zero, so it must be used
    // with its length.
    length = static_cast<uint64_t>(end - cursor);
    cursor = end;
    return false;
}

std::istream& CUtils::SafeGetlineSlow(std::istream& stream, std::string& line)
{
    line.clear();
    // The true argument keeps the sentry from skipping white space, which would lose leading
    // blanks and empty lines.
    const std::istream::sentry guard(stream, true);
    if (!guard)
        return stream;
    std::streambuf* buffer = stream.rdbuf();
    for (;;)
    {
        // Held as int so that the end mark stays distinct from a 0xFF byte. Reading the buffer
        // directly sets no stream flags, which is why the end case below sets eofbit itself.
        const int c = buffer->sbumpc();
        switch (c)
        {
        case '\n':
            return stream;
        case '\r':
            // Peeks first, so that "\r\n" counts as one line end and a lone carriage return still
            // ends a line without losing the next character.
            if (buffer->sgetc() == '\n')
                buffer->sbumpc();
            return stream;
        case std::streambuf::traits_type::eof():
            // A last line without a line end is returned with the stream still good; the next call
            // finds nothing and sets eofbit. That bit alone leaves the stream true as a condition,
            // so a loop should test eof() to avoid one extra empty line.
            if (line.empty())
                stream.setstate(std::ios::eofbit);
            return stream;
        default:
            line += static_cast<char>(c);
        }
    }
}

// Multiplies by 31 and adds each byte, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105. Null
// and empty texts give 0.
uint32_t CUtils::JavaHash(const char* text)
{
    uint32_t hash = 0;
    if (text == nullptr)
        return hash;
    // The signed cast fixes the result on platforms where plain char is unsigned: byte 0xE9 adds
    // -23 everywhere.
    for (; *text != '\0'; ++text)
        hash = 31u * hash + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
    return hash;
}

uint32_t CUtils::JavaHash(const wchar_t* text)
{
    uint32_t hash = 0;
    if (text == nullptr)
        return hash;
    // Each unit counts with its low 16 bits, the size of a Java char, and without a sign, so
    // non-ASCII text hashes differently from its bytes in the narrow form.
    for (; *text != L'\0'; ++text)
        hash = 31u * hash + static_cast<uint16_t>(*text);
    return hash;
}

// Gives the same value as JavaHash on the ToLowerCase text, without making the copy: "AB" gives
// 3105, as "ab" does.
uint32_t CUtils::JavaHashLowerCase(const wchar_t* text)
{
    uint32_t hash = 0;
    if (text == nullptr)
        return hash;
    for (; *text != L'\0'; ++text)
        hash = 31u * hash + static_cast<uint16_t>(AsciiLower(*text));
    return hash;
}

std::string CUtils::GetCurrentTimeAsString()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own structure; plain localtime shares one static result between threads.
    localtime_r(&now, &local);
    char text[16];
    // A 12-hour clock without AM or PM: 15:04:05 becomes "03:04:05".
    const size_t length = std::strftime(text, sizeof text, "%I:%M:%S", &local);
    return std::string(text, length);
}

// Counts microseconds from 1601, so it must not be mixed with GetTimeOfDayMs, which counts from
// 1970. The start of 1970 is 11644473600000000 here, well within 64 bits.
int64_t CUtils::GetCurrentTimeMicro()
{
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(sinceUnixEpoch).count() +
           FileTimeEpochOffsetSeconds * 1000000LL;
}

// Milliseconds since 1970, not since midnight. The system clock can be set back, so a difference
// of two readings may be negative.
int64_t CUtils::GetTimeOfDayMs()
{
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(sinceUnixEpoch).count();
}

// A negative time does not sleep (the system sleep would read it as "forever").
void CUtils::SleepMs(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
