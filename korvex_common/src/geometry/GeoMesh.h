#pragma once
// A terrain survey (a text file of "x,y,z" lines) with its box, a rectangular outline
// and its triangulation in plan, plus the base placement with which a host sets it.

#include "KXExport.h"
#include "geometry/AABB.h"
#include "geometry/Path3D.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct KX_EXPORT KXTriangleEdge
{
    int32_t from = 0;
    int32_t to = 0;
    // Free for the host; the triangulation writes 0.
    int32_t extra = 0;
};

// A triangle as hosts take it: its edges a->b, b->c, c->a, its place in the output,
// edge ids 3i, 3i+1, 3i+2, its vertices (indices into the loaded points) and edge flags.
struct KX_EXPORT KXTriangle
{
    KXTriangleEdge edges[3];
    int32_t triangleIndex = 0;
    int32_t edgeIds[3] = {};
    int32_t vertices[3] = {};
    int32_t edgeFlags[3] = {};
};

class KX_EXPORT GeoMesh
{
public:
    GeoMesh();

    // 0 when every line is a point "x,y,z" (blanks allowed before each number, the
    // commas right after the first two, anything after the third; a byte-order mark
    // first and blank lines at the end are no lines); 1 when a line is not, when the
    // file is missing or holds no point, or when the points cannot be triangulated
    // exactly (ConvexHullInputProblem): the mesh then stays as it was, only the file
    // name changes. A load replaces points, outline and triangles. With sort the lines
    // are taken in text order, which fixes the vertex indices.
    int LoadFromFile(const std::wstring& path, bool sort);

    // Computed on first request and kept; empty when fewer than three points are
    // usable or the triangulation failed (then logged, and tried again next time).
    const std::vector<KXTriangle>& GetAsTriangles() const;

    const Path3D& GetAllPoints() const { return m_allPoints; }
    const Path3D& GetInnerPoints() const { return m_innerPoints; }
    const Path3D& GetOutline() const { return m_outline; }
    const AABB& GetAABB() const { return m_box; }
    std::wstring GetFilename() const { return m_filename; }

    // Replace the points and the cached box; the triangles stay as they are. Points with
    // a coordinate that is no finite number, or that cannot be triangulated exactly
    // (ConvexHullInputProblem), throw KXException "Terrain points refused: ..." and
    // change nothing.
    void SetAllPoints(const Path3D& points);
    void SetOutline(const Path3D& outline);

    // The placement is not part of the survey, so a const mesh can still be placed.
    void SetBase(double x, double y, double z, double rotationZ) const;
    double GetBaseX() const { return m_baseX; }
    double GetBaseY() const { return m_baseY; }
    double GetBaseZ() const { return m_baseZ; }
    double GetBaseRotationZ() const { return m_baseRotationZ; }
    // Only a shift in plan counts.
    bool HasBaseOffset() const;

    bool IsValid() const;

    // Points, box, file name and triangles (computed first when not yet); base 0.
    std::unique_ptr<GeoMesh> Copy() const;

private:
    AABB m_box;
    Path3D m_outline;
    Path3D m_innerPoints;
    Path3D m_allPoints;
    mutable std::vector<KXTriangle> m_triangles;
    std::wstring m_filename;
    mutable double m_baseX = 0.0;
    mutable double m_baseY = 0.0;
    mutable double m_baseZ = 0.0;
    mutable double m_baseRotationZ = 0.0;
};
