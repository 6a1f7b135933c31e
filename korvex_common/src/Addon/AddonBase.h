#pragma once
// The add-on object of a host module. Here only the part that long operations report
// their progress through: the add-on's current progress window.

#include "KXExport.h"
#include <atomic>

class CProgressWindowBase;

class KX_EXPORT AddonBase
{
public:
    AddonBase() = default;
    virtual ~AddonBase() = default;
    AddonBase(const AddonBase&) = delete;
    AddonBase& operator=(const AddonBase&) = delete;

    // The window that long operations report to, or null when there is none. Not owned.
    CProgressWindowBase* GetCurrentProgressWindow() const { return m_currentProgressWindow; }
    void SetCurrentProgressWindow(CProgressWindowBase* window) { m_currentProgressWindow = window; }

private:
    // Set on the host's main thread, read by the worker threads of long operations.
    std::atomic<CProgressWindowBase*> m_currentProgressWindow{nullptr};
};
