#pragma once
// A plane with which the thermal export cuts the building shapes: a point of the plane
// and its normal.

#include "geometry/Point3DKX.h"

struct CutPlane
{
    Point3DKX a;
    Point3DKX normal;
};
