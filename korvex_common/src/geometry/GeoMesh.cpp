#include "geometry/GeoMesh.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "geometry/ConvexHull.h"

#include <algorithm>
#include <cmath>
#include <locale.h>
#include <wchar.h>

namespace
{
// The triangulation works on a lattice of this many steps per unit of the survey.
constexpr double kLatticeMultiplier = 10000.0;
// Clockwise in plan.
constexpr int kTriangleOrientation = 1;

// Numbers are read the same whatever the process locale is.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Lines end at each line feed; a carriage return stays part of its line; text after
// the last line feed is a line when it is not empty. A byte-order mark before the first
// line and blank lines at the end (as editors leave them) are no lines.
std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::size_t start = !text.empty() && text[0] == L'\uFEFF' ? 1 : 0;
    for (std::size_t feed = text.find(L'\n'); feed != std::wstring::npos; feed = text.find(L'\n', start))
    {
        lines.emplace_back(text, start, feed - start);
        start = feed + 1;
    }
    if (start < text.size())
        lines.emplace_back(text, start);
    while (!lines.empty() && lines.back().find_first_not_of(L" \t\r") == std::wstring::npos)
        lines.pop_back();
    return lines;
}

// One number with blanks before it; false when there is none or it is not finite.
bool ReadNumber(const wchar_t*& cursor, double& value)
{
    wchar_t* end = nullptr;
    value = wcstod_l(cursor, &end, CLocale());
    if (end == cursor || !std::isfinite(value))
        return false;
    cursor = end;
    return true;
}

// "x,y,z": the commas follow the first two numbers directly; the rest is ignored.
bool ParsePoint(const std::wstring& line, Point3DKX& point)
{
    const wchar_t* cursor = line.c_str();
    return ReadNumber(cursor, point.x) && *cursor++ == L',' && ReadNumber(cursor, point.y) &&
           *cursor++ == L',' && ReadNumber(cursor, point.z);
}

// The triangulation's settings over the points' plan (x, y, point after point, kept in
// plan): the lattice's origin at the centre of their box, so that survey coordinates of
// a national grid (millions of units) keep their tenths of a millimetre.
ConvexHullSettings PlanSettings(const Path3D& points, std::vector<double>& plan)
{
    plan.clear();
    plan.reserve(2 * points.size());
    double min[2] = {HUGE_VAL, HUGE_VAL};
    double max[2] = {-HUGE_VAL, -HUGE_VAL};
    for (const Point3DKX& point : points)
    {
        plan.push_back(point.x);
        plan.push_back(point.y);
        min[0] = std::min(min[0], point.x);
        min[1] = std::min(min[1], point.y);
        max[0] = std::max(max[0], point.x);
        max[1] = std::max(max[1], point.y);
    }
    ConvexHullSettings settings;
    settings.dimension = 2;
    settings.coordinates = plan.data();
    settings.count = points.size();
    settings.multiplier = kLatticeMultiplier;
    settings.orientation = kTriangleOrientation;
    if (!points.empty())
    {
        settings.origin[0] = (min[0] + max[0]) / 2;
        settings.origin[1] = (min[1] + max[1]) / 2;
    }
    return settings;
}

// Why the points cannot make a terrain (a coordinate that is no number, a plan the
// triangulation cannot compute exactly), or null.
const char* TerrainProblem(const Path3D& points)
{
    for (const Point3DKX& point : points)
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
            return "a coordinate is no finite number";
    std::vector<double> plan;
    return ConvexHullInputProblem(PlanSettings(points, plan));
}

KXTriangle MakeTriangle(int32_t index, const int32_t* vertices)
{
    KXTriangle triangle;
    triangle.triangleIndex = index;
    for (int i = 0; i < 3; ++i)
    {
        triangle.edges[i].from = vertices[i];
        triangle.edges[i].to = vertices[(i + 1) % 3];
        triangle.edgeIds[i] = 3 * index + i;
        triangle.vertices[i] = vertices[i];
        triangle.edgeFlags[i] = 1;
    }
    return triangle;
}
} // namespace

GeoMesh::GeoMesh() = default;

int GeoMesh::LoadFromFile(const std::wstring& path, bool sort)
{
    m_filename = path;
    std::vector<std::wstring> lines = SplitLines(CUtils::LoadFileToWString(path));
    if (sort)
        std::sort(lines.begin(), lines.end());
    Path3D points;
    points.reserve(lines.size());
    for (const std::wstring& line : lines)
    {
        Point3DKX point;
        if (!ParsePoint(line, point))
            return 1;
        points.push_back(point);
    }
    // Nothing to place: an empty outline would be a box around the whole plane.
    if (points.empty())
        return 1;
    if (const char* problem = TerrainProblem(points))
    {
        KX_LOG_ERROR("Terrain {0}: not loaded ({1})", path, problem);
        return 1;
    }

    m_box.Reset();
    for (const Point3DKX& point : points)
        m_box.Extend(point, 0.0);
    m_innerPoints = points;
    m_allPoints = std::move(points);
    m_outline.clear();
    m_outline.box.Reset();
    const Point3DKX& low = m_box.min;
    const Point3DKX& high = m_box.max;
    m_outline.push_back({low.x, low.y, 0.0});
    m_outline.push_back({low.x, high.y, 0.0});
    m_outline.push_back({high.x, high.y, 0.0});
    m_outline.push_back({high.x, low.y, 0.0});
    m_triangles.clear();
    return 0;
}

const std::vector<KXTriangle>& GeoMesh::GetAsTriangles() const
{
    if (!m_triangles.empty())
        return m_triangles;
    // In double precision, on the lattice around the box's centre.
    std::vector<double> plan;
    const ConvexHullSettings settings = PlanSettings(m_allPoints, plan);
    const ConvexHullResult hull = BuildConvexHull(settings);
    if (hull.failed)
    {
        KX_LOG_ERROR("Terrain {0}: no triangulation ({1})", m_filename, hull.failure);
        return m_triangles;
    }
    const std::size_t count = hull.vertices.size() / 3;
    m_triangles.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_triangles.push_back(MakeTriangle(static_cast<int32_t>(i), &hull.vertices[3 * i]));
    return m_triangles;
}

void GeoMesh::SetAllPoints(const Path3D& points)
{
    if (const char* problem = TerrainProblem(points))
        throw KXException(std::string("Terrain points refused: ") + problem);
    m_allPoints.assign(points.begin(), points.end());
    m_allPoints.box = points.box;
}

void GeoMesh::SetOutline(const Path3D& outline)
{
    m_outline.assign(outline.begin(), outline.end());
    m_outline.box = outline.box;
}

void GeoMesh::SetBase(double x, double y, double z, double rotationZ) const
{
    m_baseX = x;
    m_baseY = y;
    m_baseZ = z;
    m_baseRotationZ = rotationZ;
}

bool GeoMesh::HasBaseOffset() const
{
    return m_baseX != 0.0 || m_baseY != 0.0;
}

bool GeoMesh::IsValid() const
{
    return !m_outline.empty();
}

std::unique_ptr<GeoMesh> GeoMesh::Copy() const
{
    auto copy = std::make_unique<GeoMesh>();
    copy->m_box = m_box;
    copy->m_outline = m_outline;
    copy->m_innerPoints = m_innerPoints;
    copy->m_allPoints = m_allPoints;
    copy->m_filename = m_filename;
    copy->m_triangles = GetAsTriangles();
    return copy;
}
