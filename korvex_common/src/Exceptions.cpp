/*
 * Builds, formats and logs the exceptions of the KXThrowable family. Constructing one stores the
 * message, the exception the thread is handling at that moment (its cause) and a backtrace, so the
 * text can be made later from what was stored. Report does the formatting for ToWstring, ToString,
 * Print, Log and ReportWithoutAddresses: it writes the message line, then the backtrace if asked
 * for, then hands the cause to AppendCause, which calls Report again one level deeper. FormatMsg
 * is virtual, so a KXException adds its code and the text GetError finds for it. Text is kept as
 * UTF-8 and widened while a report is put together.
 */
#include "Exceptions.h"
#include "ExceptionReport.h"

#include "CUtils.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>

namespace
{
// Only the base constructor's own frame is skipped by count: the derived constructors
// may be inlined, so their frames are dropped by name when the report is made.
constexpr int ConstructorFramesToSkip = 1;
// Size in bytes of one frame's buffer, with the terminating zero counted, so at most 1023 bytes of
// text remain.
constexpr size_t FrameTextLimit = 1024;

// One row of the host's error list; GetHostErrorText searches the rows and hands out the text
// pointer itself.
struct HostError
{
    // Only the offset from HostErrorBase: 102 stands for the code 0x81060066.
    int number;
    // A string literal, so a pointer handed to a caller stays valid for as long as the library is
    // loaded.
    const char* text;
};

// The host programming interface's error codes are 0x81060000 plus these numbers.
constexpr uint32_t HostErrorBase = 0x81060000u;
// Searched from the front, so the order of the rows is free, but a number entered twice would give
// the first row's text.
constexpr HostError HostErrors[] = {
    {1, "General error code."},
    {2, "Insufficient memory."},
    {3, "The operation has been canceled by the user, in case of a long process."},
    {101, "The passed identifier is not a valid one, or valid, but not proper for the given operation."},
    {102, "The passed index is out of range."},
    {103, "The passed name is not proper or not found in the existing list."},
    {104, "The passed parameters are inconsistent."},
    {105, "The passed polygon cannot be interpreted."},
    {106, "The command cannot be executed on the current database."},
    {107, "The command cannot be executed while the current window is active."},
    {108, "The key code cannot be found in the listing database."},
    {109, "The passed platform sign is not valid. See ACAPI_ModulData_Store."},
    {110, "The plane equation is incorrect."},
    {111, "The passed user ID (TeamWork client) is not valid."},
    {112, "The passed autotext value is not valid. See APIAny_SetAnAutoTextID."},
    {113, "The function cannot be applied to the passed element type. See ACAPI_Element_Trim_Elements."},
    {114, "The passed polygon or polyline is irregular. See API_RegularizedPoly."},
    {201, "There is no 3D information assigned to the passed element."},
    {202, "No more database items can be returned."},
    {203, "There is no open project. The operation cannot be executed without an open project."},
    {204, "No library was loaded. The operation cannot be executed without a loaded library. Can be returned by "
          "ACAPI_LibPart_Create."},
    {205, "The requested LibPart section is not found."},
    {206, "No selection. The operation cannot be executed without any element selected."},
    {207, "The referenced element is not editable."},
    {208, "The specified first library part unique ID does not refer to a subtype of the second unique ID. See "
          "APIAny_CheckLibPartSubtypeOfID."},
    {209, "The main GUID parts of the specified two library part unique IDs are not equal. See "
          "APIAny_CompareLibPartUnIdsID."},
    {210, "The main GUID parts of the specified two library part unique IDs are equal but their revision IDs "
          "differ. See APIAny_CompareLibPartUnIdsID."},
    {211, "There is no open project, or not in Teamwork mode."},
    {220, "Attempt to get user data assigned to an element, but there isn't any."},
    {221, "The user data cannot be assigned to the element, since there is no free storage block avaliable."},
    {222, "The link already exists."},
    {223, "The link doesn't exist."},
    {224, "The window to be opened already exists."},
    {225, "The referenced window does not exist."},
    {226, "No undoable entry has got into the opened undo operation."},
    {301, "The attribute already exists."},
    {302, "Reference to a deleted, purged or non-existent database item."},
    {303, "The referenced layer is locked."},
    {304, "The referenced layer is hidden."},
    {305, "The passed floor index is out of range."},
    {306, "The database item is not in the user's workspace."},
    {401, "The referenced add-on is not installed. For more details see the Communication Manager."},
    {402, "The target add-on is the caller add-on. For more details see the Communication Manager."},
    {403, "The referenced command is not supported by the target add-on. For more details see the Communication "
          "Manager."},
    {404, "The requested command version is newer than the version of the command that the target add-on can "
          "support. For more details see the Communication Manager."},
    {405, "No custom data section is saved into the project file identified by the add-on's unique ID. See "
          "ACAPI_ModulData_Get and ACAPI_ModulData_GetInfo."},
    {501, "Two or more paragraphs are overlapped. The end offset of one is greater than the beginner offset of the "
          "next one."},
    {502, "Number of paragraphs - the size of paragraphs handle - is zero."},
    {503, "Paragraph end offset is run over the content length."},
    {504, "The content string contains line end character (CR) at invalid position (inside the paragraph "
          "range)."},
    {510, "Two or more runs are overlapped. The end offset of one is greater than the beginner offset of the next "
          "one."},
    {511, "Number of runs - the size of run pointer - is zero."},
    {512, "Run end offset is run over the content length."},
    {513, "The beginner offset of one is greater than the end offset of the previous one."},
    {514, "Attempted to overwrite a protected text run (not used yet)."},
    {520, "The EOL array is not a monotonous ascendant sequence."},
    {530, "The tabulator array is not a monotonous ascendant sequence."},
    {601, "Error during parsing the sql query. Can be returned by APIAny_ExecuteSQLQueryID."},
    {602, "Error during executing the sql query. Can be returned by APIAny_ExecuteSQLQueryID."},
    {603, "Any error during the sql query execution. Can be returned by APIAny_ExecuteSQLQueryID."},
    {901, "The command needs initialization by an other API call."},
    {902, "The API function is not reentrant. Nesting occurred."},
    {903, "The command is not supported by the server application. It is not environment dependent. The server "
          "application cannot execute the command generally."},
    {904, "The passed identifier is not subject to the operation."},
    {905, "The command cannot be executed with the passed parameters."},
    {906, "The specified location is read-only. Can be returned by ACAPI_LibPart_Create."},
    {907, "The invoked Teamwork service has failed."},
    {908, "The invoked undoable command threw an exception. Can be returned by ACAPI_CallUndoableCommand."},
    {1001, "The function is not implemented yet."},
    {1002, "The originating library part file is missing. The document name is still filled."},
};

// The constructors of the family and the capture itself: a report starts below them.
bool IsOwnConstructorFrame(const std::wstring& function)
{
    // Compared with the start of the decorated name, so a new exception class outside these
    // prefixes needs its own entry, or its constructor shows up as the first frame of a report.
    static const wchar_t* const prefixes[] = {L"KXThrowable::", L"KXException::", L"KXError::",
                                              L"KXIOException::", L"Network::KX", L"DebugUtils::"};
    // A name shorter than the prefix, or an empty one, compares unequal and falls through to the
    // next prefix.
    for (const wchar_t* prefix : prefixes)
        if (function.compare(0, std::wcslen(prefix), prefix) == 0)
            return true;
    return false;
}

// A frame's line; without its address an undecorated frame is only counted ("?").
std::wstring FormatFrame(int number, void* address, const std::wstring* function, const std::wstring* file,
                         int line, bool withAddress)
{
    // Filled with zeros at full size so that snprintf can write straight into it; it is cut down
    // to the text's real length afterwards.
    std::string text(FrameTextLimit, '\0');
    // Taken as an integer because PRIXPTR prints a uintptr_t; 16 digits keep the addresses of
    // successive frames aligned.
    const uintptr_t value = reinterpret_cast<uintptr_t>(address);
    // The length snprintf would have needed, which may exceed the buffer, or a negative value on
    // failure; the resize below handles both.
    int n;
    if (function && withAddress)
        n = std::snprintf(text.data(), text.size(), " %2d 0x%016" PRIXPTR " %s (%s:%d)", number, value,
                          CUtils::WstringToStringUTF8(*function).c_str(), CUtils::WstringToStringUTF8(*file).c_str(),
                          line);
    else if (function)
        n = std::snprintf(text.data(), text.size(), " %2d %s (%s:%d)", number,
                          CUtils::WstringToStringUTF8(*function).c_str(), CUtils::WstringToStringUTF8(*file).c_str(),
                          line);
    else if (withAddress)
        n = std::snprintf(text.data(), text.size(), " %2d 0x%016" PRIXPTR, number, value);
    else
        n = std::snprintf(text.data(), text.size(), " %2d ?", number);
    // A frame text longer than the buffer is cut, never overrun.
    text.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), FrameTextLimit - 1));
    return CUtils::StringUTF8ToWstring(text);
}

// Writes one line per frame under the given prefix. Leading frames of the exception's own
// constructors are left out, and numbers go only to frames written: with KXException:: on top of a
// function Foo, Foo becomes frame 1.
void AppendBacktrace(std::wstring& report, const std::wstring& prefix, const DebugUtils::Backtrace& backtrace,
                     bool withAddresses)
{
    report += prefix + L" [Backtrace]\n";
    int number = 1;
    // Turns true with the first line written and ends the skipping, so a frame with one of those
    // prefixes further down the stack is still shown.
    bool written = false;
    for (uint32_t i = 0; i < backtrace.GetFrameCount(); ++i)
    {
        void* address = nullptr;
        std::wstring file, function;
        int line = -1;
        bool own = false;
        if (DebugUtils::BacktraceDecorator::GetDecoratedFrame(backtrace, static_cast<int>(i), address, file,
                                                              function, line, own))
        {
            // The continue passes over both the number and the flag, so skipped frames leave no
            // gap in the numbering.
            if (!written && IsOwnConstructorFrame(function))
                continue;
            report += prefix + FormatFrame(number++, address, &function, &file, line, withAddresses) + L"\n";
        }
        else
        {
            // A frame that cannot be decorated has no name to test, so it is written, and it too
            // ends the skipping of constructor frames.
            report += prefix + FormatFrame(number++, address, nullptr, nullptr, -1, withAddresses) + L"\n";
        }
        written = true;
    }
}

// Declared ahead because Report and AppendCause call each other, once for each nested cause.
std::wstring Report(const KXThrowable& exception, int indent, bool withBacktrace, bool withAddresses);

// Appends the cause one level below the exception that holds it. The cause must not be null, since
// rethrowing a null exception_ptr is undefined; Report tests this before the call.
void AppendCause(std::wstring& report, const std::exception_ptr& cause, int indent, bool withBacktrace,
                 bool withAddresses)
{
    // Matches the prefix Report uses for indent + 1: with indent 1 both give 4 blanks, so foreign
    // exceptions line up with those of the family.
    const std::wstring blanks(static_cast<size_t>(2 * indent + 2), L' ');
    try
    {
        // An exception_ptr does not give access to its object, so it is thrown again here and the
        // handlers sort it by type. KXThrowable has to come before std::exception, its base, or
        // nested causes and backtraces would be lost.
        std::rethrow_exception(cause);
    }
    catch (const KXThrowable& e)
    {
        // Both flags are passed on unchanged, so a report without addresses leaves them out of its
        // causes as well.
        report += Report(e, indent + 1, withBacktrace, withAddresses);
    }
    catch (const std::exception& e)
    {
        report += blanks + L"std::exception: " + CUtils::StringUTF8ToWstring(e.what());
    }
    catch (const char* text)
    {
        // A thrown pointer can be null, and no string may be built from that; it is reported as
        // empty text.
        report += blanks + CUtils::StringUTF8ToWstring(text ? text : "");
    }
    catch (const wchar_t* text)
    {
        report += blanks + (text ? text : L"");
    }
    catch (...)
    {
        report += blanks + L"generic exception";
    }
}
std::wstring Report(const KXThrowable& exception, int indent, bool withBacktrace, bool withAddresses)
{
    // A negative indent counts as 0, as its conversion to size_t would otherwise ask for an
    // enormous string.
    const std::wstring prefix(static_cast<size_t>(2 * (indent < 0 ? 0 : indent)), L' ');
    // The closing parenthesis follows every message, whether or not it opened one.
    std::wstring report = prefix + L"Exception: " + exception.FormatMsg() + L")\n";
    if (withBacktrace)
        AppendBacktrace(report, prefix, exception.GetBacktrace(), withAddresses);
    // Null when no exception was being handled at construction, which ends the chain.
    if (exception.GetCause())
        AppendCause(report, exception.GetCause(), indent, withBacktrace, withAddresses);
    return report;
}
} // namespace

// A null message becomes an empty one. Delegating can leave a second KXThrowable frame on the
// stack, which IsOwnConstructorFrame drops by name.
KXThrowable::KXThrowable(const char* message) : KXThrowable(std::string(message ? message : "")) {}

// Cause and stack have to be taken here: once the exception is thrown, the stack unwinds and the
// handler that was active may be left.
KXThrowable::KXThrowable(std::string message)
    : m_message(std::move(message)), m_cause(std::current_exception()), m_backtrace(ConstructorFramesToSkip)
{
}

const char* KXThrowable::what() const noexcept
{
    // The substitute text appears only here; FormatMsg keeps an empty message empty. The pointer
    // belongs to this object and goes with it.
    return m_message.empty() ? "Unknown exception" : m_message.c_str();
}

std::wstring KXThrowable::FormatMsg() const
{
    return CUtils::StringUTF8ToWstring(m_message);
}

std::wstring KXThrowable::ToWstring(int indent, bool withBacktrace) const
{
    return Report(*this, indent, withBacktrace, true);
}

std::string KXThrowable::ToString(int indent, bool withBacktrace) const
{
    return CUtils::WstringToStringUTF8(ToWstring(indent, withBacktrace));
}

// Always includes the backtrace; frames without a function name appear as "?" so that their number
// still counts.
std::string ReportWithoutAddresses(const KXThrowable& exception, int indent)
{
    return CUtils::WstringToStringUTF8(Report(exception, indent, true, false));
}

void KXThrowable::Print() const
{
    std::cout << ToString(0, true) << std::flush;
}

void KXThrowable::Rethrow() const
{
    // A bare throw with no exception being handled would call std::terminate. What is thrown is
    // the thread's current exception, which need not be this object.
    if (std::current_exception())
        throw;
}

// Code 0 means no error number: FormatMsg then ends with " (0)" and adds no error text.
KXException::KXException(const std::string& message) : KXThrowable(message), m_code(0) {}

KXException::KXException(const std::wstring& message)
    : KXThrowable(CUtils::WstringToStringUTF8(message)), m_code(0)
{
}

KXException::KXException(int code, const char* message) : KXThrowable(message), m_code(code) {}

// Message, code in decimal, then the error text if there is one. Host codes exceed the range of a
// positive int, so 0x81060066 reads "(-2130313114) - The passed index is out of range."
std::wstring KXException::FormatMsg() const
{
    std::wstring text = KXThrowable::FormatMsg() + L" (" + std::to_wstring(m_code) + L")";
    std::wstring error = GetError();
    if (!error.empty())
        text += L" - " + error;
    return text;
}

const char* KXException::GetHostErrorText(int code)
{
    // Compared as unsigned, because HostErrorBase does not fit into an int and host codes arrive
    // as negative numbers.
    const uint32_t value = static_cast<uint32_t>(code);
    for (const HostError& e : HostErrors)
        if (value == HostErrorBase + static_cast<uint32_t>(e.number))
            return e.text;
    return nullptr;
}

std::wstring KXException::GetError() const
{
    if (m_code == 0)
        return {};
    // The host's list goes first and matches full codes only: 0x81060002 is "Insufficient
    // memory.", while a plain 2 goes on to the system's errors.
    if (const char* text = GetHostErrorText(m_code))
        return CUtils::StringUTF8ToWstring(text);
    // Any other code is a system error number.
    char buffer[256];
    // This is the GNU form, which returns the text and may leave buffer untouched, so only the
    // returned pointer is read.
    const char* text = strerror_r(m_code, buffer, sizeof buffer);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
        return L"Unknown";
    return CUtils::StringUTF8ToWstring(text);
}

// ---- Logging an exception ------------------------------------------------------------

#include "CKXLogger.h"

namespace
{
// The entry names the place that asked for the report, found from the return address
// into it (the decorator looks up the call instruction itself).
void LogReport(const KXThrowable& exception, void* returnAddress, const std::wstring& prefix, bool isError)
{
    // Tested first, so that a disabled log costs neither the address look-up nor the report.
    if (!CKXLogger::IsLogEnabled(isError))
        return;
    std::wstring file, function;
    int line = -1;
    bool own = false;
    if (!DebugUtils::BacktraceDecorator::DecorateAddress(returnAddress, false, file, function, line, own))
    {
        // A failed look-up may have filled some of these, so all are reset and the entry names no
        // place rather than a wrong one.
        file.clear();
        function.clear();
        line = -1;
    }
    // Without the backtrace, though the causes are still listed.
    const std::wstring report = exception.ToWstring(0, false);
    CKXLogger::Log(isError, file, line, function, TFormatPackage("{0}\n{1}", prefix, report));
}
} // namespace

void KXThrowable::Log(const std::wstring& prefix, bool isError) const
{
    // The return address has to be read in Log itself; inside LogReport it would point into Log
    // instead of the code that called it.
    LogReport(*this, __builtin_return_address(0), prefix, isError);
}

void KXThrowable::Log(const std::string& prefix, bool isError) const
{
    LogReport(*this, __builtin_return_address(0), CUtils::StringUTF8ToWstring(prefix), isError);
}
