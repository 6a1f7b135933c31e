// Reading an ISO 10303-21 file into a StepFile: one pass over a 4096-byte buffer, with a
// tolerant argument grammar (what this system's writer and the hosts' IFC exporters
// produce). Every failure is a KXException; nothing half-read reaches the StepFile.

#include "ifc/StepFile.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/StepPackedArguments.h"
#include "streams/FileStreams.h"
#include "streams/Reader.h"
#include "ui/MKXProgressListener.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <locale.h>
#include <limits>
#include <memory>
#include <unordered_map>

namespace
{
constexpr const char* kMagic = "ISO-10303-21;";
// Data records reserved up front: one per this many bytes of file.
constexpr int64_t kBytesPerRecordEstimate = 50;
// Progress is reported in thousandths of the file.
constexpr int64_t kProgressSteps = 1000;

[[noreturn]] void Fail(const std::string& message)
{
    throw KXException(0, message.c_str());
}

// Numbers are read in the C locale whatever the host process has set.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// A sign and decimal digits; false past the 64-bit range.
bool ToInteger(const std::string& text, int64_t& value)
{
    errno = 0;
    value = strtoll_l(text.c_str(), nullptr, 10, CLocale());
    return errno != ERANGE;
}

double ToReal(const std::string& text)
{
    return strtod_l(text.c_str(), nullptr, CLocale());
}
} // namespace

class StepFile::Parser
{
public:
    Parser(Reader& reader, FileInputStream& stream, int64_t fileSize, MKXProgressListener* listener)
        : m_reader(reader), m_stream(stream), m_fileSize(fileSize), m_listener(listener)
    {
    }

    // Reads the whole file; header records are appended to headerRecords.
    void Run(std::vector<StepRecord>& headerRecords, std::vector<StepRecord>& dataRecords, std::string& trailing);

private:
    // A byte above 127 counts as the end of the input wherever it stands.
    int Peek()
    {
        const int c = m_ended ? Reader::kEndOfData : m_reader.Peek();
        return c < 0 ? Reader::kEndOfData : c;
    }
    int SkipWhitespace()
    {
        const int c = m_ended ? Reader::kEndOfData : m_reader.SkipWhitespace(true);
        return c < 0 ? Reader::kEndOfData : c;
    }
    // A token (letters, digits, underscores, inner hyphens, a closing semicolon): the
    // reader's result, Reader::kEndOfData at the end of the input.
    int ReadToken(std::string& token);
    [[noreturn]] void FailAtCurrent(const std::string& message);

    // Numbers as strtoll and strtod take them, scanned character by character so that no
    // run of input is looked at twice. The number of characters read, or
    // Reader::kEndOfData / Reader::kNoValue (no digit); inRange false for a number past
    // the 64-bit range (m_number holds its text).
    int ReadInteger(int64_t& value, bool& inRange);
    // A record id or reference: one past the 64-bit range fails (clamped to the nearest
    // limit, two records would share an id).
    int ReadId(int64_t& id);
    size_t ReadDigits();
    void ParseArguments(StepPacked::Packer& packer, int depth);
    void ParseNumber(StepPacked::Packer& packer);
    void ParseTypedValue(StepPacked::Packer& packer, int depth);
    void ReportProgress();
    std::shared_ptr<const std::string> Intern(const std::string& name);

    Reader& m_reader;
    FileInputStream& m_stream;
    int64_t m_fileSize;
    MKXProgressListener* m_listener;
    bool m_ended = false;
    int64_t m_reportedThousandths = 0;
    std::string m_text;   // scratch for tokens and strings
    std::string m_number; // scratch for the characters of a number
    std::string m_name;   // the entity name of the record being read
    std::unordered_map<std::string, std::shared_ptr<const std::string>> m_names;
};

int StepFile::Parser::ReadToken(std::string& token)
{
    if (m_ended)
    {
        token.clear();
        return Reader::kEndOfData;
    }
    const int result = m_reader.ReadString(token, 0);
    if (result == 1 && !token.empty() && static_cast<unsigned char>(token.back()) > 127)
    {
        token.pop_back();
        m_ended = true;
    }
    return result;
}

void StepFile::Parser::FailAtCurrent(const std::string& message)
{
    const int c = Peek();
    Fail(c == Reader::kEndOfData ? message : message + static_cast<char>(c));
}

std::shared_ptr<const std::string> StepFile::Parser::Intern(const std::string& name)
{
    auto& interned = m_names[name];
    if (!interned)
        interned = std::make_shared<const std::string>(name);
    return interned;
}

void StepFile::Parser::ReportProgress()
{
    if (m_listener == nullptr || m_fileSize <= 0)
        return;
    const int64_t bytes = m_stream.GetReadBytes();
    const int64_t thousandths = bytes * kProgressSteps / m_fileSize;
    if (thousandths == m_reportedThousandths)
        return;
    m_reportedThousandths = thousandths;
    if (!m_listener->SetProgressValue(static_cast<double>(bytes), static_cast<double>(m_fileSize), 0))
        throw KXException(kAbortedCode, "Aborted");
}

void StepFile::Parser::Run(std::vector<StepRecord>& headerRecords, std::vector<StepRecord>& dataRecords,
                           std::string& trailing)
{
    std::string& token = m_text;
    ReadToken(token);
    if (token != kMagic)
        Fail(std::string("File doesn't start with: ") + kMagic);

    bool inHeader = false;
    bool inData = false;
    std::string packed;
    while (SkipWhitespace() != Reader::kEndOfData)
    {
        if (!inHeader && !inData)
        {
            ReadToken(token);
            if (token == "DATA;")
            {
                if (!dataRecords.empty())
                    Fail("Multiple data sections are not supported");
                inData = true;
            }
            else if (token == "HEADER;")
            {
                inHeader = true;
            }
            else if (token == "END-ISO-10303-21;")
            {
                if (!m_ended)
                    m_reader.ReadRemaining(trailing);
                break;
            }
            else
            {
                Fail("Unexpected input: " + token);
            }
            continue;
        }

        // The record's bytes stay in the window until it is read: it keeps them as read.
        m_reader.SetMark();
        const int line = m_reader.GetLine();
        int64_t id = -1;
        SkipWhitespace();
        if (inData)
        {
            if (Peek() == '#')
            {
                m_reader.NextChar();
                SkipWhitespace();
                const int result = ReadId(id);
                if (result < 0)
                    Fail("Expected numeric integer, err: " + std::to_string(result));
                if (SkipWhitespace() != '=')
                    FailAtCurrent("Expecting '=' current: ");
                m_reader.NextChar();
            }
            else
            {
                ReadToken(token);
                if (token == "ENDSEC;")
                {
                    inHeader = inData = false;
                    continue;
                }
                FailAtCurrent("Expecting '#' current: ");
            }
        }

        const int nameResult = ReadToken(token);
        if (token == "ENDSEC;")
        {
            inHeader = inData = false;
            continue;
        }
        if (nameResult < 0)
            Fail("Expected function name, err: " + std::to_string(nameResult));
        m_name = token; // the arguments reuse the token's scratch
        if (SkipWhitespace() != '(')
            FailAtCurrent("Expecting '(' current: ");
        m_reader.NextChar();

        packed.clear();
        StepPacked::Packer packer(packed);
        ParseArguments(packer, 1);
        // Whitespace and comments may stand before the semicolon; the record is kept as read
        // up to its closing parenthesis. Looking further may refill the window and move the
        // record's bytes: the text is taken only after that, when nothing more is read
        // before it is copied.
        const size_t recordLength = m_reader.MarkedText().size();
        const int end = SkipWhitespace();
        if (end != ';' && end != Reader::kEndOfData)
            FailAtCurrent("Expecting ';' current: ");
        const std::string_view asRead = m_reader.MarkedText().substr(0, recordLength);
        if (packed.size() > std::numeric_limits<uint32_t>::max() ||
            asRead.size() > std::numeric_limits<uint32_t>::max())
            Fail("Record too large");
        (inData ? dataRecords : headerRecords).push_back(StepRecord(id, line, Intern(m_name), packed, asRead));
        if (end == Reader::kEndOfData)
            break;
        m_reader.NextChar();
        SkipWhitespace();
        ReportProgress();
    }
}

void StepFile::Parser::ParseArguments(StepPacked::Packer& packer, int depth)
{
    if (depth > kMaxNestingDepth)
        Fail("Lists nested too deeply");
    bool argumentExpected = true;
    for (;;)
    {
        const int c = SkipWhitespace();
        if (c == Reader::kEndOfData)
            Fail("Encountered EOF during parsing arguments list");
        switch (c)
        {
        case ')':
            m_reader.NextChar();
            return;
        case ',':
            m_reader.NextChar();
            if (argumentExpected)
                Fail("Encountered double ,");
            argumentExpected = true;
            continue;
        case '$':
            m_reader.NextChar();
            packer.Simple(StepArgument::Unset);
            break;
        case '*':
            m_reader.NextChar();
            packer.Simple(StepArgument::Omitted);
            break;
        case '#':
        {
            m_reader.NextChar();
            int64_t id = 0;
            if (SkipWhitespace() == Reader::kEndOfData)
                Fail("Expected numeric integer, err: " + std::to_string(Reader::kEndOfData));
            if (ReadId(id) < 0)
            {
                // A hash sign without a number refers to #0.
                id = 0;
                m_reader.SkipUntil(",)");
            }
            packer.Integer(StepArgument::Reference, id);
            break;
        }
        case '\'':
            if (m_reader.ReadString(m_text, '\'') != 0)
                Fail("Failed to parse string value");
            packer.Text(StepArgument::String, m_text);
            break;
        case '.':
            if (m_reader.ReadString(m_text, '.') != 0)
                Fail("Failed to parse constant value");
            packer.Text(StepArgument::Enumeration, m_text);
            break;
        case '(':
            m_reader.NextChar();
            packer.Simple(StepArgument::List);
            ParseArguments(packer, depth + 1);
            packer.End();
            break;
        default:
            if (c == '-' || c == '+' || (c >= '0' && c <= '9'))
                ParseNumber(packer);
            else
                ParseTypedValue(packer, depth);
            break;
        }
        argumentExpected = false;
    }
}

size_t StepFile::Parser::ReadDigits()
{
    size_t count = 0;
    for (int c = Peek(); c >= '0' && c <= '9'; c = Peek())
    {
        m_number.push_back(static_cast<char>(c));
        m_reader.NextChar();
        ++count;
    }
    return count;
}

int StepFile::Parser::ReadId(int64_t& id)
{
    bool inRange = true;
    const int result = ReadInteger(id, inRange);
    if (!inRange)
        Fail("Record id out of range: " + m_number);
    return result;
}

int StepFile::Parser::ReadInteger(int64_t& value, bool& inRange)
{
    m_number.clear();
    const int first = Peek();
    if (first == Reader::kEndOfData)
        return Reader::kEndOfData;
    if (first == '-' || first == '+')
    {
        m_number.push_back(static_cast<char>(first));
        m_reader.NextChar();
    }
    if (ReadDigits() == 0)
        return Reader::kNoValue;
    inRange = ToInteger(m_number, value);
    return static_cast<int>(std::min<size_t>(m_number.size(), std::numeric_limits<int>::max()));
}

void StepFile::Parser::ParseNumber(StepPacked::Packer& packer)
{
    int64_t integer = 0;
    bool inRange = true;
    const int result = ReadInteger(integer, inRange);
    if (result < 0)
        Fail("Expected numeric , err: " + std::to_string(result));
    if (Peek() != '.' && Peek() != 'e')
    {
        // Clamped to the nearest limit, the value would change without a word.
        if (!inRange)
            Fail("Integer out of range: " + m_number);
        packer.Integer(StepArgument::Integer, integer);
        return;
    }
    // A real: the digits so far, then what strtod takes of a fraction and an exponent.
    if (Peek() == '.')
    {
        m_number.push_back('.');
        m_reader.NextChar();
        ReadDigits();
    }
    const int exponent = Peek();
    if (exponent == 'e' || exponent == 'E')
    {
        // An exponent letter without digits is no part of the number: back to it (the
        // record's bytes are all still in the window).
        const size_t before = m_number.size();
        m_number.push_back(static_cast<char>(exponent));
        m_reader.NextChar();
        if (Peek() == '+' || Peek() == '-')
        {
            m_number.push_back(static_cast<char>(Peek()));
            m_reader.NextChar();
        }
        if (ReadDigits() == 0)
        {
            m_reader.Skip(-static_cast<int>(m_number.size() - before));
            m_number.resize(before);
        }
    }
    packer.Real(ToReal(m_number));
}

void StepFile::Parser::ParseTypedValue(StepPacked::Packer& packer, int depth)
{
    const int result = ReadToken(m_text);
    if (result < 0)
        Fail("Expected function name, err: " + std::to_string(result));
    if (m_text.empty())
        Fail("Function name is empty");
    const std::string name = m_text;
    const int next = SkipWhitespace();
    if (name == "inf")
    {
        packer.Real(std::numeric_limits<double>::infinity());
        return;
    }
    if (next != '(')
        FailAtCurrent("Expecting '(' current: ");
    m_reader.NextChar();
    packer.Text(StepArgument::TypedValue, name);
    ParseArguments(packer, depth + 1);
    packer.End();
}

void StepFile::ReadFile(const std::wstring& path, MKXProgressListener* listener)
{
    FileInputStream stream;
    stream.Open(CUtils::ToSystemPath(path), false);
    const int64_t fileSize = stream.Available();
    StreamReader reader(stream, StreamReader::kDefaultBufferSize);

    std::vector<StepRecord> headerRecords = m_headerRecords;
    std::vector<StepRecord> dataRecords;
    dataRecords.reserve(static_cast<size_t>(fileSize / kBytesPerRecordEstimate));
    std::string trailing;
    Parser(reader, stream, fileSize, listener).Run(headerRecords, dataRecords, trailing);
    stream.Close();

    m_headerRecords = std::move(headerRecords);
    m_dataRecords = std::move(dataRecords);
    m_lastAdded = SIZE_MAX;
    m_trailingText = std::move(trailing);
    // Our choice where the file leaves it open: the highest id read, so that new
    // records never repeat an id of the file.
    const auto highest = std::max_element(m_dataRecords.begin(), m_dataRecords.end(),
                                          [](const StepRecord& a, const StepRecord& b) { return a.GetId() < b.GetId(); });
    m_lastId = highest == m_dataRecords.end() ? 0 : highest->GetId();
    BuildIndexes();
    ParseHeader();
}
