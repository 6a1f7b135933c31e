#pragma once
// A coloured edge of a shape, filled by hosts.

#include "KXExport.h"
#include "geometry/Point3DKX.h"

#include <cstdint>

struct KX_EXPORT Edge3D
{
    Point3DKX beg;
    Point3DKX end;
    int32_t color = -1; // -1: no colour
};
