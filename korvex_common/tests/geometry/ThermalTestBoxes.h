#pragma once
// Blocks and boundary patches of the thermal export's tests, by their bounds in
// ten-thousandths.

#include "geometry/FixedAABB.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ThermalTest
{
using Bounds = std::array<int64_t, 3>;

template <typename Box> Box WithBounds(Box box, const Bounds& min, const Bounds& max)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        box.min[axis] = min[axis];
        box.max[axis] = max[axis];
    }
    return box;
}

inline Block3D MakeBlock(const Bounds& min, const Bounds& max, const std::string& name = {})
{
    Block3D block = WithBounds(Block3D(), min, max);
    block.material_name = name;
    return block;
}

inline Boundary3D MakeBoundary(const Bounds& min, const Bounds& max, int32_t material = 0)
{
    Boundary3D boundary = WithBounds(Boundary3D(), min, max);
    boundary.material = material;
    return boundary;
}

// "x0..x1 y0..y1 z0..z1" of a box, for comparing lists of boxes at a glance.
inline std::string Extent(const FixedAABB& box)
{
    std::string text;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (axis > 0)
            text += ' ';
        text += std::string(1, "xyz"[axis]) + std::to_string(box.min[axis]) + ".." +
                std::to_string(box.max[axis]);
    }
    return text;
}

template <typename Box> std::vector<std::string> Extents(const std::vector<Box>& boxes)
{
    std::vector<std::string> extents;
    for (const Box& box : boxes)
        extents.push_back(Extent(box));
    return extents;
}
} // namespace ThermalTest
