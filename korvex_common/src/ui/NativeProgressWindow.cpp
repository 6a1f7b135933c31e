#include "ui/NativeProgressWindow.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"

namespace
{
using Part = UserInterface::ProgressWindowPart;

// Message box kind: OK button, no icon.
constexpr int PlainBox = 1;
// The bar is not created again once the progress is about to finish.
constexpr int LastRetriedPosition = 999;
// Windows of the current process.
constexpr int64_t CurrentProcess = 0;

// What the window does when it is asked to close.
void WndProcProgress(void* window)
{
    CKXLogger::Log(false, __FILE__, __LINE__, "WndProcProgress",
                   TFormatPackage("CProgressWindowBase WM_CLOSE received\n"));
    WindowSystem::Destroy(window);
}

void* CreatePart(Part part, void* parent, const std::wstring& text, bool visible)
{
    if (UserInterface::TakeProgressWindowFailure(part))
        return nullptr;
    return WindowSystem::Create(CurrentProcess, parent, text, visible,
                                part == Part::Window ? WindowSystem::CloseHandler(WndProcProgress) : nullptr);
}
} // namespace

NativeProgressWindow::NativeProgressWindow(ProgressWindowHandler& handler, void* parentWindow,
                                           const std::wstring& title)
    : CProgressWindowBase(parentWindow, &handler), m_title(title)
{
}

NativeProgressWindow::NativeProgressWindow(void* parentWindow, const std::wstring& title)
    : CProgressWindowBase(parentWindow, nullptr), m_title(title)
{
}

NativeProgressWindow::~NativeProgressWindow()
{
    // Also when the operation ended without hiding the window: the host window must not
    // stay disabled.
    if (m_window != nullptr || !m_parentEnabled)
    {
        EnableParent(true);
        WindowSystem::Destroy(m_window);
        m_window = m_bar = m_label = nullptr;
        Report();
    }
}

bool NativeProgressWindow::HandleProgressWindowCommand(CProgressWindowBase& /*window*/, Command command)
{
    switch (command)
    {
    case Command::Show:
        if (m_window == nullptr)
            CreateProgressWindow(GetParentWindow());
        CUtils::BringApplicationToForeground(GetParentWindow());
        // The host window takes no input while the progress runs.
        EnableParent(false);
        Report();
        break;
    case Command::NewPhase:
        if (m_window != nullptr)
        {
            SetCaptionInternal();
            Report();
        }
        break;
    case Command::Value:
        if (m_window == nullptr)
        {
            CreateProgressWindow(GetParentWindow());
            CUtils::BringApplicationToForeground(m_window);
        }
        WindowSystem::SetVisible(m_window, true);
        SetValueInternal();
        Report();
        break;
    case Command::Hide:
        // The parent is enabled again even when no window could be created, so a failure
        // never leaves the host window locked.
        if (m_window != nullptr || !m_parentEnabled)
        {
            EnableParent(true);
            if (m_window != nullptr)
            {
                HideInternal();
                m_window = m_bar = m_label = nullptr;
            }
            Report();
        }
        break;
    }
    return true;
}

void* NativeProgressWindow::CreateProgressWindow(void* parentWindow)
{
    (void)parentWindow; // the window system has no owned windows: the progress window is top-level
    CKXLogger::Log(false, __FILE__, __LINE__, "NativeProgressWindow::CreateProgressWindow",
                   TFormatPackage("CreateCProgressWindowBase\n"));
    // A window left without its bar by an earlier failure gets only the bar, rather than
    // a second window beside the first.
    if (m_window == nullptr)
    {
        m_window = CreatePart(Part::Window, nullptr, L"", false);
        if (m_window == nullptr)
        {
            CUtils::ShowMessageBox(nullptr, L"Error", L"Cannot create progress window", PlainBox);
            return nullptr;
        }
        m_label = CreatePart(Part::Label, m_window,
                             LocalizationManager::GetW(LocalizedStringCode::STR_DOWNLOAD_IN_PROGRESS), true);
    }
    m_bar = CreatePart(Part::Bar, m_window, L"", true);
    if (m_bar == nullptr)
    {
        CUtils::ShowMessageBox(nullptr, L"Error", L"Cannot create progress window", PlainBox);
        return nullptr;
    }
    m_barPosition = 0;
    std::wstring windowTitle = m_title;
    if (!m_title.empty())
        windowTitle += L" - ";
    windowTitle += LocalizationManager::GetW(LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG);
    WindowSystem::SetTitle(m_window, windowTitle);
    return m_bar;
}

void NativeProgressWindow::SetValueInternal()
{
    const int position = static_cast<int>(GetCurrentProgressPercentage() * 10.0);
    if (m_window == nullptr)
        return;
    if (position < LastRetriedPosition && m_bar == nullptr)
        m_bar = CreateProgressWindow(GetParentWindow());
    if (position != m_lastPosition)
    {
        if (m_bar != nullptr)
            m_barPosition = position;
        m_lastPosition = position;
    }
    SetUpdatePending(false);
}

int NativeProgressWindow::HideInternal()
{
    WindowSystem::RequestClose(m_window);
    m_lastPosition = -1;
    return 0;
}

void NativeProgressWindow::SetCaptionInternal()
{
    WindowSystem::SetTitle(m_label, GetPhaseText());
}

void NativeProgressWindow::EnableParent(bool enable)
{
    // Without a parent there is nothing to enable or disable.
    if (GetParentWindow() != nullptr)
        m_parentEnabled = enable;
}

void NativeProgressWindow::Report() const
{
    UserInterface::ProgressWindowState state;
    state.window = this;
    state.parent = GetParentWindow();
    state.parentEnabled = m_parentEnabled;
    WindowSystem::Window window;
    if (m_window != nullptr && WindowSystem::Get(m_window, window))
    {
        state.exists = true;
        state.visible = window.visible;
        state.title = window.title;
    }
    WindowSystem::Window label;
    if (state.exists && m_label != nullptr && WindowSystem::Get(m_label, label))
        state.label = label.title;
    state.position = state.exists && m_bar != nullptr ? m_barPosition : -1;
    state.result = GetResult();
    UserInterface::ReportProgressWindow(state);
}
