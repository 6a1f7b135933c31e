#pragma once
// A closed numeric range; after Set the lower bound is not above the upper one.

#include "KXExport.h"
#include <utility>

class KX_EXPORT TRange
{
public:
    TRange() = default;

    TRange& Set(double a, double b)
    {
        m_lower = a;
        m_upper = b;
        if (m_lower > m_upper)
            std::swap(m_lower, m_upper);
        return *this;
    }
    TRange& operator=(double x)
    {
        m_lower = m_upper = x;
        return *this;
    }

    double GetLower() const { return m_lower; }
    double GetUpper() const { return m_upper; }

private:
    double m_lower = 0.0;
    double m_upper = 0.0;
};
