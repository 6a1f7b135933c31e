#pragma once
// The modal dialog that asks for a user name and a password when a proxy or a server
// wants credentials and no host user interface is at hand. On Linux the user's typing
// comes from the native-window stand-in; the dialog's own rules (field order, Enter and
// Tab, the length limit, OK and Cancel) are applied here.

#include "KXExport.h"
#include <string>

class KX_EXPORT NativeInputWindow
{
public:
    NativeInputWindow(void* parentWindow, const std::wstring& title);
    NativeInputWindow(const NativeInputWindow&) = delete;
    NativeInputWindow& operator=(const NativeInputWindow&) = delete;

    // Modal. True when a password was entered; the user name is changed only by OK (or
    // Enter in the password field), the password is emptied first.
    bool ShowUserAndPassword(const std::wstring& message, std::wstring& userName, std::wstring& password);

    // The fields are read into buffers of 260 characters, so at most 259 come back.
    static constexpr size_t MaxFieldLength = 259;

private:
    enum EditId
    {
        UserEdit = 0,
        PasswordEdit = 1,
    };
    enum ControlId
    {
        OkButton = 3,
        CancelButton = 4,
    };

    void EditChar(EditId edit, wchar_t character);
    void Command(int controlId);
    void Accept();
    void Close();

    void* m_parent;
    void* m_window = nullptr;
    // The two edit fields' text, and which one has the focus.
    std::wstring m_userEdit;
    std::wstring m_passwordEdit;
    EditId m_focus = UserEdit;
    bool m_closed = false;
    std::wstring m_title;
    std::wstring m_message;
    std::wstring* m_userNameTarget = nullptr;
    std::wstring* m_passwordTarget = nullptr;
};
