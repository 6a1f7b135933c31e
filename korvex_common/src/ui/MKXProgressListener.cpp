/*
 * Offers a listener that stores the last value and one that converts between its own scale and a
 * slice of its parent's, keeping no progress itself.
 */
#include "ui/MKXProgressListener.h"

bool CKXDummyProgressListener::SetProgressValue(double value, double /*max*/, double /*min*/)
{
    m_value = value;
    return true;
}

double CKXDummyProgressListener::GetCurrentProgressPercentage() const
{
    return m_value;
}

SplitProgressListener::SplitProgressListener(MKXProgressListener* parent, int32_t total, int32_t offset,
                                             int32_t count)
    : m_parent(parent), m_total(total), m_offset(offset), m_count(count)
{
}

bool SplitProgressListener::SetProgressValue(double value, double max, double min)
{
    if (!(min < max))
        max = min + 1.0;
    const double total = m_total;
    // With total 4, offset 1 and count 1, a value halfway gives 0.5 * 1 / 4 + 1 / 4 = 0.375, so
    // the parent gets 37.5.
    const double share = (value - min) / (max - min) * m_count / total + m_offset / total;
    return m_parent->SetProgressValue(share * 100.0, 100.0, 0.0);
}

double SplitProgressListener::GetCurrentProgressPercentage() const
{
    const double total = m_total;
    // Inverse of the share above: 37.5 from the parent gives (0.375 - 0.25) / 0.25, or 50 %.
    const double x =
        (m_parent->GetCurrentProgressPercentage() / 100.0 - m_offset / total) / (m_count / total);
    if (x > 1.0)
        return 100.0;
    // Below 0, and a parent that reports no number at all, count as not started.
    if (!(x >= 0.0))
        return 0.0;
    return x * 100.0;
}
