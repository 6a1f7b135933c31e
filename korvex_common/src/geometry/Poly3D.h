#pragma once
// A planar polygon with holes: one face of a shape.

#include "KXExport.h"
#include "geometry/AABB.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"

#include <json/forwards.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct KX_EXPORT Poly3D
{
    // Flag bits; the others are carried and written as part of the number.
    static constexpr uint32_t FlagInvisible = 1u << 0;
    static constexpr uint32_t FlagCurved = 1u << 1;
    static constexpr uint32_t FlagConcave = 1u << 2;
    static constexpr uint32_t FlagHolesConcave = 1u << 3;

    Point3DKX normal; // as the host gave it, never normalised here
    uint32_t flags = 0;
    int32_t material = -1; // material index, -1: none
    Path3D outline;
    std::vector<Path3D> holes;

    virtual ~Poly3D() = default;

    // The normal, the outline points and the hole points as text, one point a line.
    virtual void Dump(std::ostream& stream, const std::string& prefix) const;
    // The box of the outline, always recomputed (the holes lie inside it).
    virtual AABB GetAABB() const;
    // Adds "normal", "outline", "holes", "flags", the four flag bools and "material"
    // to target.
    virtual void ToJson(Json::Value& target) const;
    // Takes back the geometry only ("normal", "outline", "holes"); flags and material
    // keep their values.
    virtual void FromJson(const Json::Value& source);

    // Axis operations on the normal, the outline and the holes; axes are 0 (x), 1 (y),
    // 2 (z). The cached boxes of the paths are left as they were.
    void SwapAxes(int first, int second);
    void NegateAxis(int axis);
    // matrix: 3x3 in row order; points are row vectors multiplied from the left. The
    // normal goes through the same matrix and is not renormalised.
    void Transform(const double* matrix);
};
