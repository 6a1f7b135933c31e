/*
 * Builds two-dimensional affine matrices and converts circular arcs between a signed sweep angle
 * and SVG's endpoint form with radii and flags. The matrix factories start from the identity that
 * the member defaults give, and Compose chains the results. FromCenterNotation works out the end
 * point and hands it to the angle constructor, which derives radius and flags; GetArcAngle goes
 * the other way and recovers the signed angle from those.
 */
#include "documents/ACDrawingTypes.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
} // namespace

TACTransformation TACTransformation::Translation(double x, double y)
{
    TACTransformation t;
    t.e = x;
    t.f = y;
    return t;
}

TACTransformation TACTransformation::Scaling(double x, double y)
{
    TACTransformation t;
    t.a = x;
    t.d = y;
    return t;
}

TACTransformation TACTransformation::Rotation(double angle)
{
    TACTransformation t;
    t.SetRotation(angle);
    return t;
}

// The results are built from the old coefficients, hence the copy t. Translation(10, 0) composed
// with Scaling(2, 2) gives a = 2 and e = 10, so (1, 0) goes to (12, 0).
TACTransformation& TACTransformation::Compose(const TACTransformation& o)
{
    const TACTransformation t = *this;
    a = t.a * o.a + t.c * o.b;
    b = t.b * o.a + t.d * o.b;
    c = t.a * o.c + t.c * o.d;
    d = t.b * o.c + t.d * o.d;
    e = t.a * o.e + t.c * o.f + t.e;
    f = t.b * o.e + t.d * o.f + t.f;
    return *this;
}

void TACTransformation::SetRotation(double angle)
{
    a = std::cos(angle);
    b = std::sin(angle);
    c = -b;
    d = a;
    e = 0.0;
    f = 0.0;
}

TEllypticArc::TEllypticArc(double x1_, double y1_, double x2_, double y2_, double angle)
    : x1(x1_), y1(y1_), x2(x2_), y2(y2_), largeArc(std::fabs(angle) > kPi), sweep(angle > 0.0)
{
    const double chord = std::hypot(x2 - x1, y2 - y1);
    // Half the chord equals the radius times the sine of half the angle: from (1, 0) to (0, 1) by
    // pi/2 this is 0.7071 / 0.7071 = 1.
    rx = ry = (chord / 2.0) / std::fabs(std::sin(angle / 2.0));
}

TEllypticArc::TEllypticArc(double x1_, double y1_, double x2_, double y2_, double rx_, double ry_, double rotation_,
                           bool largeArc_, bool sweep_)
    : x1(x1_), y1(y1_), x2(x2_), y2(y2_), rx(std::fabs(rx_)), ry(std::fabs(ry_)), rotation(rotation_),
      largeArc(largeArc_), sweep(sweep_)
{
}

TEllypticArc TEllypticArc::FromCenterNotation(double sx, double sy, double cx, double cy, double angle)
{
    const double cosine = std::cos(angle);
    const double sine = std::sin(angle);
    const double ex = cx + cosine * (sx - cx) - sine * (sy - cy);
    const double ey = cy + sine * (sx - cx) + cosine * (sy - cy);
    return TEllypticArc(sx, sy, ex, ey, angle);
}

double TEllypticArc::GetArcAngle() const
{
    const double chord = std::hypot(x2 - x1, y2 - y1);
    // Radii too small for the chord make a half circle, as SVG scales them up.
    // Zero radii with no chord (0 / 0) sweep nothing rather than handing NaN on.
    const double ratio = (chord / 2.0) / ((rx + ry) / 2.0);
    const double s = std::isnan(ratio) ? 0.0 : std::clamp(ratio, -1.0, 1.0);
    const double central = 2.0 * std::asin(s);
    // central is at most pi, so largeArc decides between it and the rest of the circle: chord
    // 1.414 with radii of 1 gives pi/2 or 3pi/2.
    const double angle = largeArc == (central > kPi) ? central : kTwoPi - central;
    return sweep ? angle : -angle;
}
