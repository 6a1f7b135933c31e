#pragma once
// The listener interfaces through which long operations (document creation, IFC
// decoration, downloads, imports) report their progress, with the two small listeners
// every caller can use: one that only remembers the value and one that maps a
// sub-operation onto a slice of its parent's progress.

#include "KXExport.h"
#include <cstdint>
#include <string>

class KX_EXPORT MKXProgressListener
{
public:
    // value between min and max; false when the user asked to stop.
    virtual bool SetProgressValue(double value, double max, double min) = 0;
    // 0 to 100.
    virtual double GetCurrentProgressPercentage() const = 0;

protected:
    // Listeners are never deleted through the interface.
    ~MKXProgressListener() = default;
};

class KX_EXPORT MKXPhasedProgressListener : public MKXProgressListener
{
public:
    // 0 when the new phase was accepted.
    virtual int NewProgressPhase(const std::wstring& text) = 0;

protected:
    ~MKXPhasedProgressListener() = default;
};

// Remembers the last value given; used where nobody watches the progress.
class KX_EXPORT CKXDummyProgressListener : public MKXProgressListener
{
public:
    bool SetProgressValue(double value, double max, double min) override;
    double GetCurrentProgressPercentage() const override;

private:
    double m_value = 0.0;
};

// Maps its own 0-100 % onto the parts [offset, offset + count] of total equal parts of a
// parent listener, so a sub-operation fills only its share of the parent's bar.
class KX_EXPORT SplitProgressListener : public MKXProgressListener
{
public:
    SplitProgressListener(MKXProgressListener* parent, int32_t total, int32_t offset, int32_t count);

    bool SetProgressValue(double value, double max, double min) override;
    double GetCurrentProgressPercentage() const override;

private:
    MKXProgressListener* m_parent; // not owned
    int32_t m_total;
    int32_t m_offset;
    int32_t m_count;
};
