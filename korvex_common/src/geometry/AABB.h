#pragma once
// An axis-aligned box. Empty, its minimum corner sits at +DBL_MAX and its maximum
// corner at -DBL_MAX, so that the first point extending it sets both corners.

#include "KXExport.h"
#include "geometry/Point3DKX.h"

struct KX_EXPORT AABB
{
    Point3DKX min;
    Point3DKX max;
    // Copied with the box and cleared by Reset; hosts receive it with the box.
    double reserved = 0.0;

    AABB();

    // Makes the box empty again.
    void Reset();
    // A box that has never been extended (the cached boxes are computed on demand).
    bool IsComputed() const;

    // Grows the box by point with tolerance as margin. A bound moves only when the
    // point lies beyond it by more than the margin; coordinates at the far sentinels
    // (-DBL_MAX for the minimum, +DBL_MAX for the maximum) are skipped, so extending
    // by the corners of an empty box changes nothing.
    AABB& Extend(const Point3DKX& point, double tolerance);
};
