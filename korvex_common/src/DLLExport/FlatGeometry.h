#pragma once
// Flat exports of geometry (the shapes of an element record's geometry block, and shapes,
// polygons and paths a host makes itself), of the nodes of user-data documents, and of
// material libraries. The parts of a geometry, shape or polygon are handed out as handles
// naming what holds them and where: usable while that lives and the place is still there
// (a list that grows leaves them naming the same item); an index outside its list is
// reported with the failure value.

#include "KXExport.h"
#include "documents/MaterialXMLParser.h"
#include "geometry/AABB.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"
#include "geometry/Poly3D.h"
#include "geometry/Shape3D.h"
#include "model/KorvexUserData.h"
#include "model/TElementInfo.h"

#include <tinyxml.h>

#include <cstdint>

namespace FlatInterface
{
// The handle of a record's geometry block, lent to a host: usable while the record lives.
TElementGeometry* HandOutRecordGeometry(TElementInfo& record);
} // namespace FlatInterface

extern "C"
{
    // ---- The geometry block of a record ----
    KX_EXPORT void Geometry_GetNormal(TElementGeometry* geometry, Point3DKX* out);
    KX_EXPORT void Geometry_SetNormal(TElementGeometry* geometry, const Point3DKX* in);
    KX_EXPORT int32_t Geometry_GetShapesCount(TElementGeometry* geometry);
    KX_EXPORT Shape3D* Geometry_GetShape(TElementGeometry* geometry, int32_t index);
    // Stores a copy; the caller keeps its shape.
    KX_EXPORT void Geometry_AddShape(TElementGeometry* geometry, const Shape3D* shape);

    // ---- Shapes ----
    KX_EXPORT Shape3D* Shape3D_Create();
    KX_EXPORT int32_t Shape3D_GetFacesCount(Shape3D* shape);
    KX_EXPORT Poly3D* Shape3D_GetFace(Shape3D* shape, int32_t index);
    KX_EXPORT void Shape3D_AddFace(Shape3D* shape, const Poly3D* face);
    // Compact JSON and a line feed.
    KX_EXPORT char16_t* Shape3D_ToJson(Shape3D* shape);
    // Null ignored.
    KX_EXPORT void Shape3D_Delete(Shape3D* shape);

    // ---- Polygons ----
    KX_EXPORT Poly3D* Poly3D_Create();
    KX_EXPORT void Poly3D_GetNormal(Poly3D* polygon, Point3DKX* out);
    KX_EXPORT void Poly3D_SetNormal(Poly3D* polygon, const Point3DKX* in);
    KX_EXPORT Path3D* Poly3D_GetOutline(Poly3D* polygon);
    // The outline becomes a copy of the path, points and box.
    KX_EXPORT void Poly3D_SetOutline(Poly3D* polygon, const Path3D* path);
    KX_EXPORT int32_t Poly3D_GetHolesCount(Poly3D* polygon);
    KX_EXPORT Path3D* Poly3D_GetHole(Poly3D* polygon, int32_t index);
    KX_EXPORT void Poly3D_AppendHole(Poly3D* polygon, const Path3D* hole);
    // The outline's box, recomputed.
    KX_EXPORT void Poly3D_GetAABB(Poly3D* polygon, AABB* out);
    KX_EXPORT void Poly3D_Delete(Poly3D* polygon);

    // ---- Paths ----
    KX_EXPORT Path3D* Path3D_Create();
    KX_EXPORT int32_t Path3D_GetPointCount(Path3D* path);
    KX_EXPORT void Path3D_GetPoint(Path3D* path, int32_t index, Point3DKX* out);
    // The cached box is left as it was.
    KX_EXPORT void Path3D_Append(Path3D* path, const Point3DKX* point);
    // No points, an empty box.
    KX_EXPORT void Path3D_Reset(Path3D* path);
    // The cached box, computed first when asked to or when it is empty.
    KX_EXPORT void Path3D_GetAABB(Path3D* path, bool recompute, AABB* out);
    KX_EXPORT void Path3D_Delete(Path3D* path);

    // Runs one thermal conversion of nothing; 0.
    KX_EXPORT int32_t GC_Compute();

    // ---- Nodes of user-data documents ----
    KX_EXPORT char16_t* TiXmlElement_Name(TiXmlElement* element);
    // Empty (not null) when the element has no such attribute.
    KX_EXPORT char16_t* TiXmlElement_Attribute(TiXmlElement* element, const char16_t* name);
    // The text that is the element's first child; empty when there is none.
    KX_EXPORT char16_t* TiXmlElement_TextValue(TiXmlElement* element);
    KX_EXPORT TiXmlElement* TiXmlElement_FirstChildElement(TiXmlElement* element);
    KX_EXPORT TiXmlElement* TiXmlElement_NextSibling(TiXmlElement* element);

    // ---- Material libraries ----
    KX_EXPORT CMaterialXMLParser* CMaterialXMLParser_Create();
    // 0 when the file was read, -1 when it was not.
    KX_EXPORT int32_t CMaterialXMLParser_Parse(CMaterialXMLParser* parser, const char16_t* path);
    // Copies the user data of the library element at the path ("Composites/CompositeWall[1]")
    // into the document; false, with the document unchanged, when the path leads nowhere.
    KX_EXPORT bool CMaterialXMLParser_GetUserData(CMaterialXMLParser* parser, const char16_t* path,
                                                  KorvexUserData* userData);
    KX_EXPORT void CMaterialXMLParser_Delete(CMaterialXMLParser* parser);
}
