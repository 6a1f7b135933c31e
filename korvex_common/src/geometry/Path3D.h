#pragma once
// An ordered chain of points with a cached box; callers push points directly.

#include "KXExport.h"
#include "geometry/AABB.h"
#include "geometry/Point3DKX.h"

#include <json/forwards.h>

#include <vector>

struct KX_EXPORT Path3D : public std::vector<Point3DKX>
{
    // Computed on demand by GetAABB; nothing else refreshes it.
    AABB box;

    // The JSON forms are virtual: a derived path must also be destroyed as one.
    Path3D() = default;
    Path3D(const Path3D&) = default;
    Path3D(Path3D&&) = default;
    Path3D& operator=(const Path3D&) = default;
    Path3D& operator=(Path3D&&) = default;
    virtual ~Path3D() = default;

    // A copy of the cached box, computed first when asked to or when it never was.
    AABB GetAABB(bool recompute);
    // Reverses the order of the points (the box stays valid).
    void Reverse();

    // Appends one point object per point, so target becomes (or stays) an array.
    virtual void ToJson(Json::Value& target) const;
    // Replaces the points by those of the elements of source (none for null).
    virtual void FromJson(const Json::Value& source);
};
