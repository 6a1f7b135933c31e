/*
 * Lets one progress operation at a time hold the add-on's progress window, with
 * m_currentProgressOperation, guarded by the add-on's lock, as the claim. The constructor takes
 * the claim and then shows the window; EndProgress hides the window and then gives the claim up;
 * the destructor does the same for an operation still open before it reports completion. Progress
 * calls in between go to the window without taking that lock here.
 */
#include "ProgressOperation.h"

#include "AddonBase.h"
#include "CKXLogger.h"
#include "Exceptions.h"
#include "ui/CProgressWindowBase.h"

#include <exception>
#include <string>

ProgressOperation::ProgressOperation(AddonBase& addon, const std::wstring& title, int phaseCount) : m_addon(addon)
{
    {
        MTUtils::LockedSection lock(addon.m_lock);
        // Test and claim share one locked section, so two threads cannot both find the pointer
        // null and both go on.
        if (addon.m_currentProgressOperation != nullptr)
            throw KXException("Another progress operation is already pending");
        addon.m_currentProgressOperation = this;
    }
    // Outside the lock: showing may wait for the main thread.
    if (CProgressWindowBase* window = addon.GetCurrentProgressWindow())
        window->Show(title, phaseCount);
}

ProgressOperation::~ProgressOperation()
{
    // A destructor must not throw: what the window or the host's hook throws is logged.
    try
    {
        EndProgress();
        m_addon.ProcessCompleted();
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("Ending the progress operation failed: {0}", std::string(e.what()));
    }
    catch (...)
    {
        KX_LOG_ERROR("Ending the progress operation failed");
    }
}

void ProgressOperation::EndProgress()
{
    MTUtils::LockedSection lock(m_addon.m_lock);
    // After an explicit EndProgress the destructor's own call returns here, so the window is not
    // hidden a second time.
    if (m_ended)
        return;
    if (m_addon.m_currentProgressOperation != this)
    {
        KX_LOG_ERROR("Terminating progress operation while not current");
        return;
    }
    {
        // Hiding may wait for the main thread, which may need the lock meanwhile.
        MTUtils::UnlockedSection unlocked(m_addon.m_lock);
        if (CProgressWindowBase* window = m_addon.GetCurrentProgressWindow())
        {
            const int error = window->Hide();
            if (error != 0)
                KX_LOG_ERROR("Progress close returned error: {0}", error);
        }
    }
    // The claim outlasts the hiding: an operation begun while the lock is open is refused, so its
    // window cannot be hidden by this one.
    m_addon.m_currentProgressOperation = nullptr;
    m_ended = true;
}

bool ProgressOperation::SetProgressValue(double value, double max, double min)
{
    CProgressWindowBase* window = m_addon.GetCurrentProgressWindow();
    return window == nullptr || window->SetProgressValue(value, max, min);
}

double ProgressOperation::GetCurrentProgressPercentage() const
{
    const CProgressWindowBase* window = m_addon.GetCurrentProgressWindow();
    return window == nullptr ? 0.0 : window->GetCurrentProgressPercentage();
}

int ProgressOperation::NewProgressPhase(const std::wstring& text)
{
    CProgressWindowBase* window = m_addon.GetCurrentProgressWindow();
    if (window == nullptr)
        return -1;
    const int result = window->NewProgressPhase(text);
    if (result != 0)
        throw KXException(result, "Failed to set new progress phase");
    return 0;
}
