#pragma once
// A progress window: a phased progress listener that turns the calls into four window
// commands and hands them to a handler (a native window, the add-on runtime that runs
// them on the host's main thread, or a managed host).

#include "KXExport.h"
#include "NonCopyable.h"
#include "ui/MKXProgressListener.h"

#include <atomic>
#include <string>

class CProgressWindowBase;

class KX_EXPORT ProgressWindowHandler
{
public:
    enum class Command : int
    {
        Show = 10,
        NewPhase = 11,
        Value = 12,
        Hide = 13,
    };

    // True when the command was carried out now. A handler that queues the command for
    // another thread answers false and clears the window's update-pending flag itself
    // once it has carried it out.
    virtual bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) = 0;

protected:
    ~ProgressWindowHandler() = default;
};

class KX_EXPORT CProgressWindowBase : public NonCopyable, public MKXPhasedProgressListener, public ProgressWindowHandler
{
public:
    // parent: the host window the progress belongs to (may be null). A null handler
    // makes the window its own handler, so every command runs on the caller's thread.
    CProgressWindowBase(void* parentWindow, ProgressWindowHandler* handler);
    virtual ~CProgressWindowBase() = default;

    bool SetProgressValue(double value, double max, double min) override;
    double GetCurrentProgressPercentage() const override;
    int NewProgressPhase(const std::wstring& text) override;

    // Each returns the result field: non-zero once the user cancelled.
    int Show(const std::wstring& caption, int style);
    int Hide();

    double GetTotalPercentage() const { return 100.0; }

    // What handlers read and write.
    void* GetParentWindow() const { return m_parentWindow; }
    const std::wstring& GetCaption() const { return m_caption; }
    const std::wstring& GetPhaseText() const { return m_phaseText; }
    int GetStyle() const { return m_style; }
    int GetPhaseCount() const { return m_phaseCount; }
    double GetMin() const { return m_min; }
    double GetMax() const { return m_max; }
    double GetValue() const { return m_value; }
    int GetResult() const { return m_result; }
    void SetResult(int result) { m_result = result; }
    bool IsUpdatePending() const { return m_updatePending; }
    void SetUpdatePending(bool pending) { m_updatePending = pending; }

private:
    bool SendCommand(Command command);

    ProgressWindowHandler* m_handler;
    void* m_parentWindow;
    std::wstring m_caption;
    std::wstring m_phaseText;
    int m_style = 0;
    int m_phaseCount = 0;
    // The worker thread writes these while the handler's thread reads them.
    std::atomic<double> m_min{0.0};
    std::atomic<double> m_max{100.0};
    std::atomic<double> m_value{0.0};
    std::atomic<int> m_result{0};
    std::atomic<bool> m_updatePending{false};
};
