#pragma once
// The Linux stand-in of the library's own two native windows (the progress window and
// the user-name/password dialog), beside the WindowSystem that holds their windows.
// There is no native toolkit here: the progress window reports each change of what it
// shows (the bar and the disabled parent have no place in the WindowSystem), and the
// dialog takes the user's typing from the installed answerer (the stand-in host asks on
// its console), else from input scripted in advance, else the dialog is closed
// unanswered. Nothing here ever blocks a test.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class NativeWindowStandIn
{
public:
    NativeWindowStandIn() = delete;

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

    enum class Part
    {
        Window,
        Label,
        Bar,
    };

    // True (and one failure used up) while creation failures scripted for that part of a
    // progress window remain; the window itself is made in the WindowSystem.
    static bool TakeProgressWindowFailure(Part part);
    static void ScriptProgressWindowFailures(Part part, int count);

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
    // password, one line each, from stdin; end of input closes the dialog.
    static CredentialsInput AskCredentialsOnConsole(const CredentialsRequest& request);
    static std::vector<CredentialsRequest> GetCredentialsRequests();

    // True (and one failure used up) while scripted dialog creation failures remain.
    static bool TakeCredentialsDialogFailure();
    static void ScriptCredentialsDialogFailures(int count);

    // Forgets the reports, the requests and whatever is still scripted.
    static void Reset();
};
