// Writing a StepFile as ISO 10303-21 text: a fixed layout, CR LF after every line. A
// record read and not changed is written exactly as it was read; the others without
// whitespace, texts as stored (never escaped again), numbers anew.

#include "ifc/StepFile.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/StepPackedArguments.h"
#include "streams/CountingOutputStream.h"
#include "streams/ReplacingFileOutputStream.h"
#include "ui/MKXProgressListener.h"

#include <charconv>
#include <cmath>

namespace
{
constexpr const char* kLineEnd = "\r\n";
// Progress is reported after every this many data records.
constexpr size_t kProgressRecords = 1000;
// Buffer between the writer and a file it writes itself.
constexpr unsigned kFileBufferSize = 64 * 1024;
// Significant digits of a real.
constexpr int kRealPrecision = 13;

void AppendInteger(int64_t value, std::string& out)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// "%.13g" in the C locale, with a decimal point always: before the exponent, else at the
// end. Infinities and NaN have no form in the file (written unset, a mandatory value would
// be lost without a word): they fail the write.
void AppendReal(double value, std::string& out)
{
    if (!std::isfinite(value))
        throw KXException(0, StepFile::kNotFiniteMessage);
    char text[40];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, kRealPrecision);
    const std::string_view written(text, static_cast<size_t>(result.ptr - text));
    if (written.find('.') != std::string_view::npos)
    {
        out += written;
        return;
    }
    const size_t exponent = written.find('e');
    out += written.substr(0, exponent);
    out.push_back('.');
    if (exponent != std::string_view::npos)
        out += written.substr(exponent);
}

// One argument's own text: the whole argument for the kinds without items, the opening
// (type name and parenthesis) for a list or a typed value.
void AppendOpening(int kind, std::string_view text, int64_t integer, double real, std::string& out)
{
    switch (kind)
    {
    case StepArgument::Omitted:
        out.push_back('*');
        break;
    case StepArgument::String:
        out.push_back('\'');
        out += text;
        out.push_back('\'');
        break;
    case StepArgument::Integer:
        AppendInteger(integer, out);
        break;
    case StepArgument::Real:
        AppendReal(real, out);
        break;
    case StepArgument::Enumeration:
        out.push_back('.');
        out += text;
        out.push_back('.');
        break;
    case StepArgument::Reference:
        out.push_back('#');
        AppendInteger(integer, out);
        break;
    case StepArgument::TypedValue:
        out += text;
        out.push_back('(');
        break;
    case StepArgument::List:
        out.push_back('(');
        break;
    default:
        out.push_back('$');
        break;
    }
}

bool HasItems(int kind)
{
    return kind == StepArgument::List || kind == StepArgument::TypedValue;
}

void AppendArguments(const std::vector<StepArgument>& arguments, std::string& out)
{
    out.push_back('(');
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const StepArgument& argument = arguments[i];
        if (i > 0)
            out.push_back(',');
        const int kind = argument.GetType();
        if (!HasItems(kind))
        {
            AppendOpening(kind, argument.GetText(), argument.GetIntegerValue(), argument.GetRealValue(), out);
            continue;
        }
        if (kind == StepArgument::TypedValue)
            out += argument.GetText();
        AppendArguments(argument.GetItems(), out);
    }
    out.push_back(')');
}

// The same for arguments in the packed form: a flat walk, nesting shown by its tags.
void AppendPacked(const char* data, size_t size, std::string& out)
{
    out.push_back('(');
    bool first = true;
    StepPacked::Cursor cursor(data, size);
    while (!cursor.AtEnd())
    {
        const StepPacked::Item item = cursor.Next();
        if (item.tag == StepPacked::TagEnd)
        {
            out.push_back(')');
            first = false;
            continue;
        }
        if (!first)
            out.push_back(',');
        AppendOpening(item.tag, item.text, item.integer, item.real, out);
        first = HasItems(item.tag);
    }
    out.push_back(')');
}

void Report(MKXProgressListener* listener, double value, double max)
{
    if (listener != nullptr && !listener->SetProgressValue(value, max, 0))
        throw KXException(StepFile::kAbortedCode, "Aborted");
}
} // namespace

void StepFile::WriteArguments(const std::vector<StepArgument>& arguments, OutputStream& stream)
{
    std::string text;
    AppendArguments(arguments, text);
    stream.WriteString(text);
}

void StepFile::Write(OutputStream& stream, MKXProgressListener* listener) const
{
    std::string text;
    const auto appendArguments = [&text](const StepRecord& record)
    {
        if (record.IsPacked())
            AppendPacked(record.PackedData(), record.PackedSize(), text);
        else
            AppendArguments(record.GetArguments(), text);
    };
    // A record read and not changed goes back exactly as it was read (its id, name and
    // arguments); the writer's own layout holds between records.
    const auto appendRecord = [&](const StepRecord& record, bool withId)
    {
        const std::string_view unchanged = record.UnchangedText();
        if (!unchanged.empty())
        {
            text += unchanged;
            return;
        }
        if (withId)
        {
            text.push_back('#');
            AppendInteger(record.GetId(), text);
            text.push_back('=');
        }
        text += record.GetEntityName();
        appendArguments(record);
    };
    text = "ISO-10303-21;";
    text += kLineEnd;
    text += "HEADER;";
    for (const StepRecord& record : m_headerRecords)
    {
        appendRecord(record, false);
        text += ";";
        text += kLineEnd;
    }
    text += "ENDSEC;";
    text += kLineEnd;
    text += kLineEnd;
    text += "DATA;";
    text += kLineEnd;
    stream.WriteString(text);

    const size_t count = m_dataRecords.size();
    for (size_t i = 0; i < count; ++i)
    {
        const StepRecord& record = m_dataRecords[i];
        text.clear();
        appendRecord(record, true);
        text += ";";
        text += kLineEnd;
        stream.WriteString(text);
        if (i % kProgressRecords == 0)
            Report(listener, static_cast<double>(i + 1), static_cast<double>(count));
    }

    text = "ENDSEC;";
    text += kLineEnd;
    text += "END-ISO-10303-21;";
    text += m_trailingText;
    stream.WriteString(text);
    Report(listener, 100, 100);
}

void StepFile::Write(MKXProgressListener* listener) const
{
    const std::wstring path = CUtils::ToSystemPath(m_path);
    ReplacingFileOutputStream file;
    if (const int error = file.Open(path))
        throw KXException(error, ("Failed to open file input stream" + CUtils::WstringToStringUTF8(path)).c_str());
    {
        BufferedOutputStream buffered(file, false, kFileBufferSize);
        Write(buffered, listener);
        buffered.Flush();
    }
    file.Commit();
}
