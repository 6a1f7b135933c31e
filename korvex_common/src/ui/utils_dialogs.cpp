// Message boxes and dialogs of CUtils, shown through the UserInterface stand-in.

#include "CUtils.h"
#include "platform/UserInterface.h"

#include <cwctype>
#include <mutex>

namespace
{
// Kind bits of a message box.
constexpr int KindInformationIcon = 2;
constexpr int KindWarningIcon = 8;
constexpr int KindErrorIcon = 16;

// Shared by every ShowDirectoryPicker call in the process; lastPickedFolder is read and written
// only with mutex held.
struct PickerState
{
    std::mutex mutex;
    std::wstring lastPickedFolder;
};

PickerState& Picker()
{
    // Never deleted, so a call made while static objects are being destroyed still finds a live
    // mutex and string.
    static PickerState* state = new PickerState(); // lives to the end of the process
    return *state;
}

UserInterface::Icon IconOfKind(int kind)
{
    // The gravest icon wins when several bits are set: kind 24 (16 + 8) gives Error, and a kind
    // with none of the three bits gives None.
    if ((kind & KindErrorIcon) != 0)
        return UserInterface::Icon::Error;
    if ((kind & KindWarningIcon) != 0)
        return UserInterface::Icon::Warning;
    if ((kind & KindInformationIcon) != 0)
        return UserInterface::Icon::Information;
    return UserInterface::Icon::None;
}
} // namespace

void CUtils::ShowMessageBox(void* /*parent*/, std::wstring caption, std::wstring text, int kind)
{
    UserInterface::ShowMessage(caption, text, IconOfKind(kind));
}

int CUtils::ShowYesNoAskMessageBox(void* /*parent*/, std::wstring caption, std::wstring text, std::wstring,
                                   std::wstring)
{
    // Yes is 1 and no is 2, so the result must not be tested as a boolean; the last two strings
    // are ignored.
    return UserInterface::AskYesNo(caption, text) ? 1 : 2;
}

std::wstring CUtils::ShowSaveFileDialog(const std::wstring& fileName)
{
    std::wstring extension = GetFileExtensionWithDot(fileName);
    if (!extension.empty())
        extension.erase(0, 1);
    const std::wstring shown = extension.empty() ? L"*" : extension;
    std::wstring name = extension + L" Document (*." + shown + L")";
    // The literal part keeps name non-empty, so index 0 is valid; "pdf" gives "Pdf Document
    // (*.pdf)", and without an extension the first character is a space, which stays.
    name[0] = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(name[0])));
    const std::vector<UserInterface::FileType> types = {{name, L"*." + shown},
                                                        {L"All Documents (*.*)", L"*.*"}};
    return UserInterface::ShowSaveFileDialog(fileName, types, shown).path;
}

bool CUtils::ShowDirectoryPicker(void* /*parent*/, const std::wstring& prompt, std::wstring& folder)
{
    PickerState& picker = Picker();
    std::wstring initial;
    {
        // Held only for the copy, so other threads don't wait while the dialog is open.
        std::lock_guard<std::mutex> lock(picker.mutex);
        initial = picker.lastPickedFolder;
    }
    const UserInterface::Answer answer = UserInterface::ShowDirectoryPicker(prompt, initial);
    if (!answer.accepted)
        return false;
    {
        std::lock_guard<std::mutex> lock(picker.mutex);
        picker.lastPickedFolder = answer.path;
    }
    // Only the caller's copy gets the separator; the remembered folder stays as the dialog
    // returned it, and a cancelled dialog changes neither.
    folder = answer.path + GetPathSeparatorW();
    return true;
}
