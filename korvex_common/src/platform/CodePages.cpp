/*
 * Converts text between code pages, UTF-16 and UTF-8 through iconv. Each call opens its own
 * Converter, whose loop puts a replacement where a sequence cannot be converted and carries on, so
 * bad text alone does not make the wide conversions return null. Wide text passes through a string
 * of little-endian byte pairs, because iconv works on bytes. The one state shared between calls is
 * the user's ANSI code page, kept in an atomic.
 */
#include "platform/CodePages.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include <iconv.h>

namespace
{
// Naming the byte order keeps iconv from writing a byte order mark; ToUtf16Bytes and UnitAt rely
// on the low byte coming first.
constexpr char Utf16Name[] = "UTF-16LE";
constexpr char16_t ReplacementUnit = 0xFFFD;
constexpr char ReplacementByte = '?';
constexpr char Utf8Replacement[] = "\xEF\xBF\xBD";

std::atomic<unsigned int> g_userAnsiCodePage{CodePages::DefaultUserAnsiCodePage};

// Windows code-page numbers that iconv knows under another name than "CP<n>".
std::string IconvName(unsigned int codePage)
{
    // Resolved before the other cases, so a user code page of 65001 or 28592 still gets its
    // special name.
    if (codePage == CodePages::AnsiCodePage)
        codePage = CodePages::GetUserAnsiCodePage();
    if (codePage == CodePages::Utf8CodePage)
        return "UTF-8";
    if (codePage == 20127)
        return "US-ASCII";
    // The ISO part number is the distance from 28590: 28592 gives "ISO-8859-2" and 28605 gives
    // "ISO-8859-15".
    if ((codePage >= 28591 && codePage <= 28599) || codePage == 28603 || codePage == 28605)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    return "CP" + std::to_string(codePage);
}

// One conversion descriptor, closed when done.
class Converter
{
public:
    // iconv_open takes the target first, then the source.
    Converter(const std::string& to, const std::string& from) : m_cd(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter()
    {
        if (IsOpen())
            iconv_close(m_cd);
    }
    // A copy would close the same descriptor twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts all of input; at a sequence it cannot convert it appends replacement and
    // skips skip(position) input bytes. An incomplete sequence at the end is replaced too.
    template <typename Skip>
    std::string Convert(const std::string& input, const std::string& replacement, Skip skip)
    {
        std::string output;
        char buffer[1024];
        size_t position = 0;
        while (position < input.size())
        {
            char* in = const_cast<char*>(input.data() + position);
            size_t inLeft = input.size() - position;
            char* out = buffer;
            size_t outLeft = sizeof buffer;
            // iconv moves in and inLeft past what it converted even when it then fails, so
            // position below lands exactly on the sequence that stopped it.
            const size_t result = iconv(m_cd, &in, &inLeft, &out, &outLeft);
            // Saved at once, since the append below may allocate and change errno.
            const int error = errno;
            output.append(buffer, sizeof buffer - outLeft);
            position = input.size() - inLeft;
            // E2BIG only means the buffer is full: its contents are already in output, and the
            // next round goes on from position.
            if (result != static_cast<size_t>(-1) || error == E2BIG)
                continue;
            output += replacement;
            m_replaced = true;
            // EILSEQ marks an invalid or unconvertible sequence, and skip must return more than
            // zero or the loop would not advance. Otherwise the input ends in mid-sequence, and
            // taking all of inLeft ends the loop.
            position += (error == EILSEQ) ? skip(position) : inLeft;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
        }
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &out, &outLeft); // a stateful code page's closing shift
        output.append(buffer, sizeof buffer - outLeft);
        return output;
    }

    // Whether a conversion met a sequence it could not convert.
    bool Replaced() const { return m_replaced; }

private:
    iconv_t m_cd;
    bool m_replaced = false;
};

// Expects a non-null text. A wchar_t above 0xFFFF does not fit one unit and becomes U+FFFD. For
// example, 0x20AC is stored as the bytes AC 20.
std::string ToUtf16Bytes(const wchar_t* text)
{
    std::string bytes;
    for (; *text != L'\0'; ++text)
    {
        const uint32_t unit = static_cast<uint32_t>(*text);
        const char16_t u16 = unit > 0xFFFF ? ReplacementUnit : static_cast<char16_t>(unit);
        bytes += static_cast<char>(u16 & 0xFF);
        bytes += static_cast<char>(u16 >> 8);
    }
    return bytes;
}

// The caller must make sure that position + 1 is inside bytes. The casts to unsigned char stop a
// byte such as 0xAC from being sign-extended over the high half.
char16_t UnitAt(const std::string& bytes, size_t position)
{
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[position]) |
                                 (static_cast<unsigned char>(bytes[position + 1]) << 8));
}
} // namespace

namespace CodePages
{
void SetUserAnsiCodePage(unsigned int codePage)
{
    g_userAnsiCodePage = codePage;
}

unsigned int GetUserAnsiCodePage()
{
    return g_userAnsiCodePage;
}

std::unique_ptr<wchar_t[]> MultiByteToWide(unsigned int codePage, const char* text)
{
    Converter converter(Utf16Name, IconvName(codePage));
    // The null check has to come before Convert, whose std::string parameter cannot be built from
    // a null pointer.
    if (!converter.IsOpen() || text == nullptr)
        return nullptr;
    // U+FFFD in the converter's output encoding, low byte first.
    const std::string replacement("\xFD\xFF", 2);
    // Only one byte is skipped after a failure, so the byte after a bad lead byte is tried again
    // as the start of a character.
    const std::string units = converter.Convert(text, replacement, [](size_t) { return size_t{1}; });
    // A character beyond U+FFFF takes two units and so two elements of the result.
    const size_t count = units.size() / 2;
    std::unique_ptr<wchar_t[]> result(new wchar_t[count + 1]);
    for (size_t i = 0; i < count; ++i)
        result[i] = static_cast<wchar_t>(UnitAt(units, 2 * i));
    result[count] = L'\0';
    return result;
}

std::unique_ptr<char[]> WideToMultiByte(unsigned int codePage, const wchar_t* text)
{
    Converter converter(IconvName(codePage), Utf16Name);
    if (!converter.IsOpen() || text == nullptr)
        return nullptr;
    const std::string units = ToUtf16Bytes(text);
    // Looks through AnsiCodePage as IconvName does, so that the replacement is written in the
    // encoding the converter produces.
    const bool toUtf8 =
        codePage == Utf8CodePage || (codePage == AnsiCodePage && GetUserAnsiCodePage() == Utf8CodePage);
    const std::string replacement = toUtf8 ? std::string(Utf8Replacement) : std::string(1, ReplacementByte);
    // A character the target lacks may be a surrogate pair: skip both of its units.
    const auto skip = [&units](size_t position) -> size_t
    {
        // The size check comes first, so UnitAt stays in range. The mask 0xFC00 keeps the bits
        // that mark a surrogate: U+1F600 is D83D DE00, which gives D800 and DC00, so all 4 bytes
        // are skipped and one "?" stands for the character. A lone surrogate skips 2.
        const bool pair = position + 4 <= units.size() && (UnitAt(units, position) & 0xFC00) == 0xD800 &&
                          (UnitAt(units, position + 2) & 0xFC00) == 0xDC00;
        return pair ? 4 : 2;
    };
    const std::string bytes = converter.Convert(units, replacement, skip);
    std::unique_ptr<char[]> result(new char[bytes.size() + 1]);
    std::memcpy(result.get(), bytes.data(), bytes.size());
    result[bytes.size()] = '\0';
    return result;
}

// An unknown encoding leaves utf8 untouched. With bad sequences the result is also false, but utf8
// then holds the text that did convert, with the offending bytes dropped because the replacement
// is empty.
bool EncodingToUtf8(const std::string& encoding, const std::string& text, std::string& utf8)
{
    Converter converter("UTF-8", encoding);
    if (!converter.IsOpen())
        return false;
    utf8 = converter.Convert(text, std::string(), [](size_t) { return size_t{1}; });
    return !converter.Replaced();
}
} // namespace CodePages
