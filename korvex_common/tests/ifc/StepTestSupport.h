#pragma once
// Small STEP texts, a reader over them, a writer into a string and a plain description of
// argument trees, shared by the STEP tests.

#include "Exceptions.h"
#include "MKXProgressListener.h"
#include "StringStreams.h"
#include "TestSupport.h"
#include "ifc/StepFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace StepTest
{
// The real IFC4 sample shared by the project's machines (read in place, copied before
// any write).
inline const std::string SamplePath = KORVEX_REAL_DATA "/ifc/slab-standard-case.ifc";

// A whole file around the given data records.
inline std::string WithData(const std::string& records)
{
    return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + records +
           "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// Reads the text through a file, as the library reads every STEP file.
inline std::unique_ptr<StepFile> ReadText(const std::string& text, MKXProgressListener* listener = nullptr)
{
    static KorvexTest::TempDir folder;
    const std::string path = folder.File("input.ifc");
    KorvexTest::WriteFileBytes(path, text);
    return std::make_unique<StepFile>(KorvexTest::W(path), listener);
}

inline std::string WriteToString(const StepFile& file, MKXProgressListener* listener = nullptr)
{
    std::string text;
    StringOutputStream stream(text);
    file.Write(stream, listener);
    return text;
}

inline std::string ArgumentsText(const std::vector<StepArgument>& arguments)
{
    std::string text;
    StringOutputStream stream(text);
    StepFile::WriteArguments(arguments, stream);
    return text;
}

// Kind and value of every node, independent of the writer: "3:7", "2:'a''b'", "7[3:1 3:2]".
inline std::string Describe(const std::vector<StepArgument>& arguments);

inline std::string Describe(const StepArgument& argument)
{
    std::string text = std::to_string(argument.GetType()) + ":";
    char real[40];
    switch (argument.GetType())
    {
    case StepArgument::String:
        return text + "'" + argument.GetText() + "'";
    case StepArgument::Enumeration:
    case StepArgument::TypedValue:
        text += argument.GetText();
        break;
    case StepArgument::Integer:
    case StepArgument::Reference:
        return text + std::to_string(argument.GetIntegerValue());
    case StepArgument::Real:
        // The writer keeps 13 significant digits; so does the comparison.
        std::snprintf(real, sizeof real, "%.13g", argument.GetRealValue());
        return text + real;
    default:
        break;
    }
    if (argument.GetType() == StepArgument::List || argument.GetType() == StepArgument::TypedValue)
        text += Describe(argument.GetItems());
    return text;
}

inline std::string Describe(const std::vector<StepArgument>& arguments)
{
    std::string text = "[";
    for (size_t i = 0; i < arguments.size(); ++i)
        text += (i == 0 ? "" : " ") + Describe(arguments[i]);
    return text + "]";
}

// One line per record: id, entity name and the described arguments.
inline std::string DescribeRecords(const std::vector<StepRecord>& records)
{
    std::string text;
    for (const StepRecord& record : records)
        text += std::to_string(record.GetId()) + " " + record.GetEntityName() + Describe(record.GetArguments()) + "\n";
    return text;
}

// The message and code of the KXException that the call throws; "no exception" else.
template <typename Call>
std::string FailureOf(Call call, int* code = nullptr)
{
    try
    {
        call();
    }
    catch (const KXException& e)
    {
        if (code != nullptr)
            *code = e.GetErrorCode();
        return e.what();
    }
    return "no exception";
}

// Remembers every report and answers false from the given call on (counted from 1).
class RecordingListener : public MKXProgressListener
{
public:
    explicit RecordingListener(size_t refuseFromCall = 0) : m_refuseFrom(refuseFromCall) {}

    bool SetProgressValue(double value, double max, double min) override
    {
        calls.push_back({value, max, min});
        return m_refuseFrom == 0 || calls.size() < m_refuseFrom;
    }
    double GetCurrentProgressPercentage() const override { return 0; }

    std::vector<std::vector<double>> calls;

private:
    size_t m_refuseFrom;
};
} // namespace StepTest
