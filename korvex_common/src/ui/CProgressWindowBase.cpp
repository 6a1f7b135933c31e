#include "ui/CProgressWindowBase.h"

namespace
{
// The per-mille step a percentage falls in; value commands are sent only when it changes.
int PerMilleStep(double percentage)
{
    return static_cast<int>(percentage * 10.0);
}
} // namespace

CProgressWindowBase::CProgressWindowBase(void* parentWindow, ProgressWindowHandler* handler)
    : m_handler(handler != nullptr ? handler : this), m_parentWindow(parentWindow)
{
}

bool CProgressWindowBase::SendCommand(Command command)
{
    return m_handler->HandleProgressWindowCommand(*this, command);
}

int CProgressWindowBase::Show(const std::wstring& caption, int style)
{
    m_caption = caption;
    m_style = style;
    m_phaseCount = 0;
    m_updatePending = false;
    SendCommand(Command::Show);
    return m_result;
}

int CProgressWindowBase::NewProgressPhase(const std::wstring& text)
{
    m_phaseText = text;
    ++m_phaseCount;
    m_updatePending = false;
    SendCommand(Command::NewPhase);
    if (m_result == 0)
        SetProgressValue(0.0, 100.0, 0.0);
    return m_result;
}

int CProgressWindowBase::Hide()
{
    SendCommand(Command::Hide);
    return m_result;
}

bool CProgressWindowBase::SetProgressValue(double value, double max, double min)
{
    const double before = GetCurrentProgressPercentage();
    if (!(max > min))
        max = min + 1.0;
    m_min = min;
    m_max = max;
    m_value = value;
    // At most one value command is on its way; values in between are dropped.
    if (m_updatePending)
        return true;
    if (PerMilleStep(before) == PerMilleStep(GetCurrentProgressPercentage()))
        return true;
    m_updatePending = true;
    if (SendCommand(Command::Value))
        m_updatePending = false;
    return m_result == 0;
}

double CProgressWindowBase::GetCurrentProgressPercentage() const
{
    const double min = m_min;
    const double ratio = (m_value - min) / (m_max - min);
    if (ratio > 1.0)
        return 100.0;
    // Also catches a value that is no number, which would otherwise reach the bar.
    if (!(ratio > 0.0))
        return 0.0;
    return ratio * 100.0;
}
