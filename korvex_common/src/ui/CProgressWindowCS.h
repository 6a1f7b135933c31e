#pragma once
// The progress window of a managed host: every command goes to the host's progress
// callback together with a packed record of the window's state.

#include "KXExport.h"
#include "ui/CProgressWindowBase.h"

#include <cstdint>

#pragma pack(push, 1)
// Crosses the flat interface; the text pointers stay valid only during the callback.
struct KX_EXPORT ProgressRecord
{
    const char16_t* caption;
    const char16_t* phaseText;
    int32_t style;
    double min;
    double max;
    double value;
};
#pragma pack(pop)
static_assert(sizeof(ProgressRecord) == 44, "the host reads the progress record as 44 packed bytes");

class KX_EXPORT CProgressWindowCS : public CProgressWindowBase
{
public:
    // The callback receives the record and the command value; its result becomes the
    // window's result (non-zero: the user cancelled).
    using ProgressCallback = int (*)(ProgressRecord* record, int command);

    // With a handler (the add-on) the commands are carried out where it takes them (its
    // main thread); without one on the caller's thread.
    CProgressWindowCS(void* parentWindow, ProgressCallback callback, ProgressWindowHandler* handler = nullptr);
    ~CProgressWindowCS() override = default;

    bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) override;

private:
    ProgressCallback m_callback;
};
