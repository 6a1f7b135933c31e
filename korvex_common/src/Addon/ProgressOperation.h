#pragma once
// The scope of one long operation of the add-on, shown in its progress window: made, it
// becomes the add-on's one current progress operation and shows the window; ended (or
// destroyed), it hides the window and lets the next one begin. Its progress goes to
// whatever progress window the add-on has at the moment of each call.

#include "KXExport.h"
#include "NonCopyable.h"
#include "ui/MKXProgressListener.h"

#include <string>

class AddonBase;

class KX_EXPORT ProgressOperation : public MKXPhasedProgressListener, public NonCopyable
{
public:
    // Throws KXException "Another progress operation is already pending" while the
    // add-on has a current one (which stays current). Shows the window with the title
    // and the number of phases.
    ProgressOperation(AddonBase& addon, const std::wstring& title, int phaseCount);
    // Ends the operation, then reports the end of the processing run to the add-on.
    virtual ~ProgressOperation();

    // Hides the window and lets the add-on take another operation; once only. An
    // operation that is not the current one only logs an error.
    void EndProgress();

    // True (go on) without a window.
    bool SetProgressValue(double value, double max, double min) override;
    // 0 without a window.
    double GetCurrentProgressPercentage() const override;
    // 0 when the window accepts, -1 without a window; a window that refuses (the user
    // cancelled) makes it throw KXException with the window's result as code.
    int NewProgressPhase(const std::wstring& text) override;

private:
    AddonBase& m_addon;
    bool m_ended = false; // under the add-on lock
};
