/*
 * Carries a point to and from JSON, multiplies it by a 3x3 matrix and prints it.
 */
#include "geometry/Point3DKX.h"

#include "json/JsonUtils.h"

#include <json/value.h>

#include <ostream>

void Point3DKX::ToJson(Json::Value& target) const
{
    JsonUtils::DumpPoint3D(*this, target);
}

void Point3DKX::FromJson(const Json::Value& source)
{
    for (auto member = source.begin(); member != source.end(); ++member)
    {
        // The members of an array have numbers for names, which asCString refuses: a
        // point must be an object.
        const Json::Value key = member.key();
        // An empty name yields the terminating zero and falls to default. Members come in name
        // order, so of "x" and "xx" the later, "xx", decides x.
        switch (key.asCString()[0])
        {
        case 'x':
            x = member->asDouble();
            break;
        case 'y':
            y = member->asDouble();
            break;
        case 'z':
            z = member->asDouble();
            break;
        default:
            break;
        }
    }
}

Point3DKX Point3DKX::Transformed(const double* m) const
{
    // The point (1, 0, 0) gives (m[0], m[1], m[2]), the first row.
    return Point3DKX{x * m[0] + y * m[3] + z * m[6], x * m[1] + y * m[4] + z * m[7], x * m[2] + y * m[5] + z * m[8]};
}

void Point3DKX::Dump(std::ostream& stream, const std::string& prefix) const
{
    stream << prefix << '[' << x << ';' << y << ';' << z << "]\n";
}
