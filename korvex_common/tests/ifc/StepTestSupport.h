#pragma once
// Small STEP texts, a reader over them, a writer into a string and a plain description of
// argument trees, shared by the STEP tests.

#include "Exceptions.h"
#include "TestSupport.h"
#include "ifc/StepFile.h"
#include "streams/StringStreams.h"
#include "ui/MKXProgressListener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace StepTest
{
// The real IFC4 sample shared by the project's machines (read in place, copied before
// any write).
inline const std::string SamplePath = KorvexTest::DataFile("real/ifc/slab-standard-case.ifc");

// A whole file around the given data records.
inline std::string WithData(const std::string& records)
{
    return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n" + records +
           "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// Data records of random length and content, as real exports have them ("#12=IFCX(...)"
// without the semicolon), ids firstId, firstId + 1, ... until their texts hold at least
// minBytes. Strings
// with doubled quotes and encoding directives, every number form, nested lists, typed
// values, and now and then spaces, a comment or a line break inside a record; one record
// in longRecordOdds (every one for 1) is longer than the reader's buffer.
class RandomRecords
{
public:
    explicit RandomRecords(uint32_t seed, int longRecordOdds = 0) : m_random(seed), m_longOdds(longRecordOdds)
    {
    }

    std::vector<std::string> Make(size_t minBytes, size_t firstId = 1)
    {
        static const char* const names[] = {"IFCCARTESIANPOINT",      "IFCWALLSTANDARDCASE",
                                            "IFCPROPERTYSET",         "IFCRECTANGLEPROFILEDEF",
                                            "IFCSHAPEREPRESENTATION", "X"};
        std::vector<std::string> records;
        size_t total = 0;
        while (total < minBytes)
        {
            std::string record = "#" + std::to_string(firstId + records.size()) + "=" + names[Below(6)] + "(";
            const bool huge = m_longOdds > 0 && Below(m_longOdds) == 0;
            const size_t count = 1 + Below(huge ? 400 : 12);
            for (size_t i = 0; i < count; ++i)
            {
                if (i > 0)
                    record += Below(8) == 0 ? ", " : ",";
                AppendArgument(record, 0, huge ? 120 : 40);
            }
            record += ")";
            total += record.size();
            records.push_back(std::move(record));
        }
        return records;
    }

private:
    size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    void AppendArgument(std::string& out, int depth, size_t maxText)
    {
        switch (Below(depth < 3 ? 12 : 9))
        {
        case 0:
            out += "$";
            break;
        case 1:
            out += "*";
            break;
        case 2:
            out += "#" + std::to_string(1 + Below(100000));
            break;
        case 3:
            out += std::to_string(static_cast<int64_t>(Below(2000000)) - 1000000);
            break;
        case 4:
        {
            static const char* const reals[] = {"0.",    "-2.50", "1.E-05", "2.5e-3", "1399.99999999987",
                                                "007.25"};
            out += reals[Below(6)];
            break;
        }
        case 5:
            out += Below(2) == 0 ? ".T." : ".NOTDEFINED.";
            break;
        case 6:
        case 7:
        case 8:
        {
            static const char* const pieces[] = {"a",    "Wall", " ", "''", "\\X2\\00E9\\X0\\",
                                                 "\\\\", "-",    "7"};
            out += "'";
            const size_t length = Below(maxText);
            for (size_t k = 0; k < length; ++k)
                out += pieces[Below(8)];
            out += "'";
            break;
        }
        case 9:
            out += "IFCLABEL(";
            AppendArgument(out, depth + 1, maxText);
            out += ")";
            break;
        default:
        {
            out += Below(6) == 0 ? "(\n" : (Below(6) == 0 ? "( /* c */ " : "(");
            const size_t count = Below(5);
            for (size_t i = 0; i < count; ++i)
            {
                if (i > 0)
                    out += ",";
                AppendArgument(out, depth + 1, maxText);
            }
            out += ")";
            break;
        }
        }
    }

    std::mt19937 m_random;
    int m_longOdds;
};

// The data section the writer gives for the records: each as read, ended by ";" CR LF.
inline std::string WrittenDataSection(const std::vector<std::string>& records)
{
    std::string text = "DATA;\r\n";
    for (const std::string& record : records)
        text += record + ";\r\n";
    return text + "ENDSEC;\r\n";
}

// The data section of a written file, "DATA;" to the "ENDSEC;" line included.
inline std::string DataSectionOf(const std::string& written)
{
    const size_t start = written.find("DATA;");
    const size_t end = written.find("ENDSEC;", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos)
        return written;
    return written.substr(start, end + 9 - start);
}

// The first record of the expected ones whose text the written data section does not
// hold in its place; "" when all are there.
inline std::string FirstRecordNotKept(const std::vector<std::string>& records, const std::string& section)
{
    size_t at = section.find("DATA;\r\n") == 0 ? 7 : std::string::npos;
    for (const std::string& record : records)
    {
        if (at == std::string::npos || section.compare(at, record.size() + 3, record + ";\r\n") != 0)
            return record.substr(0, 120);
        at += record.size() + 3;
    }
    return std::string();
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
