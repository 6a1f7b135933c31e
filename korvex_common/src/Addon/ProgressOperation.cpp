#include "ProgressOperation.h"

#include "AddonBase.h"
#include "CProgressWindowBase.h"
#include "Exceptions.h"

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
