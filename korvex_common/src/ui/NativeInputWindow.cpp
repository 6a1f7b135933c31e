/*
 * Runs a modal user name and password prompt by replaying the characters the user interface
 * returns through the dialog's own field rules. ShowUserAndPassword feeds each character to the
 * focused field; Enter in the password field or the OK button copies both fields to the caller,
 * while the other endings only close. The target pointers refer to the caller's strings and are
 * meant for that call alone.
 */
#include "ui/NativeInputWindow.h"

#include <algorithm>

#include "CUtils.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

namespace
{
constexpr wchar_t Enter = 13;
constexpr wchar_t Tab = 9;
constexpr wchar_t Backspace = 8;
// Characters below this are control characters, which an edit field does not take.
constexpr wchar_t FirstPrintable = 32;
// Windows of the current process.
constexpr int64_t CurrentProcess = 0;
} // namespace

NativeInputWindow::NativeInputWindow(void* parentWindow, const std::wstring& title)
    : m_parent(parentWindow), m_title(title)
{
}

bool NativeInputWindow::ShowUserAndPassword(const std::wstring& message, std::wstring& userName,
                                            std::wstring& password)
{
    m_userNameTarget = &userName;
    m_passwordTarget = &password;
    m_message = message;
    CUtils::BringApplicationToForeground(m_parent);

    if (UserInterface::TakeCredentialsDialogFailure())
    {
        m_userNameTarget = m_passwordTarget = nullptr;
        return false;
    }

    // The dialog is open: empty fields, the focus in the user name.
    m_window = WindowSystem::Create(CurrentProcess, nullptr, m_title, true);
    m_userEdit.clear();
    m_passwordEdit.clear();
    m_focus = UserEdit;
    password.clear();

    UserInterface::CredentialsRequest request;
    request.parent = m_parent;
    request.title = m_title;
    request.message = m_message;
    request.userCaption = LocalizationManager::GetW(LocalizedStringCode::STR_USERNAME);
    request.passwordCaption = LocalizationManager::GetW(LocalizedStringCode::STR_PASSWORD);
    request.okText = LocalizationManager::GetW(LocalizedStringCode::STR_OK);
    request.cancelText = LocalizationManager::GetW(LocalizedStringCode::STR_CANCEL);
    const UserInterface::CredentialsInput input = UserInterface::AskCredentials(request);
    m_closed = false;
    for (wchar_t character : input.typed)
    {
        // Enter in the password field ends the dialog, so characters after it and the ending below
        // are ignored: "u1", Tab, "pw", Enter gives u1 and pw.
        if (m_closed)
            break;
        EditChar(m_focus, character);
    }
    if (!m_closed)
    {
        switch (input.ending)
        {
        case UserInterface::Ending::OkButton:
            Command(OkButton);
            break;
        case UserInterface::Ending::CancelButton:
            Command(CancelButton);
            break;
        default:
            Close();
            break;
        }
    }
    // The password typed stays only in the caller's string.
    WindowSystem::Destroy(m_window);
    m_window = nullptr;
    // clear() alone only resets the length and would leave the characters in the buffer.
    std::fill(m_passwordEdit.begin(), m_passwordEdit.end(), L'\0');
    m_passwordEdit.clear();
    m_userNameTarget = m_passwordTarget = nullptr;
    // OK with an empty password also gives false, although the user name has been written by then.
    return !password.empty();
}

void NativeInputWindow::EditChar(EditId edit, wchar_t character)
{
    if (edit == UserEdit && (character == Enter || character == Tab))
    {
        m_focus = PasswordEdit;
        return;
    }
    if (edit == PasswordEdit && character == Enter)
    {
        Accept();
        return;
    }
    std::wstring& field = edit == UserEdit ? m_userEdit : m_passwordEdit;
    // Tab in the password field gets this far and is dropped as a control character.
    if (character == Backspace)
    {
        if (!field.empty())
            field.pop_back();
    }
    else if (character >= FirstPrintable)
        field.push_back(character);
}

void NativeInputWindow::Command(int controlId)
{
    if (controlId == OkButton)
        Accept();
    else if (controlId == CancelButton)
        Close();
}

// Needs both targets set. Longer text is cut, not refused: of 300 characters the first 259 come
// back.
void NativeInputWindow::Accept()
{
    *m_userNameTarget = m_userEdit.substr(0, MaxFieldLength);
    *m_passwordTarget = m_passwordEdit.substr(0, MaxFieldLength);
    Close();
}

// Only raises the flag; ShowUserAndPassword destroys the window once the typing loop has stopped.
void NativeInputWindow::Close()
{
    m_closed = true;
}
