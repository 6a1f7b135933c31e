#pragma once
// Turning the thermal export's shapes (already turned into the y-up frame) into material
// blocks and boundary patches, merging the blocks and cleaning the boundary lists. All
// boxes are integer boxes in ten-thousandths; axis 0 is x, 1 y, 2 z.

#include "geometry/AABB.h"
#include "geometry/FixedAABB.h"
#include "geometry/GeometryConvertorContext.h"
#include "geometry/Point3DKX.h"
#include "geometry/Shape3D.h"
#include "geometry/Shape3DP.h"

#include <cstdint>
#include <vector>

// A plane in the boundaries' frame: point in ten-thousandths, unit normal.
struct BoundaryPlane
{
    Point3DKX point;
    Point3DKX normal;
};

// A plane of the input frame (model units) brought into the boundaries' frame: turned by
// -thetaDegrees about z, axes changed to (x, z, -y), the point scaled to ten-thousandths
// and the normal made unit length.
BoundaryPlane ToBoundaryFrame(const Point3DKX& point, const Point3DKX& normal, double thetaDegrees);
// The turn by -thetaDegrees about z as a row-major 3 x 3 matrix (row vectors times it).
void RotationMatrix(double thetaDegrees, double* matrix);

// Appends the blocks and boundary patches of one working shape (in the y-up frame) to
// the context. wallBox is the box of all shapes of its wall; thetaDegrees turns the
// planes of listed boundary faces; largestLayer grows to the thickest layer met.
void AppendShapeBlocks(const Shape3DPAux& shape, const AABB& wallBox, double thetaDegrees,
                       GeometryConvertorContext& context, double& largestLayer);

// Not a plain box of six four-point faces without holes.
bool NeedsSplitting(const Shape3D& shape);
// Cuts a shape of more than six faces by the planes of its faces that reach into its
// box; true when that gave pieces (appended).
bool SplitAtInnerFaces(const Shape3D& shape, std::vector<Shape3D>& pieces);
bool IsOnBoxSurface(const AABB& box, const Point3DKX& point, const Point3DKX& normal);
bool IsOnBoxEdgeLine(const AABB& box, const Point3DKX& a, const Point3DKX& b);
double PlaneDistance(const Point3DKX& planePoint, const Point3DKX& planeNormal, const Point3DKX& q);

// The first material whose id is key, or null.
const ThermalMaterial* FindMaterial(const GeometryConvertorContext& context, int32_t key);
// The numbers a block takes from the material (defaults without one) are all finite.
bool HasFiniteBlockValues(const ThermalMaterial* material);
// One block per shape with a box, with the material's properties (defaults without one).
void AppendBlocks(const std::vector<Shape3D>& shapes, const ThermalMaterial* material, std::vector<Block3D>& blocks);
// One patch per shape with a box: the box flattened onto coordinate on axis.
void AppendFaceBoundaries(const std::vector<Shape3D>& shapes, double coordinate, int axis,
                          std::vector<Boundary3D>& list, int32_t material);

// 1 x, 2 y, 3 z: the first axis of zero extent (z when none).
int FlatAxis(const FixedAABB& box);
// Face 0..2: the minimum face of x, y, z; 3..5 the maximum face.
Boundary3D BlockFaceBoundary(const Block3D& block, int face);
bool BoundaryLiesOnPlane(const Boundary3D& boundary, const BoundaryPlane& plane);

// Unites blocks of one material that share a full face, until none does.
void MergeBlocks(std::vector<Block3D>& blocks);
bool SharesFullFace(int axis, const FixedAABB& a, const FixedAABB& b);

// Extends, splits and removes boundary patches of both lists (inside, then outside).
// cutPlanes are in the boundaries' frame.
void CleanBoundaries(GeometryConvertorContext& context, const std::vector<BoundaryPlane>& cutPlanes,
                     int64_t tolerance);
void ExtendBoundaryEnds(std::vector<Boundary3D>& list, int64_t tolerance);
void RemoveCoveredBoundaries(const std::vector<Block3D>& blocks, std::vector<Boundary3D>& list);
// 0: the patch is not on or in the block; 1: on one of its faces; 2: inside it.
int BlockContact(const Boundary3D& boundary, const FixedAABB& block);
void RemoveContainedBoundaries(std::vector<Boundary3D>& list);
void RemoveBoundariesOnCutPlanes(const std::vector<BoundaryPlane>& planes, std::vector<Boundary3D>& list);
void RemoveBoundariesWithoutConditions(const std::vector<SandwichProperties>& properties,
                                       std::vector<Boundary3D>& list, bool internalSide);
// Every period and "U" present.
bool HasCompleteClimate(const std::map<std::string, SandwichSideConditions::Period>& conditions);

// Never extended, or minimum x above maximum x.
bool IsEmptyBox(const AABB& box);
// a + b held within the 64-bit range.
int64_t SaturatingAdd(int64_t a, int64_t b);
