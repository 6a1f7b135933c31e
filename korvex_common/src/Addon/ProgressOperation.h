#pragma once
// A long operation of the add-on: its progress goes to whatever progress window the
// add-on has at the moment of each call.

#include "KXExport.h"
#include "MKXProgressListener.h"

class AddonBase;

class KX_EXPORT ProgressOperation : public MKXPhasedProgressListener
{
public:
    explicit ProgressOperation(AddonBase& addon) : m_addon(addon) {}
    virtual ~ProgressOperation() = default;

    // True (go on) without a window.
    bool SetProgressValue(double value, double max, double min) override;
    // 0 without a window.
    double GetCurrentProgressPercentage() const override;
    // 0 when the window accepts, -1 without a window; a window that refuses (the user
    // cancelled) makes it throw KXException with the window's result as code.
    int NewProgressPhase(const std::wstring& text) override;

private:
    AddonBase& m_addon;
};
