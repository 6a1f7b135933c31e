/*
 * Converts model coordinates to the integer bounds of the boxes and back, and carries the boxes
 * and their derived records through JSON. Every coordinate that becomes a bound here passes
 * through ToFixed, which rounds for boxes built from an AABB and truncates for boxes read from
 * JSON. The derived records reuse the base class's box writing and add their own keys.
 */
#include "geometry/FixedAABB.h"

#include <json/value.h>

#include <cmath>

namespace
{
const char* const AxisKeys[] = {"x", "y", "z"};

// 2^63: the first double beyond the 64-bit range.
constexpr double FixedLimit = 9223372036854775808.0;

void CornerToJson(const int64_t* corner, Json::Value& target)
{
    for (int axis = 0; axis < 3; ++axis)
        target[AxisKeys[axis]] = static_cast<double>(corner[axis]) / FixedAABB::Scale;
}

// A const lookup of a missing corner or axis gives null, which asDouble turns into 0. So a source
// without "min" and "max" yields a box of zeros, which is flat but not empty.
void CornerFromJson(const Json::Value& source, int64_t* corner)
{
    for (int axis = 0; axis < 3; ++axis)
        corner[axis] = FixedAABB::ToFixed(source[AxisKeys[axis]].asDouble(), false);
}
} // namespace

FixedAABB::FixedAABB(const AABB& box)
{
    for (int axis = 0; axis < 3; ++axis)
    {
        min[axis] = ToFixed(box.min.Coordinate(axis), true);
        max[axis] = ToFixed(box.max.Coordinate(axis), true);
    }
}

int64_t FixedAABB::ToFixed(double coordinate, bool round)
{
    // NaN fails both limit comparisons below and would reach the cast, whose result is then
    // undefined.
    if (std::isnan(coordinate))
        return 0;
    double scaled = coordinate * Scale;
    // Half a step away from zero before truncation: 1.23456 scales to 12345.6 and becomes 12346,
    // while without rounding it stays 12345; -1.23456 gives -12346.
    if (round)
        scaled += scaled < 0.0 ? -0.5 : 0.5;
    scaled = std::trunc(scaled);
    // Casting a double outside the 64-bit range is undefined, so saturation has to come first.
    if (scaled >= FixedLimit)
        return INT64_MAX;
    if (scaled <= -FixedLimit)
        return INT64_MIN;
    return static_cast<int64_t>(scaled);
}

bool FixedAABB::Holds(double coordinate)
{
    // Doubles below 2^63 in magnitude lie at least 1024 below it: rounding keeps them in range.
    return std::isfinite(coordinate) && std::fabs(coordinate * Scale) < FixedLimit;
}

bool FixedAABB::IsEmpty() const
{
    // One inverted axis is enough; equal bounds make a box flat, not empty.
    for (int axis = 0; axis < 3; ++axis)
        if (min[axis] > max[axis])
            return true;
    return false;
}

bool FixedAABB::IsFlat() const
{
    for (int axis = 0; axis < 3; ++axis)
        if (min[axis] == max[axis])
            return true;
    return false;
}

void FixedAABB::ToJson(Json::Value& target) const
{
    CornerToJson(min, target["min"]);
    CornerToJson(max, target["max"]);
}

void FixedAABB::FromJson(const Json::Value& source)
{
    CornerFromJson(source["min"], min);
    CornerFromJson(source["max"], max);
}

void Block3D::ToJson(Json::Value& target) const
{
    // The qualified name bypasses virtual dispatch; a plain ToJson(target) would call this method
    // again without end.
    FixedAABB::ToJson(target);
    target["material_name"] = material_name;
    target["lambda"] = lambda;
    target["mju"] = mju;
    target["emissivity1"] = emissivity1;
    target["emissivity2"] = emissivity2;
    target["density"] = density;
    target["sd"] = sd;
    target["r"] = r;
    target["cp"] = cp;
    target["color"] = color;
    target["material_id"] = material_id;
    target["thermal_properties_id"] = thermal_properties_id;
}

void Block3D::FromJson(const Json::Value& source)
{
    struct DoubleField
    {
        const char* key;
        double Block3D::*field;
    };
    // Each row ties a key to its field; a new number needs a row here as well as its line in
    // ToJson.
    static const DoubleField DoubleFields[] = {
        {"lambda", &Block3D::lambda},
        {"mju", &Block3D::mju},
        {"emissivity1", &Block3D::emissivity1},
        {"emissivity2", &Block3D::emissivity2},
        {"density", &Block3D::density},
        {"sd", &Block3D::sd},
        {"r", &Block3D::r},
        {"cp", &Block3D::cp},
    };
    struct IntField
    {
        const char* key;
        int32_t Block3D::*field;
    };
    static const IntField IntFields[] = {
        {"color", &Block3D::color},
        {"material_id", &Block3D::material_id},
        {"thermal_properties_id", &Block3D::thermal_properties_id},
    };
    // Going through the members present leaves a field without a key at its current value, and
    // keys found in no table are ignored.
    for (auto member = source.begin(); member != source.end(); ++member)
    {
        const std::string key = member.name();
        if (key == "material_name")
        {
            material_name = member->asString();
            continue;
        }
        for (const DoubleField& field : DoubleFields)
            if (key == field.key)
                this->*field.field = member->asDouble();
        for (const IntField& field : IntFields)
            if (key == field.key)
                this->*field.field = member->asInt();
    }
}

void Boundary3D::ToJson(Json::Value& target) const
{
    FixedAABB::ToJson(target);
    target["material"] = material;
}

void Boundary3D::FromJson(const Json::Value& source)
{
    FixedAABB::FromJson(source);
    // Without this check a missing key would read as 0, a valid index, instead of keeping the
    // current value.
    if (source.isMember("material"))
        material = source["material"].asInt();
}
