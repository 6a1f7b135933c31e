/*
 * Carries questions for the user to whoever answers them and records what was asked. The box and
 * picker functions fill in a Request and pass it to Present, which notes it in the shared state
 * and takes the answer from the installed answerer or from a queue of scripted answers. The
 * console functions can serve as such an answerer: they print a request with its control
 * characters spelled out and ask until a typed line fits or the input ends. Progress windows and
 * credentials have records, callbacks and scripted failures of their own under the same mutex.
 * Crash messages use neither mutex nor heap, only fixed slots and atomics.
 */
#include "UserInterface.h"

#include "CUtils.h"
#include "ConsoleInput.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// All that the dialog functions share. The callbacks in it are copied out under the mutex and
// called after it is released, because a callback may wait for the user or call back into these
// functions, and std::mutex cannot be locked twice by one thread.
struct UiState
{
    std::mutex mutex;
    std::deque<UserInterface::Request> shown;
    std::deque<UserInterface::Answer> scripted;
    UserInterface::Answerer answerer;
    std::function<void()> canceller;
    // Set by CancelWaitingDialogs and cleared only by Reset; while it is set, Present turns every
    // request away.
    bool dialogsCancelled = false;

    // The native windows.
    std::deque<UserInterface::ProgressWindowState> progressReports;
    // Called from ReportProgressWindow, on the reporting thread.
    UserInterface::ProgressObserver progressObserver;
    int progressFailures[3] = {0, 0, 0}; // by UserInterface::ProgressWindowPart
    std::deque<UserInterface::CredentialsRequest> credentialsRequests;
    std::deque<UserInterface::CredentialsInput> scriptedCredentials;
    UserInterface::CredentialsAnswerer credentialsAnswerer;
    int credentialsDialogFailures = 0;
};

// The first call creates the state, and the language makes that creation happen once even when
// several threads arrive together. Callers lock the mutex themselves.
UiState& State()
{
    static UiState* state = new UiState(); // never destroyed: boxes may come from exit handlers
    return *state;
}

// Appends to a record, which keeps only the most recent entries: a host shows boxes for as
// long as it runs, and web pages may ask for any number of them.
template <class Entry> void Record(std::deque<Entry>& record, const Entry& entry)
{
    // The caller holds the mutex. The oldest entry goes before the new one is added, so the record
    // does not grow past the limit even for a moment, and an entry's position is no lasting index
    // once old ones are dropped.
    if (record.size() >= UserInterface::MaxRecordedEntries)
        record.pop_front();
    record.push_back(entry);
}

// The single way for boxes and pickers to get an answer. The order of the cases matters: a
// cancelled state comes first, then a scripted answer if no answerer is installed, then the
// answerer, and with none of these a default Answer. An installed answerer leaves the scripted
// answers queued.
UserInterface::Answer Present(const UserInterface::Request& request)
{
    UiState& state = State();
    UserInterface::Answerer answerer;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Recorded before the cancelled state is looked at, so GetShownRequests also lists
        // requests that were turned away.
        Record(state.shown, request);
        if (state.dialogsCancelled)
            return UserInterface::Answer{};
        // A plain box has only OK, so it takes no scripted answer meant for a question.
        const bool asks = request.kind != UserInterface::Kind::MessageBox;
        if (!state.answerer && asks && !state.scripted.empty())
        {
            UserInterface::Answer answer = state.scripted.front();
            state.scripted.pop_front();
            return answer;
        }
        // A copy, so that SetAnswerer may replace the original on another thread while this one is
        // still running.
        answerer = state.answerer;
    }
    // The answerer may take its time (a console prompt); no lock is held meanwhile.
    return answerer ? answerer(request) : UserInterface::Answer{};
}

// Crash messages live in static storage so that a signal handler can write them.
struct CrashSlot
{
    // Zero while the texts are being replaced, so a reader does not take a half-written message
    // for the one it asked for.
    std::atomic<size_t> sequence{0}; // index + 1 of the message held, 0 = none
    char title[UserInterface::CrashTitleBytes];
    char text[UserInterface::CrashTextBytes];
};

// A ring: message number i lies in slot i % CrashSlots, so once all slots are used each new
// message replaces the oldest.
CrashSlot g_crashSlots[UserInterface::CrashSlots];
std::atomic<size_t> g_crashCount{0};

// Copies at most capacity - 1 characters and always ends them with a zero, so capacity must be at
// least 1. With capacity 4, "abcdef" becomes "abc" and 3 is returned; a null source gives an empty
// text and 0. Calls no library function, as it runs on the crash path.
size_t CopyBounded(char* target, size_t capacity, const char* source)
{
    size_t length = 0;
    if (source != nullptr)
    {
        while (length + 1 < capacity && source[length] != '\0')
        {
            target[length] = source[length];
            ++length;
        }
    }
    target[length] = '\0';
    return length;
}

// Uses write() itself, which may be called in a signal handler, where streams may not. A partial
// write goes on from where it stopped; an error drops the rest.
void WriteAll(const char* bytes, size_t length)
{
    while (length > 0)
    {
        const ssize_t written = ::write(STDERR_FILENO, bytes, length);
        if (written <= 0)
            return;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

// One line typed for the prompt: false when the dialog ends without one (the input ended,
// the console was cancelled). A line too long for any answer is asked again.
bool AskLine(ConsoleInput& input, std::ostream& out, const std::string& prompt, std::string& line)
{
    for (;;)
    {
        // The prompt has no newline at its end, so it must be flushed to be seen before the read
        // waits.
        out << prompt << std::flush;
        switch (input.ReadLine(line))
        {
        case ConsoleInput::Read::Line: return true;
        // Here continue goes on with the for loop and asks again, while the break below leaves
        // only the switch and reaches the lines that end the dialog.
        case ConsoleInput::Read::TooLong: out << "That line is too long.\n"; continue;
        case ConsoleInput::Read::End:
        case ConsoleInput::Read::Cancelled: break;
        }
        // What follows starts on a line of its own.
        out << "\n" << std::flush;
        return false;
    }
}

// Asks until the line is empty (false: cancelled) or the dialog takes it (true); a line it
// does not take is named with the reason and asked again.
bool AskUntil(ConsoleInput& input, std::ostream& out, const std::string& prompt, const char* reason,
              std::string& line, const std::function<bool(const std::string&)>& takes)
{
    while (AskLine(input, out, prompt, line) && !line.empty())
    {
        // When the line is taken, the callback has already stored the parsed result in a variable
        // its caller captured; line itself holds just the raw text.
        if (takes(line))
            return true;
        // A cancel during the callback's check of the path also makes it refuse the line. The
        // dialog then ends without blaming the line or prompting again.
        if (input.IsCancelled())
            break;
        out << reason << ": " << UserInterface::ConsoleText(CUtils::StringUTF8ToWstring(line)) << "\n";
    }
    return false;
}

// Passed through ConsoleInput::Check as an int, hence the casts in KindAt.
enum class PathKind
{
    Missing,
    Folder,
    Other,
};

// What lies at the path, followed through links as a dialog shows it; looked at on a thread
// of its own (a file system that does not answer holds no caller). Missing when cancelled.
PathKind KindAt(ConsoleInput& input, const std::string& path)
{
    int kind = static_cast<int>(PathKind::Missing);
    if (!input.Check(
            [path]() {
                struct stat status = {};
                // Any failure of stat counts as Missing, a folder on the way that may not be
                // searched as well as a name that does not exist.
                if (::stat(path.c_str(), &status) != 0)
                    return static_cast<int>(PathKind::Missing);
                return static_cast<int>(S_ISDIR(status.st_mode) ? PathKind::Folder : PathKind::Other);
            },
            kind))
        return PathKind::Missing;
    return kind == static_cast<int>(PathKind::Folder) ? PathKind::Folder
           : kind == static_cast<int>(PathKind::Other) ? PathKind::Other
                                                        : PathKind::Missing;
}

bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// The path without the separators at its end ("/" stays).
std::string WithoutTrailingSeparators(std::string path)
{
    // Stops at one character, so "/a//" becomes "/a" and "///" becomes "/", not an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Relative paths are refused, as they would depend on the process's current folder. The folder is
// written only on success: "/srv/data/" gives "/srv/data".
bool ExistingFolder(ConsoleInput& input, const std::string& typed, std::string& folder)
{
    if (!IsAbsolute(typed) || KindAt(input, typed) != PathKind::Folder)
        return false;
    // The picker's caller puts the separator after it.
    folder = WithoutTrailingSeparators(typed);
    return true;
}

// A name that, put after a folder and a separator, names an entry directly in that folder. "." and
// ".." are refused because they name folders, and an empty name because the path would end in the
// separator.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An absolute path whose folder exists and that is no folder itself, or a name in the proposed
// folder.
bool SaveTarget(ConsoleInput& input, const std::string& typed, const std::string& proposedFolder,
                std::string& target)
{
    std::string path;
    // An absolute path is taken as typed, even when a folder was proposed. With "/home/a"
    // proposed, "b.txt" becomes "/home/a/b.txt"; with "/" proposed it becomes "/b.txt", without a
    // doubled separator. A relative path with a separator in it is refused.
    if (IsAbsolute(typed))
        path = typed;
    else if (!proposedFolder.empty() && IsPlainName(typed))
        path = (proposedFolder == "/" ? std::string() : proposedFolder) + "/" + typed;
    else
        return false;
    const size_t slash = path.rfind('/');
    // The name is tested first since it needs no file system. "/a/" fails there with an empty
    // name. For "/b.txt" the separator is at 0, so the folder looked at is "/" and not an empty
    // string. An existing file passes; nothing here asks about overwriting it.
    if (!IsPlainName(path.substr(slash + 1)) ||
        KindAt(input, slash == 0 ? "/" : path.substr(0, slash)) != PathKind::Folder ||
        KindAt(input, path) == PathKind::Folder)
        return false;
    target = path;
    return true;
}

// "ok" (no row), or a row number of the list written in decimal digits alone; the row's
// index (-1 for none).
bool RowOf(std::string typed, size_t rows, int& row)
{
    // Only spaces are trimmed. When one other character exists, find_last_not_of finds it too, so
    // the length is at least 1.
    const size_t first = typed.find_first_not_of(' ');
    typed = first == std::string::npos ? std::string()
                                       : typed.substr(first, typed.find_last_not_of(' ') - first + 1);
    if (typed == "ok" || typed == "OK")
    {
        row = -1;
        return true;
    }
    // Checked before std::stoul, which would take a sign and throws on text without digits or on a
    // number too large. Nine digits are at most 999999999, which fits an int, so the cast below
    // loses nothing.
    if (typed.empty() || typed.size() > 9 || typed.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(typed);
    if (number < 1 || number > rows)
        return false;
    // Rows are shown from 1 and indexed from 0: with five rows, " 3 " gives 2, while "0" and "6"
    // are refused above.
    row = static_cast<int>(number - 1);
    return true;
}

} // namespace

// Waits until the answerer returns; the answer itself is dropped, since the box has only OK.
void UserInterface::ShowMessage(const std::wstring& title, const std::wstring& text, Icon icon)
{
    Request request;
    request.kind = Kind::MessageBox;
    request.title = title;
    request.text = text;
    request.buttons = {L"OK"};
    request.icon = icon;
    Present(request);
}

// True only for an accepted answer. With no answerer and no scripted answer, the result is that of
// a default Answer.
bool UserInterface::AskYesNo(const std::wstring& title, const std::wstring& text)
{
    Request request;
    request.kind = Kind::YesNoBox;
    request.title = title;
    request.text = text;
    request.buttons = {L"Yes", L"No"};
    request.icon = Icon::Question;
    return Present(request).accepted;
}

UserInterface::Answer UserInterface::ShowSaveFileDialog(const std::wstring& fileName,
                                                        const std::vector<FileType>& fileTypes,
                                                        const std::wstring& defaultExtension)
{
    Request request;
    request.kind = Kind::SaveFileDialog;
    request.text = fileName;
    request.buttons = {L"Save", L"Cancel"};
    request.fileTypes = fileTypes;
    request.defaultExtension = defaultExtension;
    Answer answer = Present(request);
    // An accepted answer without a path is treated as a cancel, so a caller that sees accepted set
    // can rely on a path being there.
    if (!answer.accepted || answer.path.empty())
        return Answer{};
    return answer;
}

UserInterface::Answer UserInterface::ShowDirectoryPicker(const std::wstring& prompt,
                                                         const std::wstring& initialFolder)
{
    Request request;
    request.kind = Kind::DirectoryPicker;
    request.text = prompt;
    request.buttons = {L"OK", L"Cancel"};
    request.initialFolder = initialFolder;
    Answer answer = Present(request);
    if (!answer.accepted || answer.path.empty())
        return Answer{};
    return answer;
}

UserInterface::Answer UserInterface::ShowListChoice(const std::wstring& title, const std::wstring& text,
                                                    const std::vector<std::wstring>& columns,
                                                    const std::vector<std::vector<std::wstring>>& rows)
{
    Request request;
    request.kind = Kind::ListChoice;
    request.title = title;
    request.text = text;
    request.buttons = {L"OK", L"Cancel"};
    request.columns = columns;
    request.rows = rows;
    Answer answer = Present(request);
    if (!answer.accepted)
        return Answer{};
    // A row outside the list becomes -1, "no row", while the answer stays accepted. The size check
    // needs the negative test before it, as a negative number cast to size_t would be huge.
    if (answer.row < 0 || static_cast<size_t>(answer.row) >= rows.size())
        answer.row = -1;
    return answer;
}

// Answers are used up in the order they were added, one for each question; a plain message box
// takes none.
void UserInterface::ScriptAnswer(const Answer& answer)
{
    UiState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.scripted.push_back(answer);
}

void UserInterface::SetAnswerer(Answerer answerer)
{
    UiState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.answerer = std::move(answerer);
}

void UserInterface::SetAnswerCanceller(std::function<void()> canceller)
{
    UiState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.canceller = std::move(canceller);
}

// The flag is set before the canceller runs: a dialog already waiting is ended by the canceller,
// and one that reaches Present afterwards is turned away by the flag. In the other order a dialog
// could start between the two and keep waiting.
void UserInterface::CancelWaitingDialogs()
{
    UiState& state = State();
    std::function<void()> canceller;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.dialogsCancelled = true;
        canceller = state.canceller;
    }
    // The answerer's own locks may be taken meanwhile: none of ours is held.
    if (canceller)
        canceller();
}

// Makes text printable on one line, so that a title or a typed path cannot move the cursor or send
// the terminal a control sequence. Works on the UTF-8 bytes: an escape character (0x1B) becomes
// the four characters \x1b, and other multi-byte characters pass unchanged. A backslash is not
// doubled, so the result is for reading and cannot be turned back.
std::string UserInterface::ConsoleText(const std::wstring& text)
{
    static const char* const Hex = "0123456789abcdef";
    const std::string utf8 = CUtils::WstringToStringUTF8(text);
    std::string shown;
    shown.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size(); ++at)
    {
        const auto byte = static_cast<unsigned char>(utf8[at]);
        // C1 controls are U+0080 to U+009F: 0xC2 followed by 0x80 to 0x9F.
        const bool c1 = byte == 0xC2 && at + 1 < utf8.size() && static_cast<unsigned char>(utf8[at + 1]) < 0xA0 &&
                        static_cast<unsigned char>(utf8[at + 1]) >= 0x80;
        if (byte == '\n')
            shown += "\\n";
        else if (byte == '\r')
            shown += "\\r";
        else if (byte == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            shown += std::string("\\x") + Hex[byte >> 4] + Hex[byte & 0xF];
        else if (c1)
        {
            const auto code = static_cast<unsigned char>(utf8[++at]);
            shown += std::string("\\u00") + Hex[code >> 4] + Hex[code & 0xF];
        }
        else
            shown += static_cast<char>(byte);
    }
    return shown;
}

UserInterface::Answer UserInterface::AskOnConsole(const Request& request)
{
    return AskOnConsole(request, ConsoleInput::Standard(), std::cerr);
}

// The dialog on given streams. Each case prints the request through ConsoleText, and accepted is
// set only once a valid answer is there, so an ended input or a cancel returns the answer as it
// was constructed.
UserInterface::Answer UserInterface::AskOnConsole(const Request& request, ConsoleInput& input, std::ostream& out)
{
    Answer answer;
    std::string line;
    switch (request.kind)
    {
    case Kind::MessageBox:
        out << "[" << ConsoleText(request.title) << "] " << ConsoleText(request.text) << "\n" << std::flush;
        answer.accepted = true;
        return answer;
    case Kind::YesNoBox:
        out << "[" << ConsoleText(request.title) << "] " << ConsoleText(request.text) << "\n";
        // Only the first character counts: "y" and "Yes" accept, while an empty line, a leading
        // space or anything else means no.
        if (AskLine(input, out, "Yes/No? ", line))
            answer.accepted = !line.empty() && (line[0] == 'y' || line[0] == 'Y');
        return answer;
    case Kind::DirectoryPicker:
    {
        out << "[" << ConsoleText(request.title) << "] " << ConsoleText(request.text) << "\n";
        std::string folder;
        if (AskUntil(input, out, "Folder (empty to cancel): ", "Not an existing folder", line,
                     [&](const std::string& typed) { return ExistingFolder(input, typed, folder); }))
        {
            answer.accepted = true;
            answer.path = CUtils::StringUTF8ToWstring(folder);
        }
        return answer;
    }
    case Kind::SaveFileDialog:
    {
        // The proposed name shows first; the folder it lies in (when it names one) takes a
        // name alone.
        const std::string proposed = CUtils::WstringToStringUTF8(request.text);
        // "/home/a/x.txt" splits into the name "x.txt" and the folder "/home/a"; "/x.txt" keeps
        // "/" as its folder; a bare "x.txt" has none, and then the prompt asks for an absolute
        // path.
        const size_t slash = proposed.rfind('/');
        const std::string name = slash == std::string::npos ? proposed : proposed.substr(slash + 1);
        const std::string proposedFolder =
            slash == std::string::npos ? std::string() : proposed.substr(0, slash == 0 ? 1 : slash);
        out << "[" << ConsoleText(request.title) << "] " << ConsoleText(CUtils::StringUTF8ToWstring(name)) << "\n";
        const std::string prompt =
            proposedFolder.empty()
                ? std::string("Save as (an absolute path; empty to cancel): ")
                : "Save as (a name in " + ConsoleText(CUtils::StringUTF8ToWstring(proposedFolder)) +
                      ", or an absolute path; empty to cancel): ";
        std::string target;
        if (AskUntil(input, out, prompt, "Not a file in an existing folder", line,
                     [&](const std::string& typed) { return SaveTarget(input, typed, proposedFolder, target); }))
        {
            answer.accepted = true;
            answer.path = CUtils::StringUTF8ToWstring(target);
        }
        return answer;
    }
    case Kind::ListChoice:
    {
        out << "[" << ConsoleText(request.title) << "] " << ConsoleText(request.text) << "\n";
        if (!request.columns.empty())
        {
            out << "#:";
            for (const std::wstring& column : request.columns)
                out << " | " << ConsoleText(column);
            out << "\n";
        }
        for (size_t row = 0; row < request.rows.size(); ++row)
        {
            out << row + 1 << ":";
            for (const std::wstring& cell : request.rows[row])
                out << " | " << ConsoleText(cell);
            out << "\n";
        }
        // RowOf sets this to -1 for "ok", which accepts the dialog without choosing a row; an
        // empty line cancels it.
        int row = -1;
        if (AskUntil(input, out, "Row number, \"ok\" for none, empty to cancel: ", "Not a row of the list", line,
                     [&](const std::string& typed) { return RowOf(typed, request.rows.size(), row); }))
        {
            answer.accepted = true;
            answer.row = row;
        }
        return answer;
    }
    }
    return answer;
}

std::vector<UserInterface::Request> UserInterface::GetShownRequests()
{
    UiState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::vector<Request>(state.shown.begin(), state.shown.end());
}

// Clears records, scripted entries and the cancelled state. The installed answerers, the canceller
// and the progress observer stay, and so do the crash messages, which lie outside this state.
void UserInterface::Reset()
{
    UiState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.shown.clear();
    state.scripted.clear();
    state.dialogsCancelled = false;
    state.progressReports.clear();
    for (int& failures : state.progressFailures)
        failures = 0;
    state.credentialsRequests.clear();
    state.scriptedCredentials.clear();
    state.credentialsDialogFailures = 0;
}

// The parameter hides the usual local name, so the shared state is reached through State() here.
// The report is recorded before the observer hears of it, so an observer that reads the reports
// finds this one among them.
void UserInterface::ReportProgressWindow(const ProgressWindowState& state)
{
    ProgressObserver observer;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        Record(State().progressReports, state);
        observer = State().progressObserver;
    }
    if (observer)
        observer(state);
}

std::vector<UserInterface::ProgressWindowState> UserInterface::GetProgressWindowReports()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return std::vector<ProgressWindowState>(State().progressReports.begin(), State().progressReports.end());
}

void UserInterface::SetProgressObserver(ProgressObserver observer)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().progressObserver = std::move(observer);
}

// Uses up one scripted failure of that part. After ScriptProgressWindowFailures(part, 2) the next
// two calls return true and the third false. The part's value is the array index, so it must lie
// between 0 and 2.
bool UserInterface::TakeProgressWindowFailure(ProgressWindowPart part)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    int& failures = State().progressFailures[static_cast<int>(part)];
    if (failures <= 0)
        return false;
    --failures;
    return true;
}

// Replaces the count that is left and does not add to it; 0 ends the failures.
void UserInterface::ScriptProgressWindowFailures(ProgressWindowPart part, int count)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().progressFailures[static_cast<int>(part)] = count;
}

UserInterface::CredentialsInput UserInterface::AskCredentials(const CredentialsRequest& request)
{
    CredentialsAnswerer answerer;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        Record(State().credentialsRequests, request);
        answerer = State().credentialsAnswerer;
        // Scripted input is used only while no answerer is installed; an empty queue gives a
        // default CredentialsInput. The installed answerer is called further down, after the lock
        // is gone.
        if (!answerer)
        {
            if (State().scriptedCredentials.empty())
                return CredentialsInput{};
            CredentialsInput input = State().scriptedCredentials.front();
            State().scriptedCredentials.pop_front();
            return input;
        }
    }
    return answerer(request);
}

void UserInterface::ScriptCredentials(const CredentialsInput& input)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().scriptedCredentials.push_back(input);
}

void UserInterface::SetCredentialsAnswerer(CredentialsAnswerer answerer)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().credentialsAnswerer = std::move(answerer);
}

UserInterface::CredentialsInput UserInterface::AskCredentialsOnConsole(const CredentialsRequest& request)
{
    return AskCredentialsOnConsole(request, ConsoleInput::Standard(), std::cerr);
}

UserInterface::CredentialsInput UserInterface::AskCredentialsOnConsole(const CredentialsRequest& request,
                                                                       ConsoleInput& input, std::ostream& out)
{
    out << "[" << ConsoleText(request.title) << "] " << ConsoleText(request.message) << "\n";
    std::string user, password;
    // The user name is read first, and if that ends the dialog the password is not asked for. An
    // empty line is a valid entry here and does not cancel.
    if (!AskLine(input, out, ConsoleText(request.userCaption) + ": ", user) ||
        !AskLine(input, out, ConsoleText(request.passwordCaption) + ": ", password))
        return CredentialsInput{};
    // A line is plain text: a tab or a carriage return in it would move between the fields.
    for (std::string* line : {&user, &password})
        line->erase(std::remove_if(line->begin(), line->end(), [](char c) { return c == '\t' || c == '\r'; }),
                    line->end());
    // The user name field is left with a tab; the password field ends with OK.
    return CredentialsInput{CUtils::StringUTF8ToWstring(user) + L"\t" + CUtils::StringUTF8ToWstring(password),
                            Ending::OkButton};
}

std::vector<UserInterface::CredentialsRequest> UserInterface::GetCredentialsRequests()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return std::vector<CredentialsRequest>(State().credentialsRequests.begin(), State().credentialsRequests.end());
}

bool UserInterface::TakeCredentialsDialogFailure()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().credentialsDialogFailures <= 0)
        return false;
    --State().credentialsDialogFailures;
    return true;
}

void UserInterface::ScriptCredentialsDialogFailures(int count)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().credentialsDialogFailures = count;
}

// Takes no lock and allocates nothing, since the crash may have struck while either was in use.
// The counter gives each call a number of its own. The message is stored before it is printed, so
// it can be read back even if the output fails; texts longer than the slot are cut in both places.
void UserInterface::ShowCrashMessage(const char* title, const char* text) noexcept
{
    const size_t index = g_crashCount.fetch_add(1);
    CrashSlot& slot = g_crashSlots[index % CrashSlots];
    slot.sequence.store(0, std::memory_order_release);
    const size_t titleLength = CopyBounded(slot.title, sizeof(slot.title), title);
    const size_t textLength = CopyBounded(slot.text, sizeof(slot.text), text);
    slot.sequence.store(index + 1, std::memory_order_release);

    WriteAll("[", 1);
    WriteAll(slot.title, titleLength);
    WriteAll("] ", 2);
    WriteAll(slot.text, textLength);
    WriteAll("\n", 1);
}

// Counts every message begun, including those since overwritten. Only the last CrashSlots numbers
// below it can still be read.
size_t UserInterface::GetCrashMessageCount()
{
    return g_crashCount.load();
}

// The index is the message's number since the start, not a slot number. The sequence holds index +
// 1, which tells message 0 from an empty slot and a message from a later one in the same slot. The
// strings may have been changed even when the result is false, so use them only on true.
bool UserInterface::GetCrashMessage(size_t index, std::string& title, std::string& text)
{
    const CrashSlot& slot = g_crashSlots[index % CrashSlots];
    if (slot.sequence.load(std::memory_order_acquire) != index + 1)
        return false; // never written, or overwritten by a later message
    title = slot.title;
    text = slot.text;
    return slot.sequence.load(std::memory_order_acquire) == index + 1;
}
