#pragma once
// The modal user interface of the library (message boxes, the save dialog, the folder
// picker). There is no native toolkit here: every request is recorded, and its answer
// comes from the installed answerer (the stand-in host asks on its console), else from
// answers scripted in advance, else the "cancel" answer. Nothing here ever blocks a test.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class UserInterface
{
public:
    UserInterface() = delete;

    enum class Kind
    {
        MessageBox,
        YesNoBox,
        SaveFileDialog,
        DirectoryPicker
    };

    enum class Icon
    {
        None,
        Information,
        Warning,
        Question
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
    };

    // The user's answer: accepted (OK, Yes, Save, Select) or not, and for dialogs the path.
    struct Answer
    {
        bool accepted = false;
        std::wstring path;
    };

    using Answerer = std::function<Answer(const Request&)>;

    // The four requests. Each records the request, then answers.
    static void ShowMessage(const std::wstring& title, const std::wstring& text, Icon icon);
    static bool AskYesNo(const std::wstring& title, const std::wstring& text);
    static Answer ShowSaveFileDialog(const std::wstring& fileName, const std::vector<FileType>& fileTypes,
                                     const std::wstring& defaultExtension);
    static Answer ShowDirectoryPicker(const std::wstring& prompt, const std::wstring& initialFolder);

    // Answers given in order to the next questions and dialogs (FIFO; a plain message
    // box takes none). A request without a scripted answer and without an answerer is
    // cancelled (No, empty path).
    static void ScriptAnswer(const Answer& answer);
    // The host's answerer (null = none); it takes precedence over scripted answers.
    static void SetAnswerer(Answerer answerer);
    // An answerer that prints the request to stderr and reads the answer from stdin.
    static Answer AskOnConsole(const Request& request);

    static std::vector<Request> GetShownRequests();
    // Forgets the recorded requests and the scripted answers left over.
    static void Reset();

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
