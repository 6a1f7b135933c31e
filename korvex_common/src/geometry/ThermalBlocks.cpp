/*
 * Turns working shapes into axis-parallel blocks of one material and into flat patches that carry
 * the index of their climate conditions. AppendShapeBlocks runs first, once per shape: it cuts the
 * shape at its inner faces, slices the pieces into layers and adds the bounding boxes of the
 * results to the shared context. MergeBlocks then joins blocks across shapes, and CleanBoundaries
 * follows, because it tests the patches against the final blocks. Bounds become integers when a
 * block or patch is stored, so later steps can test touching and equality exactly.
 */
#include "geometry/ThermalBlocks.h"

#include "geometry/BoundarySplitting.h"
#include "geometry/ShapeClosing.h"
#include "geometry/ShapeCutting.h"

#include <algorithm>
#include <cmath>

bool IsEmptyBox(const AABB& box)
{
    return !box.IsComputed() || box.min.x > box.max.x;
}

namespace
{
Point3DKX Corner(const AABB& box, bool maximum)
{
    return maximum ? box.max : box.min;
}

Point3DKX AxisVector(int axis)
{
    Point3DKX vector;
    vector.Coordinate(axis) = 1.0;
    return vector;
}

// 2 when |z| > |x|, otherwise 1 when |y| > |x|, otherwise 0.
int NormalAxis(const Point3DKX& n)
{
    if (std::fabs(n.z) > std::fabs(n.x))
        return 2;
    if (std::fabs(n.y) > std::fabs(n.x))
        return 1;
    return 0;
}

// AppendBlocks and HasFiniteBlockValues both build on this, so the values checked are the values
// stored. Without a material the block keeps its defaults.
Block3D BlockTemplate(const ThermalMaterial* material)
{
    Block3D block;
    if (material == nullptr)
        return block;
    block.material_id = material->id;
    block.material_name = material->name;
    block.lambda = material->thermal_conductivity;
    block.mju = material->vapour_resistance;
    block.density = material->density;
    block.sd = material->sd;
    block.r = material->r;
    block.cp = material->heat_capacity;
    block.emissivity1 = material->emissivity1;
    block.emissivity2 = material->emissivity2;
    block.color = material->material_color;
    return block;
}

// Bounds of box on the two axes other than axis lie within those of outer.
bool WithinOnOtherAxes(const FixedAABB& box, const FixedAABB& outer, int axis)
{
    for (int step = 1; step <= 2; ++step)
    {
        const int other = (axis + step) % 3;
        if (outer.min[other] > box.min[other] || box.max[other] > outer.max[other])
            return false;
    }
    return true;
}

// The planes of the input shape's listed boundary faces, in the boundaries' frame; an
// entry naming no face, or a face without outline points, gives no plane.
std::vector<std::pair<BoundaryPlane, bool>> ListedFacePlanes(const Shape3DP& input, double thetaDegrees)
{
    std::vector<std::pair<BoundaryPlane, bool>> planes;
    for (const BoundaryFace& entry : input.boundary_faces)
    {
        if (entry.face_index < 0 || static_cast<size_t>(entry.face_index) >= input.faces.size())
            continue;
        const Poly3D& face = input.faces[static_cast<size_t>(entry.face_index)];
        if (face.outline.empty())
            continue;
        // The flag is true for the inside list. An internal entry of a shape with inverted
        // conditions gives true != true, hence false, and its patches go to the outside list.
        planes.emplace_back(ToBoundaryFrame(face.outline.front(), face.normal, thetaDegrees),
                            entry.is_internal != input.inverted_conditions);
    }
    return planes;
}

template <typename Predicate> void RemoveIf(std::vector<Boundary3D>& list, Predicate predicate)
{
    list.erase(std::remove_if(list.begin(), list.end(), predicate), list.end());
}
} // namespace

void RotationMatrix(double thetaDegrees, double* matrix)
{
    // The minus sign makes this the turn that undoes thetaDegrees. For 90 the first row is (0, -1,
    // 0) and the second (1, 0, 0), so the point (0, 1, 0) lands on (1, 0, 0).
    const double a = -thetaDegrees * Vec3::Pi / 180.0;
    const double values[9] = {std::cos(a), std::sin(a), 0.0, -std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
    std::copy(values, values + 9, matrix);
}

// Must stay in step with the turn and axis change applied to the working shapes, or planes and
// patches no longer meet. With no turn, the point (1, 2, 3) becomes (10000, 30000, -20000); the
// normal takes the same path without the scale.
BoundaryPlane ToBoundaryFrame(const Point3DKX& point, const Point3DKX& normal, double thetaDegrees)
{
    double matrix[9];
    RotationMatrix(thetaDegrees, matrix);
    const Point3DKX p = point.Transformed(matrix);
    const Point3DKX n = normal.Transformed(matrix);
    return BoundaryPlane{Point3DKX{p.x * FixedAABB::Scale, p.z * FixedAABB::Scale, -p.y * FixedAABB::Scale},
                         Normalize(Point3DKX{n.x, n.z, -n.y})};
}

void AppendShapeBlocks(const Shape3DPAux& shape, const AABB& wallBox, double thetaDegrees,
                       GeometryConvertorContext& context, double& largestLayer)
{
    if (IsEmptyBox(GetShapeAABB(shape)) || IsEmptyBox(wallBox))
        return;
    // Blocks from here on belong to this shape; the pass over listed faces at the end looks at
    // these alone.
    const size_t first = context.blocks.size();
    std::vector<Shape3D> pieces;
    if (NeedsSplitting(shape))
        SplitAtInnerFaces(shape, pieces);
    else
        pieces.push_back(static_cast<const Shape3D&>(shape));

    const Point3DKX n = Normalize(shape.outside_normal);
    // Tells which corner lies farther along the outward normal. For n = (0, 0, -1) and z from 0 to
    // 2 the products are -2 for the maximum and 0 for the minimum, so the outer corner is the
    // minimum and the layers start at z = 2.
    const bool maximumOutward = Vec3::Dot(n, wallBox.max) > Vec3::Dot(n, wallBox.min);
    Point3DKX inner = Corner(wallBox, !maximumOutward);
    const Point3DKX outer = Corner(wallBox, maximumOutward);
    const int axis = NormalAxis(n);
    const double innerCoordinate = inner.Coordinate(axis);
    const std::vector<ShapeLayer>& layers = shape.layers;
    // Conditions for the whole shape give patches on the wall's two faces; once single faces are
    // listed, only the pass at the end makes patches.
    const bool faceConditions = shape.has_conditions && shape.boundary_faces.empty();
    std::vector<Boundary3D>& innerList =
        shape.inverted_conditions ? context.outside_boundaries : context.inside_boundaries;
    std::vector<Boundary3D>& outerList =
        shape.inverted_conditions ? context.inside_boundaries : context.outside_boundaries;

    // Layers from the inner side outwards; layer 0 takes what remains.
    std::vector<Shape3D> slabs;
    // With thicknesses 0.1, 0.2 and 0.3 for layers 0, 1 and 2, the cuts lie 0.3 and then 0.5 from
    // the inner face, and layer 0 gets all beyond 0.5 whatever its own thickness. The size test
    // must stay: without layers, size() - 1 wraps round to the largest value.
    for (size_t k = layers.size() - 1; layers.size() >= 2 && k >= 1; --k)
    {
        inner = Vec3::Add(inner, Vec3::Scale(n, layers[k].thickness));
        largestLayer = std::max(largestLayer, layers[k].thickness);
        const size_t cut = pieces.size();
        std::vector<Shape3D> kept;
        // The plane faces inwards, so the part behind it, towards the outside, goes to kept and
        // the slab of layer k to slabs.
        for (size_t i = 0; i < cut; ++i)
            CutShape(pieces[i], inner, Vec3::Scale(n, -1.0), kept, &slabs);
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(cut));
        pieces.insert(pieces.end(), kept.begin(), kept.end());
        AppendBlocks(slabs, FindMaterial(context, layers[k].material_index), context.blocks);
        // Only the innermost layer touches the inner face, so the inside patches are made in the
        // first round.
        if (faceConditions && k == layers.size() - 1)
            AppendFaceBoundaries(slabs, innerCoordinate, axis, innerList, shape.conditions_id);
        // CutShape adds to slabs; left uncleared, this layer would be stored again with the next
        // layer's material.
        slabs.clear();
    }
    if (layers.size() <= 1 && faceConditions)
        AppendFaceBoundaries(pieces, innerCoordinate, axis, innerList, shape.conditions_id);
    AppendBlocks(pieces, layers.empty() ? FindMaterial(context, -1) : FindMaterial(context, layers[0].material_index),
                 context.blocks);
    if (faceConditions)
    {
        AppendFaceBoundaries(pieces, outer.Coordinate(axis), axis, outerList, shape.conditions_id);
        if (!layers.empty())
            largestLayer = std::max(largestLayer, layers[0].thickness);
    }
    if (!shape.has_conditions || shape.boundary_faces.empty() || shape.source_index < 0 ||
        static_cast<size_t>(shape.source_index) >= context.shapes.size())
        return;

    // boundary_faces holds indices into the faces of the input shape. The working shape may have
    // been cut and its faces replaced, so the planes are taken from the input and turned here.
    const Shape3DP& input = context.shapes[static_cast<size_t>(shape.source_index)];
    const auto planes = ListedFacePlanes(input, thetaDegrees);
    for (size_t b = first; b < context.blocks.size(); ++b)
        for (int face = 0; face < 6; ++face)
        {
            const Boundary3D candidate = BlockFaceBoundary(context.blocks[b], face);
            for (const auto& plane : planes)
                if (BoundaryLiesOnPlane(candidate, plane.first))
                {
                    Boundary3D patch = candidate;
                    patch.material = input.conditions_id;
                    (plane.second ? context.inside_boundaries : context.outside_boundaries).push_back(patch);
                }
        }
}

bool NeedsSplitting(const Shape3D& shape)
{
    if (shape.faces.size() != 6)
        return true;
    for (const Poly3D& face : shape.faces)
        if (face.outline.size() != 4 || !face.holes.empty())
            return true;
    return false;
}

// An L-shaped prism over [0, 2] x [0, 1] and [0, 1] x [1, 2] has eight faces, two of them inside
// its box, at x = 1 and y = 1. Cutting by both planes leaves three unit squares in section. On
// false, pieces is unchanged.
bool SplitAtInnerFaces(const Shape3D& shape, std::vector<Shape3D>& pieces)
{
    if (shape.faces.size() <= 6)
        return false;
    const AABB box = GetShapeAABB(shape);
    std::vector<BoundaryPlane> planes;
    for (const Poly3D& face : shape.faces)
    {
        if (face.outline.empty())
            continue;
        const Point3DKX p = face.outline.front();
        const Point3DKX u = Normalize(face.normal);
        if (IsOnBoxSurface(box, p, u))
            continue;
        const Path3D& outline = face.outline;
        for (size_t i = 0; i < outline.size(); ++i)
        {
            const Point3DKX& a = outline[i == 0 ? outline.size() - 1 : i - 1];
            if (!IsOnBoxEdgeLine(box, a, outline[i]))
            {
                planes.push_back(BoundaryPlane{p, u});
                break;
            }
        }
    }
    if (planes.empty())
        return false;
    const size_t start = pieces.size();
    pieces.push_back(shape);
    for (const BoundaryPlane& plane : planes)
    {
        std::vector<Shape3D> parts;
        // Giving parts for both outputs keeps both sides of the cut; each plane then works on the
        // results of the one before.
        for (size_t i = start; i < pieces.size(); ++i)
            CutShape(pieces[i], plane.point, plane.normal, parts, &parts);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(start), pieces.end());
        pieces.insert(pieces.end(), parts.begin(), parts.end());
    }
    return true;
}

// Exactly one component above the tolerance means the plane is parallel to a box face. Only that
// axis then counts in the distance, so testing the two opposite corners covers both faces of the
// pair.
bool IsOnBoxSurface(const AABB& box, const Point3DKX& point, const Point3DKX& normal)
{
    if (IsEmptyBox(box))
        return false;
    int large = 0;
    for (int axis = 0; axis < 3; ++axis)
        large += std::fabs(normal.Coordinate(axis)) > ThermalEpsilon ? 1 : 0;
    if (large != 1)
        return false;
    return PlaneDistance(point, normal, box.min) <= ThermalEpsilon ||
           PlaneDistance(point, normal, box.max) <= ThermalEpsilon;
}

// The whole line is tested, not the box's edge itself: in a cube from 0 to 2 the edge from (0, 0,
// 0.5) to (0, 0, 1) passes, because its line meets the corner (0, 0, 2). An edge of no length
// gives false.
bool IsOnBoxEdgeLine(const AABB& box, const Point3DKX& a, const Point3DKX& b)
{
    if (IsEmptyBox(box))
        return false;
    const Point3DKX along = Vec3::Sub(b, a);
    int large = 0;
    for (int axis = 0; axis < 3; ++axis)
        large += std::fabs(along.Coordinate(axis)) > ThermalEpsilon ? 1 : 0;
    if (large != 1)
        return false;
    // Each of the twelve edge lines passes through one of these corners.
    const Point3DKX corners[4] = {{box.max.x, box.min.y, box.min.z},
                                  {box.min.x, box.max.y, box.min.z},
                                  {box.min.x, box.min.y, box.max.z},
                                  {box.max.x, box.max.y, box.max.z}};
    for (const Point3DKX& corner : corners)
        if (Vec3::LineDistance(a, along, corner) <= ThermalEpsilon)
            return true;
    return false;
}

// Dividing by the length lets the normal have any length but zero. A zero normal gives NaN, and
// the callers' comparisons with it are then false.
double PlaneDistance(const Point3DKX& planePoint, const Point3DKX& planeNormal, const Point3DKX& q)
{
    return std::fabs(Vec3::Dot(planeNormal, Vec3::Sub(q, planePoint))) / Vec3::Length(planeNormal);
}

const ThermalMaterial* FindMaterial(const GeometryConvertorContext& context, int32_t key)
{
    for (const ThermalMaterial& material : context.materials)
        if (material.id == key)
            return &material;
    return nullptr;
}

bool HasFiniteBlockValues(const ThermalMaterial* material)
{
    const Block3D block = BlockTemplate(material);
    for (const double value : {block.lambda, block.mju, block.emissivity1, block.emissivity2, block.density,
                               block.sd, block.r, block.cp})
        if (!std::isfinite(value))
            return false;
    return true;
}

void AppendBlocks(const std::vector<Shape3D>& shapes, const ThermalMaterial* material, std::vector<Block3D>& blocks)
{
    const Block3D block = BlockTemplate(material);
    for (const Shape3D& shape : shapes)
    {
        const AABB box = GetShapeAABB(shape);
        if (IsEmptyBox(box))
            continue;
        blocks.push_back(block);
        static_cast<FixedAABB&>(blocks.back()) = FixedAABB(box);
    }
}

void AppendFaceBoundaries(const std::vector<Shape3D>& shapes, double coordinate, int axis,
                          std::vector<Boundary3D>& list, int32_t material)
{
    const int64_t value = FixedAABB::ToFixed(coordinate, true);
    for (const Shape3D& shape : shapes)
    {
        const AABB box = GetShapeAABB(shape);
        if (IsEmptyBox(box))
            continue;
        Boundary3D boundary;
        static_cast<FixedAABB&>(boundary) = FixedAABB(box);
        // Equal bounds make the patch flat on this axis, which is how FlatAxis finds its direction
        // later. The depth comes from coordinate, so a shape that ends short of the wall's face
        // still has its patch on that face.
        boundary.min[axis] = value;
        boundary.max[axis] = value;
        boundary.material = material;
        list.push_back(boundary);
    }
}

int FlatAxis(const FixedAABB& box)
{
    if (box.min[0] == box.max[0])
        return 1;
    if (box.min[1] == box.max[1])
        return 2;
    return 3;
}

// Face 4 gives axis 1 and the maximum side, so min[1] is raised to max[1]. The material is only
// set to 0 here; AppendShapeBlocks puts in the conditions index.
Boundary3D BlockFaceBoundary(const Block3D& block, int face)
{
    Boundary3D boundary;
    static_cast<FixedAABB&>(boundary) = static_cast<const FixedAABB&>(block);
    boundary.material = 0;
    const int axis = face % 3;
    if (face < 3)
        boundary.max[axis] = boundary.min[axis];
    else
        boundary.min[axis] = boundary.max[axis];
    return boundary;
}

bool BoundaryLiesOnPlane(const Boundary3D& boundary, const BoundaryPlane& plane)
{
    // The length of the sum is 0 for opposite unit vectors, 2 for equal ones and about 1.41 at a
    // right angle, so a plane facing either way matches. The negated comparisons also turn away a
    // NaN normal.
    const double along = Vec3::Length(Vec3::Add(AxisVector(FlatAxis(boundary) - 1), plane.normal));
    if (!(along < ThermalEpsilon) && !(2.0 - along < ThermalEpsilon))
        return false;
    const Point3DKX corner{static_cast<double>(boundary.min[0]), static_cast<double>(boundary.min[1]),
                           static_cast<double>(boundary.min[2])};
    // Both points are in ten-thousandths, so the patch must be nearer than one integer step. The
    // plane has no edges: a patch anywhere on it matches.
    return PlaneDistance(plane.point, plane.normal, corner) < 1.0;
}

bool SharesFullFace(int axis, const FixedAABB& a, const FixedAABB& b)
{
    // Integer bounds: within the tolerance means equal.
    if (a.min[axis] != b.max[axis] && a.max[axis] != b.min[axis])
        return false;
    for (int step = 1; step <= 2; ++step)
    {
        const int other = (axis + step) % 3;
        if (a.min[other] != b.min[other] || a.max[other] != b.max[other])
            return false;
    }
    return true;
}

void MergeBlocks(std::vector<Block3D>& blocks)
{
    // The scan restarts after every merge. When row i finds a partner, no earlier row has
    // one, and a merge changes only block i (and removes another): so after it only the
    // merged block can be an earlier row's partner, and the restart can skip the rows
    // before the first one it merges with. The blocks come out as from the full restart.
    auto mergeable = [](const Block3D& a, const Block3D& b)
    {
        return a.material_id == b.material_id &&
               (SharesFullFace(0, a, b) || SharesFullFace(1, a, b) || SharesFullFace(2, a, b));
    };
    size_t i = 0;
    while (i < blocks.size())
    {
        size_t j = 0;
        // Skipping j == i matters for a block without thickness, whose minimum equals its maximum:
        // it would match itself and be erased.
        while (j < blocks.size() && (j == i || !mergeable(blocks[i], blocks[j])))
            ++j;
        if (j == blocks.size())
        {
            ++i;
            continue;
        }
        // A full shared face makes the union an exact box: 0 to 10 and 10 to 25 become 0 to 25.
        for (int axis = 0; axis < 3; ++axis)
        {
            blocks[i].min[axis] = std::min(blocks[i].min[axis], blocks[j].min[axis]);
            blocks[i].max[axis] = std::max(blocks[i].max[axis], blocks[j].max[axis]);
        }
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(j));
        if (j < i)
            --i;
        size_t row = 0;
        while (row < i && !mergeable(blocks[row], blocks[i]))
            ++row;
        i = row;
    }
}

int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    // Overflow needs two numbers of the same sign, so the sign of b tells which end was passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// Moves the minimum end of an upright patch down to the plane of a crossing one. With a tolerance
// of 3000, an end at 5000 moves to a patch at 3000 but not straight to one at 1000, since 5000 is
// not below 4000. The search goes on from the moved end, so a patch at 1000 later in the list is
// then reached.
void ExtendBoundaryEnds(std::vector<Boundary3D>& list, int64_t tolerance)
{
    for (size_t i = 0; i < list.size(); ++i)
    {
        Boundary3D& b = list[i];
        if (b.min[0] != b.max[0] && b.min[1] == b.max[1])
            continue; // horizontal
        const int flat = FlatAxis(b);
        for (size_t k = 0; k < list.size(); ++k)
        {
            const Boundary3D& o = list[k];
            if (k == i || (o.min[0] != o.max[0] && o.min[1] == o.max[1]))
                continue;
            const int otherFlat = o.min[0] == o.max[0] ? 1 : 3;
            if (otherFlat == flat)
                continue;
            // b in an x plane grows along z up to a crossing z patch, b in a z plane along x.
            const int grow = flat == 1 ? 2 : 0;
            const int64_t reach = o.max[grow];
            // The tolerance can be INT64_MAX, so a plain sum could overflow.
            if (b.min[grow] < SaturatingAdd(reach, tolerance))
                b.min[grow] = std::min(b.min[grow], reach);
        }
    }
}

// A patch sticking out over the block's side gives 0 even where it overlaps, so patches have to be
// split at block edges before this is asked.
int BlockContact(const Boundary3D& boundary, const FixedAABB& block)
{
    const int axis = FlatAxis(boundary) - 1;
    const int64_t plane = boundary.min[axis];
    if (plane < block.min[axis] || plane > block.max[axis] || !WithinOnOtherAxes(boundary, block, axis))
        return 0;
    return plane == block.min[axis] || plane == block.max[axis] ? 1 : 2;
}

void RemoveCoveredBoundaries(const std::vector<Block3D>& blocks, std::vector<Boundary3D>& list)
{
    RemoveIf(list,
             [&](const Boundary3D& boundary)
             {
                 int contact = 0;
                 for (const Block3D& block : blocks)
                 {
                     // Two blocks touching the patch from either side, or one block around it,
                     // bring the sum to 2, and the patch has no free side. A sum of 1 is a surface
                     // patch and stays.
                     contact += BlockContact(boundary, block);
                     if (contact > 1)
                         return true;
                 }
                 return false;
             });
}

// A patch is compared with later ones only, so of two equal patches the later stays. The index
// does not advance after an erase, because the next patch has moved into its place.
void RemoveContainedBoundaries(std::vector<Boundary3D>& list)
{
    for (size_t i = 0; i < list.size();)
    {
        const int axis = FlatAxis(list[i]) - 1;
        bool contained = false;
        for (size_t k = i + 1; k < list.size() && !contained; ++k)
            contained = FlatAxis(list[k]) - 1 == axis && list[k].min[axis] == list[i].min[axis] &&
                        WithinOnOtherAxes(list[i], list[k], axis);
        if (contained)
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

void RemoveBoundariesOnCutPlanes(const std::vector<BoundaryPlane>& planes, std::vector<Boundary3D>& list)
{
    RemoveIf(list,
             [&](const Boundary3D& boundary)
             {
                 for (const BoundaryPlane& plane : planes)
                     if (BoundaryLiesOnPlane(boundary, plane))
                         return true;
                 return false;
             });
}

bool HasCompleteClimate(const std::map<std::string, SandwichSideConditions::Period>& conditions)
{
    static const char* const periods[] = {"Projected", "January", "February", "March",     "April",
                                          "May",       "June",    "July",     "August",    "September",
                                          "October",   "November", "December", "U"};
    for (const char* period : periods)
        if (conditions.find(period) == conditions.end())
            return false;
    return true;
}

void RemoveBoundariesWithoutConditions(const std::vector<SandwichProperties>& properties,
                                       std::vector<Boundary3D>& list, bool internalSide)
{
    RemoveIf(list,
             [&](const Boundary3D& boundary)
             {
                 // material is a position in properties, so the range test has to come before the
                 // lookup below.
                 if (boundary.material < 0 || static_cast<size_t>(boundary.material) >= properties.size())
                     return true;
                 const SandwichProperties& sandwich = properties[static_cast<size_t>(boundary.material)];
                 return !HasCompleteClimate((internalSide ? sandwich.internal : sandwich.external).conditions);
             });
}

void CleanBoundaries(GeometryConvertorContext& context, const std::vector<BoundaryPlane>& cutPlanes,
                     int64_t tolerance)
{
    // The lists are independent: each goes through every step in turn.
    for (bool inside : {true, false})
    {
        std::vector<Boundary3D>& list = inside ? context.inside_boundaries : context.outside_boundaries;
        // The order counts. Extending comes before splitting so that the added length is split
        // too, and splitting before RemoveCoveredBoundaries, because BlockContact counts only
        // patches lying wholly within a block's bounds.
        ExtendBoundaryEnds(list, tolerance);
        SplitBoundariesAtBlockEdges(context.blocks, list);
        RemoveCoveredBoundaries(context.blocks, list);
        RemoveContainedBoundaries(list);
        RemoveBoundariesOnCutPlanes(cutPlanes, list);
        RemoveBoundariesWithoutConditions(context.sandwich_properties, list, inside);
    }
}
