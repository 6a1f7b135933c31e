/*
 * Extends the shape operations to the exterior direction, layers and boundary faces of a thermal
 * shape. Each override does its own part and calls the Shape3D version for the faces, so normal
 * and faces stay in one coordinate system. Reading and full writing use the same keys, but ToJson
 * stays the inherited one, so callers needing the added members must use ToJsonFull.
 */
#include "geometry/Shape3DP.h"

#include "json/JsonUtils.h"

#include <json/value.h>

#include <utility>

void Shape3DP::SwapAxes(int first, int second)
{
    std::swap(outside_normal.Coordinate(first), outside_normal.Coordinate(second));
    Shape3D::SwapAxes(first, second);
}

void Shape3DP::NegateAxis(int axis)
{
    // A reference is needed: the sign change must reach the stored normal.
    double& coordinate = outside_normal.Coordinate(axis);
    coordinate = -coordinate;
    Shape3D::NegateAxis(axis);
}

void Shape3DP::Transform(const double* matrix)
{
    Shape3D::Transform(matrix);
    outside_normal = outside_normal.Transformed(matrix);
}

void Shape3DP::FromJson(const Json::Value& source)
{
    // The base call appends faces, and the lists below append too, so reading one source twice
    // doubles them; the scalars are simply set again.
    Shape3D::FromJson(source);
    outside_normal.FromJson(source["outside_normal"]);
    for (const Json::Value& layer : source["layers"])
        layers.push_back({JsonUtils::GetMemberDoubleValue(layer, "thickness", 0.0),
                          JsonUtils::GetMemberIntValue(layer, "material_index", 0)});
    // A missing "is_internal" is null and converts to false.
    for (const Json::Value& face : source["boundary_faces"])
        boundary_faces.push_back(
            {JsonUtils::GetMemberIntValue(face, "face_index", 0), face["is_internal"].asBool()});
    rotation = JsonUtils::GetMemberDoubleValue(source, "rotation", 0.0);
    has_conditions = source["has_conditions"].asBool();
    inverted_conditions = source["inverted_conditions"].asBool();
    wall_id = JsonUtils::GetMemberIntValue(source, "wall_id", 0);
    conditions_id = JsonUtils::GetMemberIntValue(source, "conditions_id", 0);
}

void Shape3DP::ToJsonFull(Json::Value& target) const
{
    // The qualified call writes the base keys without virtual dispatch.
    Shape3D::ToJson(target);
    outside_normal.ToJson(target["outside_normal"]);
    for (const ShapeLayer& layer : layers)
    {
        Json::Value value(Json::objectValue);
        value["thickness"] = layer.thickness;
        value["material_index"] = layer.material_index;
        // The first append turns the null member into an array, so without layers the key is
        // absent. A list already in target grows, unlike "faces", which is replaced.
        target["layers"].append(std::move(value));
    }
    for (const BoundaryFace& face : boundary_faces)
    {
        Json::Value value(Json::objectValue);
        value["is_internal"] = face.is_internal;
        value["face_index"] = face.face_index;
        target["boundary_faces"].append(std::move(value));
    }
    target["rotation"] = rotation;
    target["has_conditions"] = has_conditions;
    target["inverted_conditions"] = inverted_conditions;
    target["wall_id"] = wall_id;
    target["conditions_id"] = conditions_id;
}
