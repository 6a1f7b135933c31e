#pragma once
// Splitting boundary patches where material blocks begin and end, so that every piece
// lies wholly on or beside one block. Axis 0 is x, 1 y, 2 z.

#include "geometry/FixedAABB.h"

#include <cstdint>
#include <vector>

// Every boundary among the list's first entries (those present on entry) that the
// plane at coordinate crosses strictly on axis is cut there: it keeps the part below,
// and the part above is appended.
void SplitBoundaryAt(std::vector<Boundary3D>& boundaries, int64_t coordinate, int axis);

// Cuts boundary at the block's edges in its own plane when the plane meets the block
// and the two overlap (touching counts). True when that gave two or more pieces, which
// are then in pieces (in cut order); false leaves pieces empty unless the boundary
// overlaps without being cut, when pieces holds the boundary alone.
bool SplitBoundaryByBlock(const Boundary3D& boundary, const Block3D& block, std::vector<Boundary3D>& pieces);

// Replaces each boundary that a block splits by its pieces, appended at the end of the
// list (and examined again there), until no block splits any boundary.
void SplitBoundariesAtBlockEdges(const std::vector<Block3D>& blocks, std::vector<Boundary3D>& boundaries);
