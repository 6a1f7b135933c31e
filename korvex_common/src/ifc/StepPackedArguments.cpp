/*
 * Turns argument values into tagged bytes and reads them back. Packer appends a tag byte and its
 * payload to a string it does not own; Cursor reads the same layout item by item, and the free
 * functions are loops over Cursor::Next, so Packer and Next must change together. Nesting shows
 * only in the order of the tags and is followed by recursion or by counting depth. A Cursor does
 * not own its bytes, which must outlive it and the texts it hands out.
 */
#include "ifc/StepPackedArguments.h"

#include <cmath>
#include <cstring>

namespace StepPacked
{
namespace
{
// Signed numbers are zig-zag coded so that small negative values stay short.
uint64_t ZigZag(int64_t value)
{
    // The shift by 63 spreads the sign over all bits, so a negative value is inverted after
    // doubling: 3 gives 6, and -3 gives -6 ^ -1 = 5.
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t UnZigZag(uint64_t value)
{
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

// Whole reals within this range are stored as integers.
constexpr double kWholeRealLimit = 9007199254740992.0; // 2^53

bool IsOpening(int tag)
{
    return tag == StepArgument::List || tag == StepArgument::TypedValue;
}
} // namespace

void Packer::Varint(uint64_t value)
{
    // Seven bits a byte, lowest first, the high bit meaning that more follow: 300 becomes AC 02.
    // Zero still takes one byte.
    while (value >= 0x80)
    {
        m_out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    m_out.push_back(static_cast<char>(value));
}

void Packer::Integer(StepArgument::StepArgumentType kind, int64_t value)
{
    m_out.push_back(static_cast<char>(kind));
    Varint(ZigZag(value));
}

// The range test comes first: it keeps NaN and infinities out of the cast to int64_t and sends
// them to the full form. 2.0 takes two bytes (the tag, then 4), 0.5 takes nine.
void Packer::Real(double value)
{
    // -0.0 keeps its sign only in the full form.
    if (std::fabs(value) < kWholeRealLimit && value == std::trunc(value) && !(value == 0.0 && std::signbit(value)))
    {
        m_out.push_back(static_cast<char>(TagWholeReal));
        Varint(ZigZag(static_cast<int64_t>(value)));
        return;
    }
    m_out.push_back(static_cast<char>(StepArgument::Real));
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    m_out.append(bytes, sizeof bytes);
}

void Packer::Text(StepArgument::StepArgumentType kind, std::string_view text)
{
    m_out.push_back(static_cast<char>(kind));
    Varint(text.size());
    m_out.append(text.data(), text.size());
}

uint64_t Cursor::Varint()
{
    uint64_t value = 0;
    // Ends at the last byte or after ten groups even when the high bit is still set, giving the
    // bits gathered so far.
    for (int shift = 0; m_at < m_end && shift < 64; shift += 7)
    {
        const auto byte = static_cast<unsigned char>(*m_at++);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    return value;
}

Item Cursor::Next()
{
    Item item;
    // Past the end the item keeps its default TagEnd, so a walk sees a closed level rather than an
    // argument.
    if (AtEnd())
        return item;
    item.tag = static_cast<unsigned char>(*m_at++);
    switch (item.tag)
    {
    case StepArgument::String:
    case StepArgument::Enumeration:
    case StepArgument::TypedValue:
    {
        const uint64_t length = Varint();
        const size_t available = static_cast<size_t>(m_end - m_at);
        // A length beyond the remaining bytes is cut to them, so that the view stays inside the
        // data.
        const size_t size = length < available ? static_cast<size_t>(length) : available;
        item.text = std::string_view(m_at, size);
        m_at += size;
        break;
    }
    case StepArgument::Integer:
    case StepArgument::Reference:
        item.integer = UnZigZag(Varint());
        break;
    case TagWholeReal:
        // Callers see a plain Real; the short form is known only to Packer and this function.
        item.tag = StepArgument::Real;
        item.real = static_cast<double>(UnZigZag(Varint()));
        break;
    case StepArgument::Real:
        if (static_cast<size_t>(m_end - m_at) >= sizeof item.real)
            std::memcpy(&item.real, m_at, sizeof item.real);
        m_at += sizeof item.real;
        if (m_at > m_end)
            m_at = m_end;
        break;
    default:
        break;
    }
    return item;
}

void Cursor::SkipToLevelEnd()
{
    // Called just after an opening item, whose own end tag is the one met at depth 0. After the
    // first opening of ((1),2),3 the inner list raises the depth to 1, its end lowers it to 0, and
    // the next end returns with 3 still to read.
    int depth = 0;
    while (!AtEnd())
    {
        const Item item = Next();
        if (IsOpening(item.tag))
            ++depth;
        else if (item.tag == TagEnd && depth-- == 0)
            return;
    }
}

namespace
{
// Fills the list from the cursor up to the end of the current level.
void UnpackLevel(Cursor& cursor, std::vector<StepArgument>& arguments)
{
    while (!cursor.AtEnd())
    {
        const Item item = cursor.Next();
        if (item.tag == TagEnd)
            return;
        StepArgument argument(static_cast<StepArgument::StepArgumentType>(item.tag));
        switch (item.tag)
        {
        case StepArgument::String:
        case StepArgument::Enumeration:
            // Copied, because the view points into bytes that StepRecord::GetArguments may free
            // once they are unpacked.
            argument.SetText(std::string(item.text));
            break;
        case StepArgument::Integer:
        case StepArgument::Reference:
            argument.SetIntegerValue(item.integer);
            break;
        case StepArgument::Real:
            argument.SetRealValue(item.real);
            break;
        case StepArgument::TypedValue:
            argument.SetText(std::string(item.text));
            UnpackLevel(cursor, argument.GetItems());
            break;
        case StepArgument::List:
            UnpackLevel(cursor, argument.GetItems());
            break;
        default:
            break;
        }
        arguments.push_back(std::move(argument));
    }
}
} // namespace

void Unpack(const char* data, size_t size, std::vector<StepArgument>& arguments)
{
    Cursor cursor(data, size);
    UnpackLevel(cursor, arguments);
}

namespace
{
bool LevelMatches(Cursor& cursor, const std::vector<StepArgument>& arguments)
{
    for (const StepArgument& argument : arguments)
    {
        const Item item = cursor.Next();
        // Also catches a packed level that is shorter than the list: Next then gives TagEnd, which
        // is no argument kind.
        if (item.tag != argument.GetType())
            return false;
        switch (item.tag)
        {
        case StepArgument::String:
        case StepArgument::Enumeration:
            if (item.text != argument.GetText())
                return false;
            break;
        case StepArgument::Integer:
        case StepArgument::Reference:
            if (item.integer != argument.GetIntegerValue())
                return false;
            break;
        case StepArgument::Real:
        {
            const double real = argument.GetRealValue();
            // By bits, so 0.0 and -0.0 differ while a NaN equals itself.
            if (std::memcmp(&item.real, &real, sizeof real) != 0)
                return false;
            break;
        }
        case StepArgument::TypedValue:
            if (item.text != argument.GetText() || !LevelMatches(cursor, argument.GetItems()))
                return false;
            break;
        case StepArgument::List:
            if (!LevelMatches(cursor, argument.GetItems()))
                return false;
            break;
        default:
            break;
        }
    }
    // The level must end here too.
    return cursor.AtEnd() || cursor.Next().tag == TagEnd;
}
} // namespace

bool Matches(const char* data, size_t size, const std::vector<StepArgument>& arguments)
{
    Cursor cursor(data, size);
    // The top level has no end tag, so bytes left after it mean a difference.
    return LevelMatches(cursor, arguments) && cursor.AtEnd();
}

size_t CountArguments(const char* data, size_t size)
{
    Cursor cursor(data, size);
    size_t count = 0;
    while (!cursor.AtEnd())
    {
        const Item item = cursor.Next();
        ++count;
        if (IsOpening(item.tag))
            cursor.SkipToLevelEnd();
    }
    return count;
}

// For a list or typed value only the opening item is given, without its items. When false is
// returned, item may still hold the last argument passed over.
bool ArgumentAt(const char* data, size_t size, size_t index, Item& item)
{
    Cursor cursor(data, size);
    for (size_t i = 0; !cursor.AtEnd(); ++i)
    {
        item = cursor.Next();
        if (i == index)
            return true;
        if (IsOpening(item.tag))
            cursor.SkipToLevelEnd();
    }
    return false;
}
} // namespace StepPacked
