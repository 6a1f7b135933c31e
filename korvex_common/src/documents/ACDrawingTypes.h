#pragma once
// The small value types of the drawing model: the affine transformation of drawing
// elements, the drawing's bounding box, draw attributes, fill patterns, path segments
// and the elliptic arc of SVG path data.

#include "KXExport.h"
#include "geometry/AABB.h"

#include <cstdint>
#include <string>
#include <vector>

// Maps (x, y) to (a*x + c*y + e, b*x + d*y + f), as an SVG matrix does.
struct KX_EXPORT TACTransformation
{
    double a = 1.0;
    double b = 0.0;
    double c = 0.0;
    double d = 1.0;
    double e = 0.0;
    double f = 0.0;

    static TACTransformation Translation(double x, double y);
    static TACTransformation Scaling(double x, double y);
    static TACTransformation Rotation(double angle);

    // This becomes this times other: other acts on a point first.
    TACTransformation& Compose(const TACTransformation& other);
    // A counter-clockwise rotation (in a y-up frame) by angle radians; no translation.
    void SetRotation(double angle);
};

// Laid out like AABB, whose empty state and extension it shares.
struct KX_EXPORT TACBoundingBox : public AABB
{
};

struct KX_EXPORT TACDrawAttributes
{
    int32_t color = 0; // 0xRRGGBB
    double strokeWidth = -1.0;
    int16_t lineType = -1;
    // Font size of texts; the document creator also carries a line weight here.
    double size = -1.0;
    // Left to the document creator (the scale of its base transformation).
    double extra = 0.0;
    std::string fontFamily;
    int32_t pen = -1;
};

// Line types are defined by hosts; the library only frees them.
struct KX_EXPORT TACLineTypeDefinition
{
    int64_t value = 0;
    std::wstring text;
    std::vector<int64_t> values;
};

struct KX_EXPORT TACPattern
{
    std::string id;
    std::string patternUnits;
    double width = 0.0;
    double height = 0.0;
};

enum TACPathSegmentType : int32_t
{
    ACPathSegmentNone = 0,
    ACPathSegmentClose = 1,
    ACPathSegmentMove = 2,
    ACPathSegmentLine = 3,
    ACPathSegmentCubic = 4,
    ACPathSegmentQuadratic = 5,
    ACPathSegmentArc = 6,
};

struct KX_EXPORT TACPathSegment
{
    int32_t type = ACPathSegmentNone; // a TACPathSegmentType
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    // Signed sweep in radians for arcs, 0.0 otherwise.
    double arcAngle = 0.0;
};

struct KX_EXPORT TACSubpath
{
    std::vector<TACPathSegment> segments;
    // Set by the document creator when the subpath touches its clip box.
    bool insideClip = false;
};

// An elliptic arc in SVG's endpoint form.
struct KX_EXPORT TEllypticArc
{
    double x1 = 0.0;
    double y1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double rx = 0.0;
    double ry = 0.0;
    double rotation = 0.0;
    bool largeArc = false;
    bool sweep = false;

    TEllypticArc() = default;
    // The circular arc from start to end that sweeps the signed angle (radians).
    TEllypticArc(double x1, double y1, double x2, double y2, double angle);
    // SVG's endpoint form; the radii are kept as absolute values.
    TEllypticArc(double x1, double y1, double x2, double y2, double rx, double ry, double rotation, bool largeArc,
                 bool sweep);

    // The circular arc that turns the start point about the centre by angle.
    static TEllypticArc FromCenterNotation(double startX, double startY, double centerX, double centerY,
                                           double angle);
    // The signed central angle in radians: negative without sweep.
    double GetArcAngle() const;
};
