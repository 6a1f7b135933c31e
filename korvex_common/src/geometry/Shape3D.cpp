/*
 * Applies axis operations to a shape's faces and converts the shape to and from JSON. The geometry
 * work is left to Poly3D; this level adds the lists, the edges and the shape's own attributes.
 * Output replaces whole lists in target, whereas input appends to the faces already held.
 */
#include "geometry/Shape3D.h"

#include <json/value.h>

#include <utility>

void Shape3D::SwapAxes(int first, int second)
{
    for (Poly3D& face : faces)
        face.SwapAxes(first, second);
}

void Shape3D::NegateAxis(int axis)
{
    for (Poly3D& face : faces)
        face.NegateAxis(axis);
}

void Shape3D::Transform(const double* matrix)
{
    for (Poly3D& face : faces)
        face.Transform(matrix);
}

void Shape3D::ToJson(Json::Value& target) const
{
    // An empty list leaves its key out, which FromJson reads back as no faces.
    if (!faces.empty())
    {
        Json::Value facesValue(Json::arrayValue);
        for (const Poly3D& face : faces)
        {
            Json::Value faceValue(Json::objectValue);
            face.ToJson(faceValue);
            facesValue.append(std::move(faceValue));
        }
        target["faces"] = std::move(facesValue);
    }
    if (!edges.empty())
    {
        Json::Value edgesValue(Json::arrayValue);
        for (const Edge3D& edge : edges)
        {
            Json::Value edgeValue(Json::objectValue);
            // Indexing creates the member as null; writing the coordinates into it makes it an
            // object.
            edge.beg.ToJson(edgeValue["beg"]);
            edge.end.ToJson(edgeValue["end"]);
            // Colour 0 is a colour for an edge; only the shape's colour 0 means none.
            if (edge.color >= 0)
                edgeValue["color"] = edge.color;
            edgesValue.append(std::move(edgeValue));
        }
        target["edges"] = std::move(edgesValue);
    }
    target["flags"] = Json::Value(flags);
    target["is_curved"] = (flags & FlagCurved) != 0;
    target["is_opened"] = (flags & FlagOpened) != 0;
    // Colour 0 is left out here just like -1, while material 0 below is a valid index and is
    // written.
    if (color > 0)
        target["color"] = color;
    if (material >= 0)
        target["material"] = material;
}

void Shape3D::FromJson(const Json::Value& source)
{
    for (const Json::Value& element : source["faces"])
    {
        // The face is built in place and starts with flags 0 and material -1, which Poly3D's
        // FromJson does not change.
        faces.emplace_back();
        faces.back().FromJson(element);
    }
}
