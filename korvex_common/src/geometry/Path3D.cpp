#include "geometry/Path3D.h"

#include "json/JsonUtils.h"

#include <json/value.h>

#include <algorithm>

AABB Path3D::GetAABB(bool recompute)
{
    if (recompute || !box.IsComputed())
    {
        box.Reset();
        for (const Point3DKX& point : *this)
            box.Extend(point, 0.0);
    }
    return box;
}

void Path3D::Reverse()
{
    std::reverse(begin(), end());
}

void Path3D::ToJson(Json::Value& target) const
{
    JsonUtils::DumpPath3DVertices(*this, target);
}

void Path3D::FromJson(const Json::Value& source)
{
    clear();
    for (const Json::Value& element : source)
    {
        // The point is kept as far as it was read when its reading fails.
        emplace_back();
        back().FromJson(element);
    }
}
