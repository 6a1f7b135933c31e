#include "json/JsonUtils.h"

#include "CUtils.h"
#include "Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <json/reader.h>
#include <json/writer.h>
#include <locale.h>
#include <memory>
#include <string_view>
#include <vector>

namespace
{
// The member of that name, or null when the value is not an object holding it. The
// lenient readers accept any value, so a non-object simply has no members.
const Json::Value* FindMember(const Json::Value& object, const std::string& name)
{
    if (!object.isObject())
        return nullptr;
    return object.find(name.data(), name.data() + name.size());
}

// The member of that name, or null when there is none: one look-up where isMember and
// operator[] take two. A value that is neither an object nor null throws Json::LogicError,
// as isMember does.
const Json::Value* MemberOf(const Json::Value& object, const char* name)
{
    return object.find(name, name + std::strlen(name));
}

// The C locale, so that a host's process locale never changes the decimal separator.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// The number at the start of the text (leading blanks skipped, the rest ignored); false
// when there is none or it lies outside the range of double.
bool ReadLeadingDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double read = strtod_l(begin, &end, CLocale());
    if (end == begin || errno == ERANGE)
        return false;
    value = read;
    return true;
}

void DumpCoordinates(const Point3DKX& point, Json::Value& target, const char* x, const char* y, const char* z)
{
    target[x] = Json::Value(point.x);
    target[y] = Json::Value(point.y);
    target[z] = Json::Value(point.z);
}

const char* const WholeNumberText = "a whole number from -2147483648 to 2147483647";
// Values named in a refusal are cut to this many characters.
constexpr size_t MaxRefusedValueText = 40;

// A member the reader cannot take: refused with its name and what it holds.
[[noreturn]] void RefuseMember(const char* name, const Json::Value& value, const char* wanted)
{
    // Numbers as a reader of the message wrote them (15 significant digits: 3.9, not
    // 3.8999999999999999).
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["precision"] = 15;
    std::string text = Json::writeString(writer, value);
    if (text.size() > MaxRefusedValueText)
        text = text.substr(0, MaxRefusedValueText) + "...";
    throw Json::LogicError(std::string("The member \"") + name + "\" takes " + wanted + ", not " + text);
}

// A text that is exactly a decimal whole number of the int range.
bool ReadWholeNumberText(const std::string& text, int& value)
{
    const char* end = text.data() + text.size();
    const auto read = std::from_chars(text.data(), end, value);
    return !text.empty() && read.ec == std::errc() && read.ptr == end;
}

template <size_t N> void ReadStringId(const Json::Value& object, const char* name, TStringIdBase<N>& out)
{
    const Json::Value* member = MemberOf(object, name);
    if (member == nullptr)
        return;
    const Json::Value& value = *member;
    if (!value.isNumeric())
        out.Set(value.asString());
    else if (value.isInt())
        out.Set(value.asInt());
    else
        RefuseMember(name, value, "a text or a whole number from -2147483648 to 2147483647");
}

Point3DKX ReadCoordinates(const Json::Value& object, const char* x, const char* y, const char* z)
{
    Point3DKX point;
    if (const Json::Value* value = MemberOf(object, x))
        point.x = value->asDouble();
    if (const Json::Value* value = MemberOf(object, y))
        point.y = value->asDouble();
    if (const Json::Value* value = MemberOf(object, z))
        point.z = value->asDouble();
    return point;
}
} // namespace

bool JsonUtils::GetMemberBoolValue(const Json::Value& object, const std::string& name, bool defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    if (member->isConvertibleTo(Json::booleanValue))
        return member->asBool();
    if (!member->isString())
        return defaultValue;
    const std::string text = member->asString();
    if (text == "true" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "off" || text == "0")
        return false;
    return defaultValue;
}

double JsonUtils::GetMemberDoubleValue(const Json::Value& object, const std::string& name,
                                       double defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    if (member->isConvertibleTo(Json::realValue))
        return member->asDouble();
    if (!member->isString())
        return defaultValue;
    std::string text = member->asString();
    std::replace(text.begin(), text.end(), ',', '.');
    double value = 0.0;
    return ReadLeadingDouble(text, value) ? value : defaultValue;
}

int JsonUtils::GetMemberIntValue(const Json::Value& object, const std::string& name, int defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    // A real number is convertible only within the int range; beyond it (1e20) the
    // default stands.
    if (member->isConvertibleTo(Json::intValue))
        return member->asInt();
    if (!member->isString())
        return defaultValue;
    const long long value = CUtils::ToLongLong(member->asString().c_str(), 10, defaultValue);
    if (value < INT_MIN || value > INT_MAX)
        return defaultValue;
    return static_cast<int>(value);
}

std::string JsonUtils::MemberKey(const Json::ValueConstIterator& member)
{
    const Json::Value key = member.key();
    return key.isString() ? key.asString() : std::to_string(key.asLargestUInt());
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, int& out)
{
    const Json::Value* member = MemberOf(object, name);
    if (member == nullptr)
        return;
    const Json::Value& value = *member;
    // A fraction or a number past the range is no value of the member's: it is refused
    // rather than cut.
    if (!value.isNull() && !value.isBool() && !value.isInt())
        RefuseMember(name, value, WholeNumberText);
    out = value.asInt();
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, double& out)
{
    const Json::Value* member = MemberOf(object, name);
    if (member == nullptr)
        return;
    const Json::Value& value = *member;
    if (!value.isConvertibleTo(Json::realValue))
        RefuseMember(name, value, "a number");
    out = value.asDouble();
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, bool& out)
{
    const Json::Value* member = MemberOf(object, name);
    if (member == nullptr)
        return;
    const Json::Value& value = *member;
    if (!value.isConvertibleTo(Json::booleanValue))
        RefuseMember(name, value, "true or false");
    out = value.asBool();
}

void JsonUtils::ReadWholeNumber(const Json::Value& object, const char* name, int& out)
{
    const Json::Value* value = FindMember(object, name);
    if (value == nullptr)
        return;
    int number = 0;
    if (value->isNull() || value->isBool() || value->isInt())
        number = value->asInt();
    else if (!value->isString() || !ReadWholeNumberText(value->asString(), number))
        RefuseMember(name, *value, WholeNumberText);
    out = number;
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, TStringId& out)
{
    ReadStringId(object, name, out);
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, TLongStringId& out)
{
    ReadStringId(object, name, out);
}

Point3DKX JsonUtils::ReadPoint3D(const Json::Value& object)
{
    return ReadCoordinates(object, "x", "y", "z");
}

Point3DKX JsonUtils::ReadVector3D(const Json::Value& object)
{
    return ReadCoordinates(object, "dx", "dy", "dz");
}

void JsonUtils::DumpPoint3D(const Point3DKX& point, Json::Value& target)
{
    DumpCoordinates(point, target, "x", "y", "z");
}

void JsonUtils::DumpVector3D(const Point3DKX& vector, Json::Value& target)
{
    DumpCoordinates(vector, target, "dx", "dy", "dz");
}

void JsonUtils::DumpPath3DVertices(const Path3D& path, Json::Value& target)
{
    for (const Point3DKX& vertex : path)
    {
        Json::Value item(Json::objectValue);
        DumpPoint3D(vertex, item);
        target.append(item);
    }
}

bool JsonUtils::Parse(const std::string& text, Json::Value& value, std::string* errors)
{
    // A whole text is one document: anything after it but blanks (a second document, a
    // stray bracket) makes the text no JSON, instead of being dropped unread.
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string messages;
    bool parsedWhole = false;
    try
    {
        // The reader takes a NUL byte for the end of the text and would drop what follows
        // it; JSON has none anywhere (in a string it is written \u0000).
        if (text.find('\0') != std::string::npos)
            messages = "A NUL byte is no part of a JSON text";
        else
            parsedWhole = reader->parse(text.data(), text.data() + text.size(), &parsed, &messages);
    }
    catch (const Json::Exception& e)
    {
        // The reader throws, instead of reporting, when the text nests deeper than its
        // stack limit: that is a text that is no JSON this library takes, like any other.
        messages = e.what();
    }
    if (!parsedWhole)
    {
        if (errors != nullptr)
            *errors = messages;
        return false;
    }
    value.swap(parsed);
    return true;
}

namespace
{
// What the allocator takes for a request of n bytes: its header, 16-byte steps, 32 at least.
constexpr size_t HeapBytes(size_t n)
{
    return std::max<size_t>(32, (n + sizeof(size_t) + 15) & ~size_t(15));
}
// A member or element: a node of its container's map (three links and a colour, the key,
// the value); a container: its map; a text: its bytes with a length before and a NUL after
// (a key's: with a NUL).
constexpr size_t MemberBytes = HeapBytes(4 * sizeof(void*) + sizeof(Json::Value::ObjectValues::value_type));
constexpr size_t ContainerBytes = HeapBytes(sizeof(Json::Value::ObjectValues));
constexpr size_t StringValueBytes(size_t length)
{
    return HeapBytes(length + sizeof(unsigned) + 1);
}
constexpr size_t KeyBytes(size_t length)
{
    return HeapBytes(length + 1);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The rest of a number or of true, false, null.
bool IsTokenPart(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}
} // namespace

size_t JsonUtils::EstimateParsedSize(const char* begin, const char* end)
{
    size_t total = 0;
    for (const char* at = begin; at < end; ++at)
    {
        const char c = *at;
        if (c == '"')
        {
            const char* close = at + 1;
            while (close < end && *close != '"')
                close += *close == '\\' ? 2 : 1;
            const size_t length = static_cast<size_t>(std::min(close, end) - at - 1);
            const char* next = close + 1;
            while (next < end && IsBlank(*next))
                ++next;
            // A key belongs to its member's node; a text value is a member of its own.
            total += next < end && *next == ':' ? KeyBytes(length) : MemberBytes + StringValueBytes(length);
            at = std::min(close, end);
        }
        else if (c == '{' || c == '[')
            total += MemberBytes + ContainerBytes;
        else if (IsTokenPart(c))
        {
            total += MemberBytes;
            while (at + 1 < end && IsTokenPart(at[1]))
                ++at;
        }
    }
    return total;
}

// ---- Compact writer ----------------------------------------------------------------------

namespace
{
constexpr unsigned ReplacementCharacter = 0xFFFD;

// Where the quoted text goes: a string, or memory known to have room.
struct StringSink
{
    std::string& out;
    void Put(char c) { out += c; }
    void Put(const char* text, size_t length) { out.append(text, length); }
};

struct MemorySink
{
    char* out;
    void Put(char c) { *out++ = c; }
    void Put(const char* text, size_t length)
    {
        std::memcpy(out, text, length);
        out += length;
    }
};

// The bytes that stand for themselves in a JSON string.
struct PlainBytes
{
    bool plain[256] = {};
    constexpr PlainBytes()
    {
        for (int byte = 0x20; byte < 0x80; ++byte)
            plain[byte] = byte != '"' && byte != '\\';
    }
};
constexpr PlainBytes Plain;

template <class Sink> void AppendHex16(Sink& out, unsigned unit)
{
    static const char digits[] = "0123456789abcdef";
    const char escape[6] = {'\\',
                            'u',
                            digits[(unit >> 12) & 0xF],
                            digits[(unit >> 8) & 0xF],
                            digits[(unit >> 4) & 0xF],
                            digits[unit & 0xF]};
    out.Put(escape, sizeof escape);
}

// One code point of UTF-8 text. What is no UTF-8 gives U+FFFD once for each maximal
// subpart (the Unicode standard's rule): a lead byte with the continuation bytes that fit
// it so far, or a byte that starts no sequence; reading goes on at the byte after it, so a
// cut sequence never takes the character after it along.
unsigned NextCodePoint(const char*& s, const char* end)
{
    const auto byteAt = [&](std::ptrdiff_t i)
    { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    const unsigned first = byteAt(0);
    if (first < 0x80)
        return first;
    // The sequence's length and the range its second byte must lie in (the later ones
    // always lie in 80 to BF): this leaves out overlong forms, surrogates and code points
    // past U+10FFFF.
    int length = 0;
    unsigned point = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF)
    {
        length = 2;
        point = first & 0x1F;
    }
    else if (first >= 0xE0 && first <= 0xEF)
    {
        length = 3;
        point = first & 0x0F;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    }
    else if (first >= 0xF0 && first <= 0xF4)
    {
        length = 4;
        point = first & 0x07;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    }
    else
    {
        return ReplacementCharacter;
    }
    for (int i = 1; i < length; ++i)
    {
        if (end - s <= i || byteAt(i) < low || byteAt(i) > high)
        {
            s += i - 1;
            return ReplacementCharacter;
        }
        point = (point << 6) | (byteAt(i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    s += length - 1;
    return point;
}

// At most six bytes for each byte of text (a control character or a malformed byte as
// one \u escape; a four-byte sequence as two), and the quotes.
template <class Sink> void AppendQuoted(Sink& out, const char* text, const char* end)
{
    out.Put('"');
    const char* plain = text;
    for (const char* c = text; c < end; ++c)
    {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (Plain.plain[byte])
            continue;
        out.Put(plain, static_cast<size_t>(c - plain));
        switch (byte)
        {
        case '"':
            out.Put("\\\"", 2);
            break;
        case '\\':
            out.Put("\\\\", 2);
            break;
        case '\b':
            out.Put("\\b", 2);
            break;
        case '\f':
            out.Put("\\f", 2);
            break;
        case '\n':
            out.Put("\\n", 2);
            break;
        case '\r':
            out.Put("\\r", 2);
            break;
        case '\t':
            out.Put("\\t", 2);
            break;
        default:
        {
            unsigned point = NextCodePoint(c, end); // moves c to the sequence's last byte
            if (point < 0x10000)
            {
                AppendHex16(out, point);
            }
            else
            {
                point -= 0x10000;
                AppendHex16(out, 0xD800 + ((point >> 10) & 0x3FF));
                AppendHex16(out, 0xDC00 + (point & 0x3FF));
            }
        }
        }
        plain = c + 1;
    }
    out.Put(plain, static_cast<size_t>(end - plain));
    out.Put('"');
}

void AppendQuoted(std::string& out, const char* text, const char* end)
{
    StringSink sink{out};
    AppendQuoted(sink, text, end);
}

void AppendReal(std::string& out, double value)
{
    // The JSON library would write a NaN as null (it reads back as 0) and an infinity as
    // 1e+9999 (it does not read back at all): refused instead, for the caller to report.
    if (!std::isfinite(value))
        throw KXException(std::string("JSON cannot hold the number ") +
                          (std::isnan(value) ? "NaN" : value < 0 ? "-infinity" : "infinity"));
    char text[64];
    // printf's "%.17g" in the C locale, whatever the process locale is.
    const std::to_chars_result written =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
    const std::string_view number(text, static_cast<size_t>(written.ptr - text));
    out += number;
    // A real stays a real when read again.
    if (number.find('.') == std::string_view::npos && number.find('e') == std::string_view::npos)
        out += ".0";
}

// A value that holds no other value.
void AppendScalar(std::string& out, const Json::Value& value)
{
    switch (value.type())
    {
    case Json::nullValue:
        out += "null";
        break;
    case Json::intValue:
    {
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, value.asLargestInt()).ptr);
        break;
    }
    case Json::uintValue:
    {
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, value.asLargestUInt()).ptr);
        break;
    }
    case Json::realValue:
        AppendReal(out, value.asDouble());
        break;
    case Json::stringValue:
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end))
            AppendQuoted(out, begin, end);
        break;
    }
    case Json::booleanValue:
        out += value.asBool() ? "true" : "false";
        break;
    case Json::arrayValue:
    case Json::objectValue:
        break;
    }
}

// An array or object being written: the next element (arrays by index, as the JSON
// library writes them, so that missing elements are written as null) or member.
struct OpenContainer
{
    const Json::Value* container;
    Json::ArrayIndex index;
    Json::ValueConstIterator member;
};

// Without recursion: a value built by code may nest deeper than any stack.
void AppendValue(std::string& out, const Json::Value& root)
{
    std::vector<OpenContainer> open;
    const Json::Value* value = &root;
    while (value != nullptr)
    {
        if (value->isArray() && value->size() > 0)
        {
            out += '[';
            open.push_back(OpenContainer{value, 0, {}});
        }
        else if (value->isObject() && value->size() > 0)
        {
            out += '{';
            open.push_back(OpenContainer{value, 0, value->begin()});
        }
        else if (value->isArray())
            out += "[]";
        else if (value->isObject())
            out += "{}";
        else
            AppendScalar(out, *value);

        // The next value to write, closing the containers that are done.
        value = nullptr;
        while (value == nullptr && !open.empty())
        {
            OpenContainer& top = open.back();
            if (top.container->isArray())
            {
                if (top.index == top.container->size())
                {
                    out += ']';
                    open.pop_back();
                    continue;
                }
                if (top.index > 0)
                    out += ',';
                value = &(*top.container)[top.index++];
            }
            else
            {
                if (top.member == top.container->end())
                {
                    out += '}';
                    open.pop_back();
                    continue;
                }
                if (top.member != top.container->begin())
                    out += ',';
                const char* end = nullptr;
                const char* name = top.member.memberName(&end);
                AppendQuoted(out, name, end);
                out += ':';
                value = &*top.member;
                ++top.member;
            }
        }
    }
}
} // namespace

void JsonUtils::WriteCompact(const Json::Value& value, std::string& out)
{
    const size_t start = out.size();
    try
    {
        AppendValue(out, value);
    }
    catch (...)
    {
        out.resize(start);
        throw;
    }
}

void JsonUtils::WriteString(const char* begin, const char* end, std::string& out)
{
    AppendQuoted(out, begin, end);
}

char* JsonUtils::WriteString(const char* begin, const char* end, char* out)
{
    MemorySink sink{out};
    AppendQuoted(sink, begin, end);
    return sink.out;
}

char* JsonUtils::WriteInt(long long value, char* out)
{
    return std::to_chars(out, out + MaxIntText, value).ptr;
}

void JsonUtils::WriteInt(long long value, std::string& out)
{
    char text[24];
    // (pointer, count): the pointer pair form goes through a replace of the string.
    out.append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}
