#pragma once
// Blocks and boundary patches of the thermal export's tests, by their bounds in
// ten-thousandths.

#include "geometry/FixedAABB.h"

#include <array>
#include <cstdint>
#include <string>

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
} // namespace ThermalTest
