#pragma once
// The user interface of the library: message boxes, the save dialog, the folder picker,
// the list choice (a modal list of rows to pick one from), and the library's own two
// native windows (the progress window and the user-name/password dialog, whose windows
// the WindowSystem holds). There is no native toolkit here: every request is recorded,
// and its answer comes from the installed answerer (the stand-in host asks on its
// console), else from answers scripted in advance, else the "cancel" answer. The progress
// window reports each change of what it shows. Nothing here ever blocks a test.

#include "KXExport.h"
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class ConsoleInput;

class KX_EXPORT UserInterface
{
public:
    UserInterface() = delete;

    enum class Kind
    {
        MessageBox,
        YesNoBox,
        SaveFileDialog,
        DirectoryPicker,
        ListChoice // a list of rows with columns, to pick one row from
    };

    enum class Icon
    {
        None,
        Information,
        Warning,
        Question,
        Error
    };

    // One save-dialog file type: display name and pattern ("Ifc Document (*.ifc)", "*.ifc").
    struct FileType
    {
        std::wstring name;
        std::wstring pattern;
    };

    // What was shown. For dialogs, text holds the proposed file name or the prompt and
    // initialFolder the folder the picker opened at.
    struct Request
    {
        Kind kind = Kind::MessageBox;
        std::wstring title;
        std::wstring text;
        std::vector<std::wstring> buttons; // "OK", or "Yes" and "No"
        Icon icon = Icon::None;
        std::vector<FileType> fileTypes;
        std::wstring defaultExtension;
        std::wstring initialFolder;
        // A list choice: the column headers and the rows, one text per column.
        std::vector<std::wstring> columns;
        std::vector<std::vector<std::wstring>> rows;
    };

    // The user's answer: accepted (OK, Yes, Save, Select) or not, for dialogs the path, and
    // for a list choice the row selected when OK was pressed (-1: none was).
    struct Answer
    {
        bool accepted = false;
        std::wstring path;
        int row = -1;
    };

    using Answerer = std::function<Answer(const Request&)>;

    // The requests. Each records the request, then answers.
    static void ShowMessage(const std::wstring& title, const std::wstring& text, Icon icon);
    static bool AskYesNo(const std::wstring& title, const std::wstring& text);
    static Answer ShowSaveFileDialog(const std::wstring& fileName, const std::vector<FileType>& fileTypes,
                                     const std::wstring& defaultExtension);
    static Answer ShowDirectoryPicker(const std::wstring& prompt, const std::wstring& initialFolder);
    // A modal list with OK and Cancel: accepted with the selected row (or -1) for OK, not
    // accepted for Cancel; a row outside the list counts as none.
    static Answer ShowListChoice(const std::wstring& title, const std::wstring& text,
                                 const std::vector<std::wstring>& columns,
                                 const std::vector<std::vector<std::wstring>>& rows);

    // Answers given in order to the next questions and dialogs (FIFO; a plain message
    // box takes none). A request without a scripted answer and without an answerer is
    // cancelled (No, empty path).
    static void ScriptAnswer(const Answer& answer);
    // The host's answerer (null = none); it takes precedence over scripted answers.
    static void SetAnswerer(Answerer answerer);
    // How an answerer that waits for someone else (the bridge waits for its host's user)
    // ends the waits it has under way; null = none.
    static void SetAnswerCanceller(std::function<void()> canceller);
    // Nobody is left to answer (the windows the dialogs were asked for are gone): the dialogs
    // waiting for their answer end as cancelled, through the answerer's canceller, and every
    // later one is answered so at once, until Reset.
    static void CancelWaitingDialogs();
    // An answerer that prints the request to stderr and reads the answer from stdin
    // (ConsoleInput::Standard); a cancelled console answers every request as cancelled.
    static Answer AskOnConsole(const Request& request);
    // The same on the given console. A dialog takes only an answer it could give and asks
    // again after any other: a folder dialog an existing folder (absolute); a save dialog,
    // which proposes the request's file name (and its folder when the name has one), an
    // absolute path in an existing folder or a name in the proposed folder; a list choice a
    // row number of its list, or "ok" for none. An empty line cancels; so does the end of
    // the input and the console's cancel.
    static Answer AskOnConsole(const Request& request, ConsoleInput& input, std::ostream& out);
    // Outside text (a page's dialog title, a file name) as the console shows it: UTF-8 with
    // every control character (C0, DEL, C1) as a visible escape ("\n", "\x1b", "\u009b"),
    // so that the text cannot move the console's cursor, rewrite its lines or its title.
    static std::string ConsoleText(const std::wstring& text);

    // The most recent requests, oldest first (the record of shown requests, of progress
    // window reports and of credentials requests each keeps at most MaxRecordedEntries).
    static std::vector<Request> GetShownRequests();
    static constexpr size_t MaxRecordedEntries = 16;
    // Forgets the recorded requests, reports and scripted answers and failures left over,
    // and a cancel of the waiting dialogs (the installed answerers and the observer stay).
    static void Reset();

    // ---- Progress window ----------------------------------------------------------

    // What a progress window shows after a change.
    struct ProgressWindowState
    {
        const void* window = nullptr; // the progress window object that reports
        void* parent = nullptr;
        bool exists = false; // a native window is there
        bool visible = false;
        bool parentEnabled = true; // the parent takes no input while the progress runs
        std::wstring title;
        std::wstring label; // the phase text
        int position = 0;   // the bar, 0 to 1000; -1 after hiding
        int result = 0;     // non-zero once the user cancelled
    };

    using ProgressObserver = std::function<void(const ProgressWindowState&)>;

    static void ReportProgressWindow(const ProgressWindowState& state);
    static std::vector<ProgressWindowState> GetProgressWindowReports();
    // Called with every report (null = none); the stand-in host prints them.
    static void SetProgressObserver(ProgressObserver observer);

    enum class ProgressWindowPart
    {
        Window,
        Label,
        Bar,
    };

    // True (and one failure used up) while creation failures scripted for that part of a
    // progress window remain; the window itself is made in the WindowSystem.
    static bool TakeProgressWindowFailure(ProgressWindowPart part);
    static void ScriptProgressWindowFailures(ProgressWindowPart part, int count);

    // ---- User-name/password dialog ------------------------------------------------

    struct CredentialsRequest
    {
        void* parent = nullptr;
        std::wstring title;
        std::wstring message;
        std::wstring userCaption;
        std::wstring passwordCaption;
        std::wstring okText;
        std::wstring cancelText;
    };

    // How the user leaves the dialog after typing.
    enum class Ending
    {
        OkButton,
        CancelButton,
        CloseButton, // the title bar's close button
    };

    // The user's typing: characters go to the focused field, the user-name field first;
    // a tab or an Enter ('\r') moves on as the dialog decides. Then the ending, unless the
    // typing already ended the dialog.
    struct CredentialsInput
    {
        std::wstring typed;
        Ending ending = Ending::CloseButton;
    };

    using CredentialsAnswerer = std::function<CredentialsInput(const CredentialsRequest&)>;

    // Records the request, then answers.
    static CredentialsInput AskCredentials(const CredentialsRequest& request);
    // Inputs given in order to the next dialogs (FIFO).
    static void ScriptCredentials(const CredentialsInput& input);
    // The host's answerer (null = none); it takes precedence over scripted input.
    static void SetCredentialsAnswerer(CredentialsAnswerer answerer);
    // An answerer that prints the request to stderr and reads the user name and the
    // password, one line each, from stdin; end of input or the console's cancel closes the
    // dialog.
    static CredentialsInput AskCredentialsOnConsole(const CredentialsRequest& request);
    static CredentialsInput AskCredentialsOnConsole(const CredentialsRequest& request, ConsoleInput& input,
                                                    std::ostream& out);
    static std::vector<CredentialsRequest> GetCredentialsRequests();

    // True (and one failure used up) while scripted dialog creation failures remain.
    static bool TakeCredentialsDialogFailure();
    static void ScriptCredentialsDialogFailures(int count);

    // The crash path, safe inside a signal handler: copies title and text (UTF-8,
    // truncated to fixed buffers) into static storage and writes them to stderr with
    // write(2); it neither allocates nor locks. The last CrashSlots messages are kept.
    static void ShowCrashMessage(const char* title, const char* text) noexcept;
    static constexpr size_t CrashSlots = 4;
    static constexpr size_t CrashTitleBytes = 128;
    static constexpr size_t CrashTextBytes = 512;
    // Messages shown through the crash path so far (not signal-safe; for tests and the host).
    static size_t GetCrashMessageCount();
    static bool GetCrashMessage(size_t index, std::string& title, std::string& text);
};
