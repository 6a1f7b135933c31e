#pragma once
// Element records: the library's neutral description of one building element of the
// host model. A record holds a header (identity, type, grouping, storey, layer,
// renovation, team work, design option), the element's IFC user data and free user
// data, its geometry, its solid operations, and three holders for its attributes, its
// placement and its quantities. Hosts fill records; the library writes them as JSON for
// the web UI and reads the web UI's changes back. Records are data only.

#include "KXExport.h"
#include "documents/MaterialStruct.h"
#include "geometry/Point3DKX.h"
#include "geometry/Shape3D.h"
#include "model/IFCUserData.h"
#include "model/IJsonSerializable.h"
#include "model/KorvexUserData.h"
#include "model/TBeamHolders.h"
#include "model/TColumnHolders.h"
#include "model/TElementType.h"
#include "model/THorizontalStructureHolders.h"
#include "model/TObjectHolders.h"
#include "model/TOpeningHolders.h"
#include "model/TSolidOperations.h"
#include "model/TWallHolders.h"
#include "model/TZoneHolders.h"
#include "text/TStringId.h"

#include <json/value.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Renovation status: -1 undefined, 0 new, 1 existing, 2 demolished.
constexpr int32_t RenovationUndefined = -1;
constexpr int32_t RenovationNew = 0;
constexpr int32_t RenovationExisting = 1;
constexpr int32_t RenovationDemolished = 2;

// "new" 0, "existing" 1, "demolished" 2 (exactly); -1 for anything else.
KX_EXPORT int32_t RenovationStatusFromString(const std::string& text);

// Plain, so that the flat interface copies it whole.
struct KX_EXPORT TElementInfoHeader
{
    static constexpr int32_t NoFloor = INT_MIN;

    TStringId id; // the host's element identifier
    TElementType type = ElementTypeUnknown;
    TStringId group;
    TStringId hotlink;
    int32_t floor = NoFloor; // storey index
    int32_t layer = 0;
    int32_t renovation = RenovationExisting;
    TStringId renovation_filter;
    TStringId team_owner;
    TStringId team_lock;
    TLongStringId design_option;

    // "id", "type", "floor", "layer" and "renovation" always; the other identifiers when set.
    void ToJson(Json::Value& target) const;
    // The same object as compact JSON text (the bytes of ToJson's value written by
    // JsonUtils::WriteCompact), appended without building a value: the element lists.
    void WriteJson(std::string& out) const;
    // Absent keys keep their members. A type or renovation word that names nothing reads
    // as unknown or undefined. A too long identifier throws "Too long string ID", the
    // members read before it keeping their new values.
    void FromJson(const Json::Value& source);
};

struct KX_EXPORT TElementGeometry
{
    Point3DKX outside_normal;
    std::vector<Shape3D> shapes;
    std::vector<MaterialStruct> materials;

    // "outside_normal" {"x","y","z"}, then "shapes" and "materials" in list order, each
    // only when its list is not empty.
    void ToJson(Json::Value& target) const;
};

class KX_EXPORT TElementInfo : private NonCopyable
{
public:
    TElementInfoHeader header;
    IFCUserData ifc;
    KorvexUserData user_data;
    TElementGeometry geometry;
    TSolidOperations solid_operations;

    TElementInfo(const TStringId& id, TElementType type);
    virtual ~TElementInfo();

    // The holders, to be written with ToJson and read with FromJson; quantities are
    // only written.
    virtual IJsonDeSerializable& GetAttributes() = 0;
    virtual const IJsonDeSerializable& GetAttributes() const = 0;
    virtual IJsonDeSerializable& GetPlacement() = 0;
    virtual const IJsonDeSerializable& GetPlacement() const = 0;
    virtual const IJsonSerializable& GetQuantities() const = 0;
};

// A record of one element type with its three holders; the record classes below name
// each type's holders (windows share the door holders).
template <TElementType Type, class Attributes, class Placement, class Quantities>
class KX_EXPORT TElementInfoOf : public TElementInfo
{
public:
    Attributes attributes;
    Placement placement;
    Quantities quantities;

    explicit TElementInfoOf(const TStringId& id) : TElementInfo(id, Type) {}

    IJsonDeSerializable& GetAttributes() override { return attributes; }
    const IJsonDeSerializable& GetAttributes() const override { return attributes; }
    IJsonDeSerializable& GetPlacement() override { return placement; }
    const IJsonDeSerializable& GetPlacement() const override { return placement; }
    const IJsonSerializable& GetQuantities() const override { return quantities; }
};

using TWallInfo = TElementInfoOf<ElementTypeWall, TWallAttributesHolder, TWallPlacementHolder, TWallQuantitiesHolder>;
using TSlabInfo = TElementInfoOf<ElementTypeSlab, TSlabAttributesHolder, TSlabPlacementHolder, THorizontalStructureQuantitiesHolder>;
using TColumnInfo = TElementInfoOf<ElementTypeColumn, TColumnAttributesHolder, TColumnPlacementHolder, TColumnQuantitiesHolder>;
using TBeamInfo = TElementInfoOf<ElementTypeBeam, TBeamAttributesHolder, TBeamPlacementHolder, TBeamQuantitiesHolder>;
using TRoofInfo = TElementInfoOf<ElementTypeRoof, TRoofAttributesHolder, TRoofPlacementHolder, THorizontalStructureQuantitiesHolder>;
using TShellInfo = TElementInfoOf<ElementTypeShell, TShellAttributesHolder, TShellPlacementHolder, THorizontalStructureQuantitiesHolder>;
using TDoorInfo = TElementInfoOf<ElementTypeDoor, TDoorAttributesHolder, TDoorPlacementHolder, TDoorQuantitiesHolder>;
using TWindowInfo = TElementInfoOf<ElementTypeWindow, TDoorAttributesHolder, TDoorPlacementHolder, TDoorQuantitiesHolder>;
using TSkylightInfo = TElementInfoOf<ElementTypeSkylight, TSkylightAttributesHolder, TSkylightPlacementHolder, TSkylightQuantitiesHolder>;
using TLampInfo = TElementInfoOf<ElementTypeLamp, TLampAttributesHolder, TLampPlacementHolder, TObjectQuantitiesHolder>;
using TObjectInfo = TElementInfoOf<ElementTypeObject, TObjectAttributesHolder, TObjectPlacementHolder, TObjectQuantitiesHolder>;
using TOpeningInfo = TElementInfoOf<ElementTypeOpening, TOpeningAttributesHolder, TOpeningPlacementHolder, TDoorQuantitiesHolder>;
using TZoneInfo = TElementInfoOf<ElementTypeZone, TZoneAttributesHolder, TZonePlacementHolder, TZoneQuantitiesHolder>;

// A new record of the type's class. For walls, slabs, roofs and shells minOpeningSize
// goes into the quantities; the others ignore it. A type without a record class throws
// "Unsupported element type" (code 0) and creates nothing.
KX_EXPORT std::unique_ptr<TElementInfo> CreateElementInfo(TElementType type, const TStringId& id,
                                                          double minOpeningSize);
// The same; the new record takes the memory of spent, a record done with, when that is of
// the same class (spent is ended either way).
KX_EXPORT std::unique_ptr<TElementInfo> CreateElementInfo(TElementType type, const TStringId& id,
                                                          double minOpeningSize,
                                                          std::unique_ptr<TElementInfo> spent);
