#include "DLLExport/FlatGeometry.h"

#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/FlatViews.h"
#include "DLLExport/HostText.h"
#include "geometry/GeometryConvertorContext.h"
#include "platform/SystemStrings.h"
#include "ui/MKXProgressListener.h"

#include <json/value.h>


using namespace FlatInterface;

namespace
{
TElementGeometry& Geometry(TElementGeometry* geometry)
{
    return Required(geometry, "geometry handle");
}

// What a _Delete of these families ended: their handles name nothing afterwards.
constexpr const char* DeletedShapeText = "The shape this handle names was deleted";
constexpr const char* DeletedPolygonText = "The polygon this handle names was deleted";
constexpr const char* DeletedPathText = "The path this handle names was deleted";
constexpr const char* DeletedParserText = "The material parser this handle names was deleted";

// A shape, polygon or path the host made (a handle), or one the library lends by address: an
// item of a record's geometry, of a shape or of a polygon.
Shape3D& Shape(const Shape3D* shape)
{
    return MadeOrLent<Shape3D>(shape, "shape handle", DeletedShapeText);
}

Poly3D& Polygon(const Poly3D* polygon)
{
    return MadeOrLent<Poly3D>(polygon, "polygon handle", DeletedPolygonText);
}

Path3D& Path(const Path3D* path)
{
    return MadeOrLent<Path3D>(path, "path handle", DeletedPathText);
}

// An element handed out and still in its document.
TiXmlElement& Element(TiXmlElement* element)
{
    return ElementOf(element);
}

// Only CMaterialXMLParser_Create makes one.
CMaterialXMLParser& Parser(CMaterialXMLParser* parser)
{
    if (parser == nullptr)
        ThrowNull("material parser handle");
    return Named<CMaterialXMLParser>(parser, "material parser handle", DeletedParserText);
}

template <typename List> int32_t Count(const List& list)
{
    return static_cast<int32_t>(list.size());
}
} // namespace

// ---- The geometry block of a record -----------------------------------------------------

void Geometry_GetNormal(TElementGeometry* geometry, Point3DKX* out)
{
    Guard([&] { Required(out, "point") = Geometry(geometry).outside_normal; });
}

void Geometry_SetNormal(TElementGeometry* geometry, const Point3DKX* in)
{
    Guard([&] { Geometry(geometry).outside_normal = Required(in, "point"); });
}

int32_t Geometry_GetShapesCount(TElementGeometry* geometry)
{
    return Guard<int32_t>(0, [&] { return Count(Geometry(geometry).shapes); });
}

Shape3D* Geometry_GetShape(TElementGeometry* geometry, int32_t index)
{
    return Guard<Shape3D*>(nullptr, [&] { return &ItemAt(Geometry(geometry).shapes, index); });
}

void Geometry_AddShape(TElementGeometry* geometry, const Shape3D* shape)
{
    Guard([&] { Geometry(geometry).shapes.push_back(Shape(shape)); });
}

// ---- Shapes -----------------------------------------------------------------------------

Shape3D* Shape3D_Create()
{
    return Guard<Shape3D*>(nullptr, [] { return HandOutNew<Shape3D>(); });
}

int32_t Shape3D_GetFacesCount(Shape3D* shape)
{
    return Guard<int32_t>(0, [&] { return Count(Shape(shape).faces); });
}

Poly3D* Shape3D_GetFace(Shape3D* shape, int32_t index)
{
    return Guard<Poly3D*>(nullptr, [&] { return &ItemAt(Shape(shape).faces, index); });
}

void Shape3D_AddFace(Shape3D* shape, const Poly3D* face)
{
    Guard([&] { Shape(shape).faces.push_back(Polygon(face)); });
}

char16_t* Shape3D_ToJson(Shape3D* shape)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           Json::Value json(Json::objectValue);
                           Shape(shape).ToJson(json);
                           return JsonToHostString(json);
                       });
}

void Shape3D_Delete(Shape3D* shape)
{
    // Shape3D_Create makes exactly a Shape3D, which has no virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    Guard([&] { delete MadeReleased<Shape3D>(shape, DeletedShapeText); });
#pragma GCC diagnostic pop
}

// ---- Polygons ---------------------------------------------------------------------------

Poly3D* Poly3D_Create()
{
    return Guard<Poly3D*>(nullptr, [] { return HandOutNew<Poly3D>(); });
}

void Poly3D_GetNormal(Poly3D* polygon, Point3DKX* out)
{
    Guard([&] { Required(out, "point") = Polygon(polygon).normal; });
}

void Poly3D_SetNormal(Poly3D* polygon, const Point3DKX* in)
{
    Guard([&] { Polygon(polygon).normal = Required(in, "point"); });
}

Path3D* Poly3D_GetOutline(Poly3D* polygon)
{
    return Guard<Path3D*>(nullptr, [&] { return &Polygon(polygon).outline; });
}

void Poly3D_SetOutline(Poly3D* polygon, const Path3D* path)
{
    Guard([&] { Polygon(polygon).outline = Path(path); });
}

int32_t Poly3D_GetHolesCount(Poly3D* polygon)
{
    return Guard<int32_t>(0, [&] { return Count(Polygon(polygon).holes); });
}

Path3D* Poly3D_GetHole(Poly3D* polygon, int32_t index)
{
    return Guard<Path3D*>(nullptr, [&] { return &ItemAt(Polygon(polygon).holes, index); });
}

void Poly3D_AppendHole(Poly3D* polygon, const Path3D* hole)
{
    Guard([&] { Polygon(polygon).holes.push_back(Path(hole)); });
}

void Poly3D_GetAABB(Poly3D* polygon, AABB* out)
{
    Guard([&] { Required(out, "box") = Polygon(polygon).GetAABB(); });
}

void Poly3D_Delete(Poly3D* polygon)
{
    Guard([&] { delete MadeReleased<Poly3D>(polygon, DeletedPolygonText); });
}

// ---- Paths ------------------------------------------------------------------------------

Path3D* Path3D_Create()
{
    return Guard<Path3D*>(nullptr, [] { return HandOutNew<Path3D>(); });
}

int32_t Path3D_GetPointCount(Path3D* path)
{
    return Guard<int32_t>(0, [&] { return Count(Path(path)); });
}

void Path3D_GetPoint(Path3D* path, int32_t index, Point3DKX* out)
{
    Guard([&] { Required(out, "point") = ItemAt(Path(path), index); });
}

void Path3D_Append(Path3D* path, const Point3DKX* point)
{
    Guard([&] { Path(path).push_back(Required(point, "point")); });
}

void Path3D_Reset(Path3D* path)
{
    Guard(
        [&]
        {
            Path3D& points = Path(path);
            points.clear();
            points.box.Reset();
        });
}

void Path3D_GetAABB(Path3D* path, bool recompute, AABB* out)
{
    Guard([&] { Required(out, "box") = Path(path).GetAABB(recompute); });
}

void Path3D_Delete(Path3D* path)
{
    Guard([&] { delete MadeReleased<Path3D>(path, DeletedPathText); });
}

int32_t GC_Compute()
{
    return Guard<int32_t>(-1,
                          []
                          {
                              GeometryConvertorContext context;
                              context.Compute();
                              return 0;
                          });
}

// ---- Nodes of user-data documents -------------------------------------------------------

char16_t* TiXmlElement_Name(TiXmlElement* element)
{
    return Guard<BSTR>(nullptr, [&] { return Utf8ToSystemString(Element(element).ValueStr()); });
}

char16_t* TiXmlElement_Attribute(TiXmlElement* element, const char16_t* name)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           const char* value =
                               Element(element).Attribute(Utf8FromHost(name, "attribute name").c_str());
                           return Utf8ToSystemString(value != nullptr ? value : "");
                       });
}

char16_t* TiXmlElement_TextValue(TiXmlElement* element)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           const TiXmlNode* first = Element(element).FirstChild();
                           const TiXmlText* text = first != nullptr ? first->ToText() : nullptr;
                           return Utf8ToSystemString(text != nullptr ? text->ValueStr() : std::string());
                       });
}

TiXmlElement* TiXmlElement_FirstChildElement(TiXmlElement* element)
{
    return Guard<TiXmlElement*>(nullptr,
                                [&]
                                {
                                    ViewHold hold;
                                    TiXmlElement& parent = ElementOf(element, &hold);
                                    return HandOutElement(hold, parent.FirstChildElement());
                                });
}

TiXmlElement* TiXmlElement_NextSibling(TiXmlElement* element)
{
    return Guard<TiXmlElement*>(nullptr,
                                [&]
                                {
                                    ViewHold hold;
                                    TiXmlElement& sibling = ElementOf(element, &hold);
                                    return HandOutElement(hold, sibling.NextSiblingElement());
                                });
}

// ---- Material libraries -----------------------------------------------------------------

CMaterialXMLParser* CMaterialXMLParser_Create()
{
    return Guard<CMaterialXMLParser*>(nullptr,
                                      [] { return HandOutNew<CMaterialXMLParser>(); });
}

int32_t CMaterialXMLParser_Parse(CMaterialXMLParser* parser, const char16_t* path)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              CMaterialXMLParser& reader = Parser(parser);
                              CKXDummyProgressListener listener;
                              return reader.Parse(WideFromHost(path, "path"), listener) != nullptr ? 0 : -1;
                          });
}

bool CMaterialXMLParser_GetUserData(CMaterialXMLParser* parser, const char16_t* path,
                                    KorvexUserData* userData)
{
    return Guard<bool>(false,
                       [&]
                       {
                           CMaterialXMLParser& reader = Parser(parser);
                           KorvexUserData& target = DocumentOf(userData);
                           const std::wstring element = WideFromHost(path, "path");
                           // Its sections are written anew: the handles into them look again.
                           target.GetViewAnchor().NoteRemoval();
                           return reader.GetUserData(element, target);
                       });
}

void CMaterialXMLParser_Delete(CMaterialXMLParser* parser)
{
    Guard([&] { delete MadeReleased<CMaterialXMLParser>(parser, DeletedParserText); });
}
