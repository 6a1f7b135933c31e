/*
 * Carries the exported shapes through the conversion into blocks and boundary patches. Compute
 * copies the shapes into a working list and passes it through stages that cut, turn or drop
 * entries and note in the report why a shape was dropped. The link is source_index: report row i
 * belongs to input shape i, however many pieces that shape now has. The order is fixed, since the
 * main rotation is found among the shapes that passed the earlier tests, and blocks can be made
 * only after all have been turned into its frame.
 */
#include "geometry/ThermalPipeline.h"

#include "geometry/ShapeClosing.h"
#include "geometry/ShapeCutting.h"
#include "geometry/ThermalBlocks.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace
{
ConversionReport& EntryOf(std::vector<ConversionReport>& report, const Shape3DPAux& shape)
{
    return report[static_cast<size_t>(shape.source_index)];
}

// The predicates also write to the report, which works because std::remove_if calls them once for
// each shape. The shapes that stay keep their order.
template <typename Predicate> void RemoveShapes(std::vector<Shape3DPAux>& shapes, Predicate remove)
{
    shapes.erase(std::remove_if(shapes.begin(), shapes.end(), remove), shapes.end());
}

// A shape the export cannot place in its system of boxes: reported as out of it.
void Refuse(ConversionReport& entry)
{
    entry.perpendicular = NotInPerpendicularSystem;
    entry.conversion_result = ConversionNotPerpendicular;
}

bool IsFinite(const Point3DKX& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

bool HeldByBoxes(const Point3DKX& p)
{
    return FixedAABB::Holds(p.x) && FixedAABB::Holds(p.y) && FixedAABB::Holds(p.z);
}

bool HeldByBoxes(const Path3D& path)
{
    return std::all_of(path.begin(), path.end(), [](const Point3DKX& p) { return HeldByBoxes(p); });
}

// Every value is a number and every point lies where a box bound holds it; otherwise the
// shape would vanish or come out clamped, and be reported converted.
bool Representable(const Shape3DP& shape)
{
    // A zero normal passes here and is refused later by ClassifyWallsAndSlabs.
    if (!IsFinite(shape.outside_normal))
        return false;
    for (const ShapeLayer& layer : shape.layers)
        if (!std::isfinite(layer.thickness))
            return false;
    for (const Poly3D& face : shape.faces)
    {
        if (!IsFinite(face.normal) || !HeldByBoxes(face.outline))
            return false;
        for (const Path3D& hole : face.holes)
            if (!HeldByBoxes(hole))
                return false;
    }
    return true;
}

// The materials that the shape's blocks take hold only numbers, which the document can
// carry (a block of a NaN conductivity would be written as one of none, and reported
// converted).
bool MaterialsRepresentable(const GeometryConvertorContext& context, const Shape3DP& shape)
{
    // Looks up the same keys as AppendShapeBlocks, which takes -1 for a shape without layers; a
    // key without a material is tested with the block's defaults.
    if (shape.layers.empty())
        return HasFiniteBlockValues(FindMaterial(context, -1));
    return std::all_of(shape.layers.begin(), shape.layers.end(),
                       [&](const ShapeLayer& layer)
                       { return HasFiniteBlockValues(FindMaterial(context, layer.material_index)); });
}

// The plane with a unit normal; false for a plane without a place or a direction (it
// would cut everything away, or leave everything on both sides). The normal is scaled by
// its largest component first, so that neither a tiny nor a huge one loses its length
// to underflow or overflow.
bool UnitPlane(const CutPlane& plane, CutPlane& unit)
{
    if (!IsFinite(plane.a) || !IsFinite(plane.normal))
        return false;
    const Point3DKX& n = plane.normal;
    // A normal of (0, 0, 1e-200) has a squared length of 1e-400, which underflows to 0; divided by
    // its largest component it becomes (0, 0, 1).
    const double largest = std::max({std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)});
    if (!(largest > 0.0))
        return false;
    unit.a = plane.a;
    // Divided rather than multiplied by the reciprocal, which a denormal turns infinite.
    unit.normal = Normalize(Point3DKX{n.x / largest, n.y / largest, n.z / largest});
    return true;
}

// Stage: each shape replaced by its parts behind each cut plane. A degenerate plane cuts
// nothing: every shape is refused, since none can be converted as asked.
void CutByPlanes(const std::vector<CutPlane>& planes, std::vector<Shape3DPAux>& working,
                 std::vector<ConversionReport>& report)
{
    if (planes.empty())
        return;
    std::vector<CutPlane> unitPlanes(planes.size());
    // All planes are tested before the first cut, so a refusal meets whole shapes.
    for (size_t i = 0; i < planes.size(); ++i)
        if (!UnitPlane(planes[i], unitPlanes[i]))
        {
            for (const Shape3DPAux& shape : working)
                Refuse(EntryOf(report, shape));
            working.clear();
            return;
        }
    for (const CutPlane& plane : unitPlanes)
    {
        std::vector<Shape3DPAux> next;
        next.reserve(working.size());
        for (const Shape3DPAux& shape : working)
        {
            std::vector<Shape3D> pieces;
            CutShape(shape, plane, pieces, nullptr);
            ConversionReport& entry = EntryOf(report, shape);
            // Set as if nothing were left. The loop at the end corrects the row of each shape that
            // still has a piece, so a shape whose last piece goes at the second plane stays
            // CutOut.
            entry.cut_state = CutOut;
            entry.conversion_result = ConversionOkCutOut;
            for (Shape3D& piece : pieces)
            {
                next.emplace_back();
                next.back().faces = std::move(piece.faces);
                // A piece brings only faces; without this copy it would lose its layers, its wall
                // and the source_index that leads to its report row.
                CopyShapeAttributes(next.back(), shape);
            }
        }
        working = std::move(next);
    }
    for (const Shape3DPAux& shape : working)
    {
        ConversionReport& entry = EntryOf(report, shape);
        if (entry.cut_state == CutOut)
        {
            entry.cut_state = CutPartially;
            entry.conversion_result = ConversionOk;
        }
    }
}

// Stage: walls and slabs kept, each with its rotation about the vertical in degrees.
void ClassifyWallsAndSlabs(std::vector<Shape3DPAux>& working, std::vector<ConversionReport>& report)
{
    RemoveShapes(working,
                 [&](Shape3DPAux& shape)
                 {
                     const Point3DKX& n = shape.outside_normal;
                     ConversionReport& entry = EntryOf(report, shape);
                     // An outside normal without a direction places the shape nowhere.
                     const bool directed = std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z) &&
                                           Vec3::Length(n) > 0.0;
                     // z is vertical here: (0, -1, 0) is a wall, (0, 0, 1) a slab and (0, 0.7,
                     // 0.7) neither. A zero normal would pass as a wall, its z being 0, hence the
                     // test of directed.
                     if (directed && std::fabs(n.z) < ThermalEpsilon)
                         entry.perpendicular = PerpendicularAsWall;
                     else if (directed && std::fabs(n.x) < ThermalEpsilon && std::fabs(n.y) < ThermalEpsilon)
                         entry.perpendicular = PerpendicularAsSlab;
                     else
                     {
                         entry.perpendicular = NotInPerpendicularSystem;
                         entry.conversion_result = ConversionNotPerpendicular;
                         return true;
                     }
                     shape.rotation = GetRotationAbout(shape, 2) * 180.0 / Vec3::Pi;
                     return false;
                 });
}

// Stage: turned by -theta about z, axes changed to y-up.
void TurnIntoBlockFrame(std::vector<Shape3DPAux>& working, double theta)
{
    // Gives (x, z, -y), as ToBoundaryFrame does for planes, and the two must change together.
    // Swapping two axes alone would mirror the shape; the negation makes it a true rotation again.
    double matrix[9];
    RotationMatrix(theta, matrix);
    for (Shape3DPAux& shape : working)
    {
        shape.Transform(matrix);
        NormalizeFaces(shape);
        shape.SwapAxes(1, 2);
        shape.NegateAxis(2);
    }
}

// Stage: turning may carry a point beyond what a box bound holds; every piece of such a
// shape is refused, so that none of it is converted in part.
void RefuseBeyondBoxes(std::vector<Shape3DPAux>& working, std::vector<ConversionReport>& report)
{
    // Marked first and removed in a second pass, because the piece that goes too far may come
    // after others of its shape. A turn by 45 degrees can carry (L, L) to about 1.41 L along one
    // axis.
    std::vector<bool> refused(report.size(), false);
    for (const Shape3DPAux& shape : working)
    {
        const AABB box = GetShapeAABB(shape);
        if (!IsEmptyBox(box) && (!HeldByBoxes(box.min) || !HeldByBoxes(box.max)))
            refused[static_cast<size_t>(shape.source_index)] = true;
    }
    RemoveShapes(working,
                 [&](const Shape3DPAux& shape)
                 {
                     if (!refused[static_cast<size_t>(shape.source_index)])
                         return false;
                     Refuse(EntryOf(report, shape));
                     return true;
                 });
}

// The box of each wall: the union of its shapes' boxes.
std::map<int32_t, AABB> WallBoxes(const std::vector<Shape3DPAux>& working)
{
    std::map<int32_t, AABB> wallBoxes;
    for (const Shape3DPAux& shape : working)
    {
        const AABB box = GetShapeAABB(shape);
        // A wall whose shapes all have empty boxes gets no entry, and Compute skips its shapes.
        if (IsEmptyBox(box))
            continue;
        AABB& wall = wallBoxes[shape.wall_id];
        wall.Extend(box.min, 0.0);
        wall.Extend(box.max, 0.0);
    }
    return wallBoxes;
}

// Every box moved so that the blocks' overall box is centred on the origin; empty boxes
// stay as they are.
void CentreBoxes(GeometryConvertorContext& context)
{
    int64_t low[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t high[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    bool any = false;
    for (const Block3D& block : context.blocks)
    {
        if (block.IsEmpty())
            continue;
        any = true;
        for (int axis = 0; axis < 3; ++axis)
        {
            low[axis] = std::min(low[axis], block.min[axis]);
            high[axis] = std::max(high[axis], block.max[axis]);
        }
    }
    if (!any)
        return;
    int64_t offset[3];
    // For bounds -20 and 100 the sum is 80 and the offset -40, giving -60 to 60. Halving comes
    // before the minus sign, since INT64_MIN itself cannot be negated; an odd sum leaves the box
    // half a unit off centre.
    for (int axis = 0; axis < 3; ++axis)
        offset[axis] = -(SaturatingAdd(low[axis], high[axis]) / 2);
    auto move = [&](FixedAABB& box)
    {
        if (box.IsEmpty())
            return;
        for (int axis = 0; axis < 3; ++axis)
        {
            box.min[axis] = SaturatingAdd(box.min[axis], offset[axis]);
            box.max[axis] = SaturatingAdd(box.max[axis], offset[axis]);
        }
    };
    std::for_each(context.blocks.begin(), context.blocks.end(), move);
    std::for_each(context.inside_boundaries.begin(), context.inside_boundaries.end(), move);
    std::for_each(context.outside_boundaries.begin(), context.outside_boundaries.end(), move);
}

// Sets how far ExtendBoundaryEnds may reach: the thickest layer plus ten units, so 0.25 gives 2500
// + 10 = 2510. Values beyond 9.2e18 are caught first, because casting a double outside the 64-bit
// range is undefined.
int64_t BoundaryTolerance(double largestLayer)
{
    const double value = std::trunc(largestLayer * FixedAABB::Scale + 10.0);
    if (std::isnan(value))
        return 10;
    if (value >= 9.2e18)
        return INT64_MAX;
    if (value <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}
} // namespace

// Compares the face normals pair by pair; each angle must be near 0, a quarter turn or a half
// turn. deviation may be null; otherwise it gets the angle of the first pair that fails, in
// radians, so about 1.047 for 60 degrees, and not its distance from a right angle. A NaN angle
// fails the comparisons and so the shape.
bool CheckPerpendicularFaces(const Shape3D& shape, double* deviation)
{
    if (deviation != nullptr)
        *deviation = 0.0;
    const std::vector<Poly3D>& faces = shape.faces;
    for (size_t i = 0; i < faces.size(); ++i)
        for (size_t j = i + 1; j < faces.size(); ++j)
        {
            const double d = AngleBetween(faces[i].normal, faces[j].normal);
            if (d < ThermalAlpha || Vec3::Pi - d < ThermalAlpha || std::fabs(Vec3::Pi / 2 - d) < ThermalAlpha)
                continue;
            if (deviation != nullptr)
                *deviation = d;
            return false;
        }
    return true;
}

// Takes the first face whose normal is not along the axis; in a box standing upright on that axis
// the side normals agree up to quarter turns, so one is enough. For axis 2 the angle is atan2(y,
// x) folded into a quarter turn: 120 and -60 degrees both give 30. A shape without such a face
// gives 0.
double GetRotationAbout(const Shape3D& shape, int axis)
{
    Point3DKX unit;
    unit.Coordinate(axis) = 1.0;
    for (const Poly3D& face : shape.faces)
    {
        const double b = AngleBetween(face.normal, unit);
        if (!(ThermalEpsilon < b && ThermalEpsilon < Vec3::Pi - b))
            continue;
        const double c = std::fmod(
            std::atan2(face.normal.Coordinate((axis + 2) % 3), face.normal.Coordinate((axis + 1) % 3)), Vec3::Pi / 2);
        return c < 0 ? c + Vec3::Pi / 2 : c;
    }
    return 0.0;
}

// Goes through the distinct rotations in rising order and counts exact equals; previous starts at
// -1, below the range of 0 to 90. A later value must have more shapes to win, so for 0, 0, 30, 30,
// 45 the result is 0. An empty list also gives 0.
double FindDominantRotation(const std::vector<Shape3DPAux>& shapes)
{
    const size_t half = shapes.size() / 2;
    size_t best = 0;
    double result = 0.0;
    double previous = -1.0;
    for (;;)
    {
        bool found = false;
        double value = 0.0;
        for (const Shape3DPAux& shape : shapes)
            if (previous < shape.rotation && shape.rotation < 100.0 && (!found || shape.rotation < value))
            {
                value = shape.rotation;
                found = true;
            }
        if (!found)
            return result;
        const size_t count = static_cast<size_t>(
            std::count_if(shapes.begin(), shapes.end(), [&](const Shape3DPAux& s) { return s.rotation == value; }));
        if (count > best)
        {
            best = count;
            result = value;
            if (count > half)
                return value;
        }
        previous = value;
    }
}

double AngularDistance(double a, double b, double period)
{
    auto fold = [period](double value)
    {
        const double folded = std::fmod(value, period);
        return folded < 0 ? folded + period : folded;
    };
    // With period 90, the values 89.9 and 0.1 give d = 0.2 and e = 89.8, hence 0.2: the distance
    // goes the short way round.
    const double d = fold(fold(b) - fold(a));
    const double e = fold(period - d);
    return std::min(d, e);
}

void MarkCollisions(const std::vector<Shape3DPAux>& shapes, std::vector<ConversionReport>& report)
{
    std::vector<AABB> boxes;
    boxes.reserve(shapes.size());
    for (const Shape3DPAux& shape : shapes)
        boxes.push_back(GetShapeAABB(shape));
    auto mark = [&](const Shape3DPAux& shape)
    {
        ConversionReport& entry = EntryOf(report, shape);
        entry.collision = entry.collision == NotColliding ? CollidingOnce : CollidingMultiple;
    };
    for (size_t i = 0; i < shapes.size(); ++i)
        for (size_t k = i + 1; k < shapes.size(); ++k)
        {
            const AABB& a = boxes[i];
            const AABB& b = boxes[k];
            if (IsEmptyBox(a) || IsEmptyBox(b))
                continue;
            bool collide = true;
            // Boxes must overlap by the tolerance on all three axes. Neighbours with x from 0 to 2
            // and from 2 to 4 only touch: 2 is not at most 2 less the tolerance, so they do not
            // collide.
            for (int axis = 0; axis < 3 && collide; ++axis)
                collide = a.min.Coordinate(axis) + ThermalEpsilon <= b.max.Coordinate(axis) &&
                          b.min.Coordinate(axis) <= a.max.Coordinate(axis) - ThermalEpsilon;
            if (!collide)
                continue;
            mark(shapes[i]);
            mark(shapes[k]);
        }
}

// Leaves the faces to the caller. A new field that pieces need has to be added here, or cutting
// loses it. The copied boundary_faces still refer to the faces of the input shape.
void CopyShapeAttributes(Shape3DPAux& target, const Shape3DPAux& source)
{
    target.outside_normal = source.outside_normal;
    target.layers = source.layers;
    target.boundary_faces = source.boundary_faces;
    target.rotation = source.rotation;
    target.has_conditions = source.has_conditions;
    target.inverted_conditions = source.inverted_conditions;
    target.wall_id = source.wall_id;
    target.conditions_id = source.conditions_id;
    target.source_index = source.source_index;
}

void GeometryConvertorContext::Compute()
{
    report.clear();
    std::vector<Shape3DPAux> working;
    working.reserve(shapes.size());
    // Rows are made for all shapes before one is dropped, so source_index can serve as the row
    // number throughout.
    for (size_t i = 0; i < shapes.size(); ++i)
    {
        working.emplace_back();
        static_cast<Shape3DP&>(working.back()) = shapes[i];
        working.back().source_index = static_cast<int32_t>(i);
        report.emplace_back();
        report.back().shape_id = static_cast<int32_t>(i);
    }

    RemoveShapes(working,
                 [&](const Shape3DPAux& shape)
                 {
                     if (Representable(shape) && MaterialsRepresentable(*this, shape))
                         return false;
                     Refuse(EntryOf(report, shape));
                     return true;
                 });
    CutByPlanes(cut_planes, working, report);
    RemoveShapes(working,
                 [&](const Shape3DPAux& shape)
                 {
                     ConversionReport& entry = EntryOf(report, shape);
                     if (CheckPerpendicularFaces(shape, &entry.deviation))
                         return false;
                     entry.perpendicular = NotPerpendicular;
                     entry.conversion_result = ConversionNotPerpendicular;
                     return true;
                 });
    ClassifyWallsAndSlabs(working, report);

    // Needs the rotation that ClassifyWallsAndSlabs filled in; shapes refused so far have no vote.
    const double theta = FindDominantRotation(working);
    RemoveShapes(working,
                 [&](const Shape3DPAux& shape)
                 {
                     if (!(AngularDistance(shape.rotation, theta, 90.0) > ThermalAlpha))
                         return false;
                     ConversionReport& entry = EntryOf(report, shape);
                     entry.conversion_result = ConversionNotPerpendicularWithScene;
                     entry.deviation = std::fabs(shape.rotation - theta);
                     return true;
                 });

    TurnIntoBlockFrame(working, theta);
    RefuseBeyondBoxes(working, report);
    // Taken once the shapes are turned and the refused ones are gone, and before the first block,
    // since a shape is layered from the faces of its whole wall.
    const std::map<int32_t, AABB> wallBoxes = WallBoxes(working);
    double largestLayer = 0.0;
    for (const Shape3DPAux& shape : working)
    {
        const auto wall = wallBoxes.find(shape.wall_id);
        if (wall != wallBoxes.end())
            AppendShapeBlocks(shape, wall->second, theta, *this, largestLayer);
    }

    MergeBlocks(blocks);
    std::vector<BoundaryPlane> planes;
    // The planes need the turn and scale of the patches to be compared with them.
    for (const CutPlane& plane : cut_planes)
    {
        CutPlane unit;
        if (UnitPlane(plane, unit))
            planes.push_back(ToBoundaryFrame(unit.a, unit.normal, theta));
    }
    CleanBoundaries(*this, planes, BoundaryTolerance(largestLayer));
    MarkCollisions(working, report);
    // Comes last, because CleanBoundaries compares patches with cut planes in coordinates that are
    // not centred.
    CentreBoxes(*this);
}
