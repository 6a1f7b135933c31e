#pragma once
// The progress window the library shows itself when no host user interface is at hand:
// a caption, a phase label and a bar of 1000 steps. On Linux its window and label live in
// the WindowSystem; the bar's position and the disabled parent are kept here, and each
// change is reported to the native-window stand-in.

#include "KXExport.h"
#include "ui/CProgressWindowBase.h"

#include <string>

class KX_EXPORT NativeProgressWindow : public CProgressWindowBase
{
public:
    // The commands go to handler, which decides on which thread they run here.
    NativeProgressWindow(ProgressWindowHandler& handler, void* parentWindow, const std::wstring& title);
    // The window is its own handler: every command runs on the caller's thread.
    NativeProgressWindow(void* parentWindow, const std::wstring& title);
    ~NativeProgressWindow() override;

    // Carries the command out on this object (window is not looked at); always true.
    bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) override;

    // The bar runs from 0 to BarRange.
    static constexpr int BarRange = 1000;

private:
    void* CreateProgressWindow(void* parentWindow);
    void SetValueInternal();
    int HideInternal();
    void SetCaptionInternal();
    void BringApplicationToForegroundInternal() {}
    void EnableParent(bool enable);
    void Report() const;

    std::wstring m_title;
    int m_lastPosition = 0; // the last per-mille position sent to the bar; -1 after hiding
    void* m_window = nullptr;
    void* m_bar = nullptr;
    void* m_label = nullptr;

    // What the bar shows, and whether the parent takes input.
    int m_barPosition = 0;
    bool m_parentEnabled = true;
};
