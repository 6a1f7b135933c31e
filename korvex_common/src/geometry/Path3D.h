#pragma once
// An ordered chain of points; callers push points directly.

#include "geometry/Point3DKX.h"

#include <vector>

struct Path3D : public std::vector<Point3DKX>
{
};
