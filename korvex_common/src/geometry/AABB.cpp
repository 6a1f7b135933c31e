/*
 * Grows a box point by point, each of its six bounds moving independently of the others. Reset
 * sets the inverted bounds on which both the first Extend and IsComputed rely.
 */
#include "geometry/AABB.h"

#include <cfloat>

namespace
{
void ExtendMinimum(double& bound, double coordinate, double tolerance)
{
    // A moved bound lies beyond the point by the full margin: with bound 10 and tolerance 1,
    // coordinate 9.5 changes nothing while 8 gives 7.
    if (coordinate != -DBL_MAX && bound - tolerance > coordinate)
        bound = coordinate - tolerance;
}

void ExtendMaximum(double& bound, double coordinate, double tolerance)
{
    if (coordinate != DBL_MAX && coordinate > bound + tolerance)
        bound = coordinate + tolerance;
}
} // namespace

AABB::AABB()
{
    Reset();
}

void AABB::Reset()
{
    min = Point3DKX{DBL_MAX, DBL_MAX, DBL_MAX};
    max = Point3DKX{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    reserved = 0.0;
}

bool AABB::IsComputed() const
{
    return min.x != DBL_MAX;
}

AABB& AABB::Extend(const Point3DKX& point, double tolerance)
{
    ExtendMinimum(min.x, point.x, tolerance);
    ExtendMinimum(min.y, point.y, tolerance);
    ExtendMinimum(min.z, point.z, tolerance);
    ExtendMaximum(max.x, point.x, tolerance);
    ExtendMaximum(max.y, point.y, tolerance);
    ExtendMaximum(max.z, point.z, tolerance);
    return *this;
}
