/*
 * Cuts flat boundary patches along block edges, working down from the whole list to one patch and
 * one block, then to one plane. A cut changes a single extent, so the pieces stay in the patch's
 * plane and together cover it. The list doubles as the work queue: pieces go to its end and are
 * tested against the blocks again.
 */
#include "geometry/BoundarySplitting.h"

#include <cstddef>

namespace
{
// The axis along which a patch is flat: x when its x extent is zero, otherwise z when it
// spans y, otherwise y.
int NormalAxis(const Boundary3D& boundary)
{
    if (boundary.max[0] == boundary.min[0])
        return 0;
    return boundary.max[1] != boundary.min[1] ? 2 : 1;
}

bool Overlap(const FixedAABB& a, const FixedAABB& b, int axis)
{
    return !(a.max[axis] < b.min[axis] || b.max[axis] < a.min[axis]);
}
} // namespace

void SplitBoundaryAt(std::vector<Boundary3D>& boundaries, int64_t coordinate, int axis)
{
    // Fixed before the loop, so the upper parts appended below are not visited; they begin at
    // coordinate and could not be cut there again.
    const std::size_t count = boundaries.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        if (!(boundaries[i].min[axis] < coordinate && coordinate < boundaries[i].max[axis]))
            continue;
        Boundary3D upper = boundaries[i];
        upper.min[axis] = coordinate;
        boundaries[i].max[axis] = coordinate;
        boundaries.push_back(upper);
    }
}

bool SplitBoundaryByBlock(const Boundary3D& boundary, const Block3D& block, std::vector<Boundary3D>& pieces)
{
    pieces.clear();
    const int n = NormalAxis(boundary);
    const int u = (n + 1) % 3;
    const int v = (n + 2) % 3;
    if (boundary.min[n] < block.min[n] || boundary.min[n] > block.max[n])
        return false;
    if (!Overlap(boundary, block, u) || !Overlap(boundary, block, v))
        return false;
    pieces.push_back(boundary);
    const struct
    {
        int64_t coordinate;
        int axis;
    } cuts[] = {{block.min[u], u}, {block.max[u], u}, {block.min[v], v}, {block.max[v], v}};
    // A block spanning 3 to 6 on both axes inside a patch of 0 to 10 gives 3 strips from the u
    // cuts and 9 pieces after the v cuts.
    for (const auto& cut : cuts)
        if (boundary.min[cut.axis] < cut.coordinate && cut.coordinate < boundary.max[cut.axis])
            SplitBoundaryAt(pieces, cut.coordinate, cut.axis);
    return pieces.size() >= 2;
}

void SplitBoundariesAtBlockEdges(const std::vector<Block3D>& blocks, std::vector<Boundary3D>& boundaries)
{
    std::vector<Boundary3D> pieces;
    std::size_t i = 0;
    while (i < boundaries.size())
    {
        bool split = false;
        for (const Block3D& block : blocks)
        {
            if (!SplitBoundaryByBlock(boundaries[i], block, pieces))
                continue;
            // The entry now at i is a different boundary, so i stays and the block loop starts
            // over.
            boundaries.erase(boundaries.begin() + static_cast<std::ptrdiff_t>(i));
            boundaries.insert(boundaries.end(), pieces.begin(), pieces.end());
            split = true;
            break;
        }
        if (!split)
            ++i;
    }
}
