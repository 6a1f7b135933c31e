/*
 * Carries out a progress window's commands by handing its current state to the host's callback and
 * keeping the callback's answer as the window's result.
 */
#include "ui/CProgressWindowCS.h"

#include "Exceptions.h"

namespace
{
// Wide strings already hold UTF-16 code units; the host reads them as char16_t.
std::u16string ToUtf16Units(const std::wstring& text)
{
    return std::u16string(text.begin(), text.end());
}
} // namespace

CProgressWindowCS::CProgressWindowCS(void* parentWindow, ProgressCallback callback, ProgressWindowHandler* handler)
    : CProgressWindowBase(parentWindow, handler), m_callback(callback)
{
}

bool CProgressWindowCS::HandleProgressWindowCommand(CProgressWindowBase& window, Command command)
{
    if (&window != static_cast<CProgressWindowBase*>(this))
        throw KXError("Invalid progress window listener");
    // Named locals, because the record holds only pointers to their text, which must outlive the
    // callback.
    const std::u16string caption = ToUtf16Units(GetCaption());
    const std::u16string phaseText = ToUtf16Units(GetPhaseText());
    ProgressRecord record{caption.c_str(), phaseText.c_str(), GetStyle(), GetMin(), GetMax(), GetValue()};
    SetResult(m_callback(&record, static_cast<int>(command)));
    // A handler that queued the command left the flag set, and later values are dropped until it
    // is cleared.
    if (command == Command::Value)
        SetUpdatePending(false);
    return true;
}
