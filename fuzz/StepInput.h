#pragma once
// The checks of the STEP fuzz target: the reader over the bytes; for a file it takes, the
// written form read again and written again to the same text, the expanded records
// written as the packed ones were, every id found again, and the string escapes of every
// decoded string taken back as a pair.

#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/StepFile.h"
#include "streams/StringStreams.h"

#include <fstream>
#include <memory>
#include <string>

namespace KorvexFuzz
{
inline std::string WriteStep(const StepFile& file)
{
    std::string text;
    StringOutputStream stream(text);
    file.Write(stream, nullptr);
    return text;
}

inline std::unique_ptr<StepFile> ReadStep(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return std::make_unique<StepFile>(CUtils::StringUTF8ToWstring(path));
}

// The part of a written file before its trailing text (which the reader takes only as far
// as its buffer reaches, so it may come back shorter).
inline std::string BeforeTrailing(const std::string& written)
{
    static const std::string end = "END-ISO-10303-21;";
    const size_t at = written.find(end);
    return at == std::string::npos ? written : written.substr(0, at + end.size());
}

// The text as the writer keeps it: half a surrogate pair, no character, is U+FFFD.
inline std::wstring WithoutLoneSurrogates(const std::wstring& text)
{
    std::wstring out = text;
    for (size_t i = 0; i < out.size(); ++i)
    {
        const bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF;
        const bool low = out[i] >= 0xDC00 && out[i] <= 0xDFFF;
        if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF)
            ++i;
        else if (high || low)
            out[i] = 0xFFFD;
    }
    return out;
}

inline std::string CheckStringPair(const std::vector<StepArgument>& arguments)
{
    for (const StepArgument& argument : arguments)
    {
        if (argument.GetType() == StepArgument::String)
        {
            const std::wstring decoded = argument.GetUnescapedStringValue();
            if (StepArgument::UnescapeText(StepArgument::EscapeText(decoded)) != WithoutLoneSurrogates(decoded))
                return "escaping a decoded string does not decode back to it: " + argument.GetText();
        }
        const std::string problem = CheckStringPair(argument.GetItems());
        if (!problem.empty())
            return problem;
    }
    return {};
}

// Empty when the input is refused with the reader's exception or passes every check.
inline std::string CheckStepInput(const std::string& bytes, const std::string& folder)
{
    std::unique_ptr<StepFile> first;
    try
    {
        first = ReadStep(folder + "/input.ifc", bytes);
    }
    catch (const KXException&)
    {
        return {};
    }
    const std::string written = WriteStep(*first);
    std::unique_ptr<StepFile> second;
    try
    {
        second = ReadStep(folder + "/written.ifc", written);
    }
    catch (const KXException& e)
    {
        return std::string("the written file does not read again: ") + e.what();
    }
    const std::string again = WriteStep(*second);
    if (BeforeTrailing(again) != BeforeTrailing(written))
        return "the written file reads again to other records";
    if (second->GetFileSchema() != first->GetFileSchema())
        return "the schema changed on the way";

    for (const StepRecord& record : second->GetDataRecords())
    {
        if (second->FindRecordByRef(record.GetId()) == nullptr)
            return "record #" + std::to_string(record.GetId()) + " is not found by its id";
        const std::string problem = CheckStringPair(record.GetArguments());
        if (!problem.empty())
            return problem;
    }
    for (const StepRecord& record : second->GetHeaderRecords())
        record.GetArguments();
    if (WriteStep(*second) != again)
        return "expanded records are written unlike packed ones";
    const int64_t last = second->GetLastId();
    if (last < INT64_MAX && second->AddRecord("X").GetId() != last + 1)
        return "a new record does not follow the last id";
    return {};
}
} // namespace KorvexFuzz
