#pragma once
// A point (or a vector) of the host model, in the host's units.

#include "KXExport.h"

#include <json/forwards.h>

#include <iosfwd>
#include <string>

struct KX_EXPORT Point3DKX
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    // Coordinate by axis index: 0 is x, 1 is y, anything else z.
    double& Coordinate(int axis) { return axis == 0 ? x : axis == 1 ? y : z; }
    double Coordinate(int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
    // The point as a row vector times the 3x3 matrix stored row by row.
    Point3DKX Transformed(const double* matrix) const;

    // Sets the members "x", "y", "z" of target; its other members stay.
    void ToJson(Json::Value& target) const;
    // Goes by the first letter of each member name ("xx" sets x, "q" is ignored), so
    // that hosts writing longer coordinate names are still understood; coordinates
    // without a member keep their values.
    void FromJson(const Json::Value& source);
    // prefix, then "[x;y;z]" and a line feed, in the stream's current number format.
    void Dump(std::ostream& stream, const std::string& prefix) const;
};
