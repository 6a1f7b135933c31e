#include "DLLExport/FlatGeometry.h"

#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/FlatViews.h"
#include "DLLExport/HostText.h"
#include "geometry/GeometryConvertorContext.h"
#include "platform/SystemStrings.h"
#include "ui/MKXProgressListener.h"

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>


using namespace FlatInterface;

namespace
{
// What a _Delete of these families ended: their handles name nothing afterwards. A part of
// one (a face of a shape, say) reports its own family's text once what holds it has gone.
constexpr const char* DeletedShapeText = "The shape this handle names was deleted";
constexpr const char* DeletedPolygonText = "The polygon this handle names was deleted";
constexpr const char* DeletedPathText = "The path this handle names was deleted";
constexpr const char* DeletedParserText = "The material parser this handle names was deleted";
// A part whose place in what holds it is gone (its list holds fewer items now).
constexpr const char* ShapeNoLongerText = "The shape this handle names is no longer in its geometry";
constexpr const char* FaceNoLongerText = "The polygon this handle names is no longer in its shape";
constexpr const char* HoleNoLongerText = "The path this handle names is no longer in its polygon";

// A part of a record's geometry, a shape or a polygon handed to the host: what holds it (a
// handle) and where in it, found again at each use. So a part outlives neither what holds it
// nor its place there, and a list that grows (and moves its items) leaves it naming the same
// item.
struct GeometryPart
{
    enum class Kind
    {
        Geometry, // a record's geometry block: geometry, while record says the record lives
        Shape,    // shape index of the geometry parent
        Face,     // face index of the shape parent
        Outline,  // the outline of the polygon parent
        Hole,     // hole index of the polygon parent
    };
    Kind kind;
    const void* parent;
    int32_t index;
    TElementGeometry* geometry;
    std::shared_ptr<ViewAnchor::State> record;
};

// The parts handed out, one handle per part while it can be reached (a getter asked again
// answers the same handle), grouped by the handle whose end ends them: the shape or polygon
// the host made at the top of the chain, or the record's geometry.
class GeometryParts
{
public:
    static GeometryParts& Instance()
    {
        static GeometryParts* parts = new GeometryParts(); // used by exports until the process ends
        return *parts;
    }

    void* HandOut(const GeometryPart& part, const void* root)
    {
        const Key key{part.kind, part.kind == GeometryPart::Kind::Geometry ? part.record.get() : part.parent,
                      part.index};
        std::lock_guard<std::mutex> lock(m_mutex);
        if (const auto found = m_handles.find(key); found != m_handles.end())
            return found->second;
        auto made = std::make_unique<GeometryPart>(part);
        void* handle = HandleTable::Add(typeid(GeometryPart), made.get());
        made.release(); // the table's now, until Drop
        m_handles.emplace(key, handle);
        m_byRoot[root != nullptr ? root : handle].push_back(key);
        if (part.kind == GeometryPart::Kind::Geometry)
            m_records.emplace(part.record.get(), handle);
        return handle;
    }

    // Ends every part under root (the root's own handle, when it is a part, too).
    void Drop(const void* root)
    {
        std::vector<void*> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            TakeUnder(root, ended);
        }
        End(ended);
    }

    // Ends the parts of records that have gone (their handles would only fail).
    void DropEndedRecords()
    {
        std::vector<void*> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto record = m_records.begin(); record != m_records.end();)
            {
                if (record->first->alive)
                {
                    ++record;
                    continue;
                }
                TakeUnder(record->second, ended);
                record = m_records.erase(record);
            }
        }
        End(ended);
    }

private:
    using Key = std::tuple<GeometryPart::Kind, const void*, int32_t>;

    void TakeUnder(const void* root, std::vector<void*>& ended)
    {
        const auto under = m_byRoot.find(root);
        if (under == m_byRoot.end())
            return;
        for (const Key& key : under->second)
        {
            const auto handle = m_handles.find(key);
            ended.push_back(handle->second);
            m_handles.erase(handle);
        }
        m_byRoot.erase(under);
    }

    // Outside the lock: a use on another thread may be handing out a part meanwhile. Each
    // part goes once its uses have ended, without waiting for them.
    static void End(const std::vector<void*>& handles)
    {
        for (void* handle : handles)
            HandleTable::End(handle, typeid(GeometryPart),
                             [](void* part) { delete static_cast<GeometryPart*>(part); });
    }

    std::mutex m_mutex;
    std::map<Key, void*> m_handles;
    std::unordered_map<const void*, std::vector<Key>> m_byRoot;
    std::unordered_map<const ViewAnchor::State*, void*> m_records;
};

// What a handle of a shape, polygon or path names: the object the host made (made), a part
// (part), or neither when it has ended. A value the library never handed out is refused.
struct Found
{
    void* made = nullptr;
    const GeometryPart* part = nullptr;
};

Found Look(const void* handle, const std::type_info& made, const char* what)
{
    if (handle == nullptr)
        ThrowNull(what);
    if (!HandleTable::IsHandle(handle))
        throw KXException(UnknownHandleText);
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    const HandleTable::Use use = HandleTable::Find(handle, {&made, &typeid(GeometryPart)}, &miss);
    if (!use)
    {
        if (miss == HandleTable::Miss::Unknown)
            throw KXException(UnknownHandleText);
        return {};
    }
    if (use.Kind() == made)
        return {use.Get(), nullptr};
    return {nullptr, static_cast<const GeometryPart*>(use.Get())};
}

// The part of kind a handle names, null when it (or what holds it) has ended.
const GeometryPart* PartOfKind(const Found& named, GeometryPart::Kind kind)
{
    if (named.part != nullptr && named.part->kind != kind)
        throw KXException(UnknownHandleText);
    return named.part;
}

template <typename List> auto* Place(List& list, int32_t index, const char* noLongerText)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        throw KXException(noLongerText);
    return &list[static_cast<size_t>(index)];
}

// Each resolves a handle to its object, or null when the object or what holds it has gone.
TElementGeometry* GeometryIfAlive(const void* handle)
{
    const Found named = Look(handle, typeid(GeometryPart), "geometry handle");
    const GeometryPart* part = named.part != nullptr ? named.part : static_cast<const GeometryPart*>(named.made);
    if (part == nullptr)
        return nullptr;
    if (part->kind != GeometryPart::Kind::Geometry)
        throw KXException(UnknownHandleText);
    return part->record->alive ? part->geometry : nullptr;
}

Shape3D* ShapeIfAlive(const void* handle)
{
    const Found named = Look(handle, typeid(Shape3D), "shape handle");
    if (named.made != nullptr)
        return static_cast<Shape3D*>(named.made);
    const GeometryPart* part = PartOfKind(named, GeometryPart::Kind::Shape);
    if (part == nullptr)
        return nullptr;
    TElementGeometry* geometry = GeometryIfAlive(part->parent);
    return geometry != nullptr ? Place(geometry->shapes, part->index, ShapeNoLongerText) : nullptr;
}

Poly3D* PolygonIfAlive(const void* handle)
{
    const Found named = Look(handle, typeid(Poly3D), "polygon handle");
    if (named.made != nullptr)
        return static_cast<Poly3D*>(named.made);
    const GeometryPart* part = PartOfKind(named, GeometryPart::Kind::Face);
    if (part == nullptr)
        return nullptr;
    Shape3D* shape = ShapeIfAlive(part->parent);
    return shape != nullptr ? Place(shape->faces, part->index, FaceNoLongerText) : nullptr;
}

Path3D* PathIfAlive(const void* handle)
{
    const Found named = Look(handle, typeid(Path3D), "path handle");
    if (named.made != nullptr)
        return static_cast<Path3D*>(named.made);
    if (named.part == nullptr)
        return nullptr;
    if (named.part->kind != GeometryPart::Kind::Outline && named.part->kind != GeometryPart::Kind::Hole)
        throw KXException(UnknownHandleText);
    Poly3D* polygon = PolygonIfAlive(named.part->parent);
    if (polygon == nullptr)
        return nullptr;
    if (named.part->kind == GeometryPart::Kind::Outline)
        return &polygon->outline;
    return Place(polygon->holes, named.part->index, HoleNoLongerText);
}

TElementGeometry& Geometry(const TElementGeometry* geometry)
{
    if (TElementGeometry* found = GeometryIfAlive(geometry))
        return *found;
    throw KXException(ViewedObjectDeletedText);
}

Shape3D& Shape(const Shape3D* shape)
{
    if (Shape3D* found = ShapeIfAlive(shape))
        return *found;
    throw KXException(DeletedShapeText);
}

Poly3D& Polygon(const Poly3D* polygon)
{
    if (Poly3D* found = PolygonIfAlive(polygon))
        return *found;
    throw KXException(DeletedPolygonText);
}

Path3D& Path(const Path3D* path)
{
    if (Path3D* found = PathIfAlive(path))
        return *found;
    throw KXException(DeletedPathText);
}

// The handle whose end ends what parent holds: the shape or polygon the host made at the top
// of its chain, or the record's geometry.
const void* RootOf(const void* parent)
{
    const HandleTable::Use use = HandleTable::Find(parent, {&typeid(GeometryPart)});
    if (!use)
        return parent; // made by the host
    const auto* part = static_cast<const GeometryPart*>(use.Get());
    return part->kind == GeometryPart::Kind::Geometry ? parent : RootOf(part->parent);
}

// A part of parent (checked by the caller), as its handle.
template <class Handle> Handle* PartHandle(GeometryPart::Kind kind, const void* parent, int32_t index)
{
    return reinterpret_cast<Handle*>(
        GeometryParts::Instance().HandOut(GeometryPart{kind, parent, index, nullptr, nullptr}, RootOf(parent)));
}

// The _Delete of a shape, polygon or path the host made: a part is not the host's to end (it
// ends with what holds it); the parts of the deleted one end with it.
template <class Made> void DeleteMade(const void* handle, const char* endedText)
{
    if (HandedOutAs(handle, {&typeid(GeometryPart)}))
        throw KXException(NotCreatedText);
    // Its parts go at once (each once its own uses end); a use of a part holds its root too.
    if (Released<Made>(handle, endedText))
        GeometryParts::Instance().Drop(handle);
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

namespace FlatInterface
{
TElementGeometry* HandOutRecordGeometry(TElementInfo& record)
{
    GeometryParts& parts = GeometryParts::Instance();
    parts.DropEndedRecords();
    return static_cast<TElementGeometry*>(parts.HandOut(
        GeometryPart{GeometryPart::Kind::Geometry, nullptr, 0, &record.geometry, record.user_data.GetViewAnchor().Watch()},
        nullptr));
}
} // namespace FlatInterface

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
    return Guard<Shape3D*>(nullptr,
                           [&]
                           {
                               ItemAt(Geometry(geometry).shapes, index);
                               return PartHandle<Shape3D>(GeometryPart::Kind::Shape, geometry, index);
                           });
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
    return Guard<Poly3D*>(nullptr,
                          [&]
                          {
                              ItemAt(Shape(shape).faces, index);
                              return PartHandle<Poly3D>(GeometryPart::Kind::Face, shape, index);
                          });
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
    Guard([&] { DeleteMade<Shape3D>(shape, DeletedShapeText); });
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
    return Guard<Path3D*>(nullptr,
                          [&]
                          {
                              Polygon(polygon);
                              return PartHandle<Path3D>(GeometryPart::Kind::Outline, polygon, 0);
                          });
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
    return Guard<Path3D*>(nullptr,
                          [&]
                          {
                              ItemAt(Polygon(polygon).holes, index);
                              return PartHandle<Path3D>(GeometryPart::Kind::Hole, polygon, index);
                          });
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
    Guard([&] { DeleteMade<Poly3D>(polygon, DeletedPolygonText); });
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
    Guard([&] { DeleteMade<Path3D>(path, DeletedPathText); });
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
    Guard([&] { Released<CMaterialXMLParser>(parser, DeletedParserText); });
}
