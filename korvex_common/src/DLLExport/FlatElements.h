#pragma once
// Flat exports of element records. A managed host receives records as handles from its
// element callbacks and exchanges their header, attributes, placement and quantities as
// plain structures of fixed layout (DLLExport/FlatLayouts.h), copied byte for byte. The
// handle fields of those structures lead back into the record's lists, which grow through
// the list exports here.
//
// Records and the parts their structures lead to are handles (DLLExport/RecordHandles.h),
// never addresses. What the exports refuse, reported to the exception callback with nothing
// changed: a null record, structure or handle; a handle that is not the export's own (of
// another family, of another part of a record, one that has ended, a value the library never
// handed out); a record of another class than the export's (door and window exports take
// either record, as do roof and shell exports); an index outside its list; an identifier that
// fills its buffer without a terminating NUL. A Set keeps the record's own handles whatever
// the structure carries, and takes any non-zero byte of a bool field as true.

#include "KXExport.h"
#include "geometry/Shape3D.h"
#include "model/TElementInfo.h"

#include <cstdint>

extern "C"
{
    // ---- The record ----
    KX_EXPORT void TElementInfo_GetHeader(TElementInfo* record, TElementInfoHeader* out);
    // The identifier and the type included.
    KX_EXPORT void TElementInfo_SetHeader(TElementInfo* record, const TElementInfoHeader* in);
    // Parts of the record, valid while it lives; never freed by the host.
    KX_EXPORT TElementGeometry* TElementInfo_GetGeometry(TElementInfo* record);
    KX_EXPORT IFCUserData* TElementInfo_GetIFC(TElementInfo* record);
    KX_EXPORT KorvexUserData* TElementInfo_GetUserData(TElementInfo* record);

    // ---- Attributes, placement and quantities by element type ----
    KX_EXPORT void WallInfo_GetAttributes(TElementInfo* record, TWallAttributes* out);
    KX_EXPORT void WallInfo_SetAttributes(TElementInfo* record, const TWallAttributes* in);
    KX_EXPORT void WallInfo_GetPlacement(TElementInfo* record, TWallPlacement* out);
    KX_EXPORT void WallInfo_SetPlacement(TElementInfo* record, const TWallPlacement* in);
    KX_EXPORT void WallInfo_GetQuantities(TElementInfo* record, TWallQuantities* out);
    KX_EXPORT void WallInfo_SetQuantities(TElementInfo* record, const TWallQuantities* in);

    KX_EXPORT void SlabInfo_GetAttributes(TElementInfo* record, TSlabAttributes* out);
    KX_EXPORT void SlabInfo_SetAttributes(TElementInfo* record, const TSlabAttributes* in);
    KX_EXPORT void SlabInfo_GetPlacement(TElementInfo* record, TSlabPlacement* out);
    KX_EXPORT void SlabInfo_SetPlacement(TElementInfo* record, const TSlabPlacement* in);
    KX_EXPORT void SlabInfo_GetQuantities(TElementInfo* record, THorizontalStructureQuantities* out);
    KX_EXPORT void SlabInfo_SetQuantities(TElementInfo* record, const THorizontalStructureQuantities* in);

    // Roof and shell exports take either record: the number at 204 is the roof type or
    // the shell type, by the record's class.
    KX_EXPORT void RoofInfo_GetAttributes(TElementInfo* record, TRoofAttributes* out);
    KX_EXPORT void RoofInfo_SetAttributes(TElementInfo* record, const TRoofAttributes* in);
    KX_EXPORT void RoofInfo_GetPlacement(TElementInfo* record, TRoofPlacement* out);
    KX_EXPORT void RoofInfo_SetPlacement(TElementInfo* record, const TRoofPlacement* in);
    KX_EXPORT void RoofInfo_GetQuantities(TElementInfo* record, THorizontalStructureQuantities* out);
    KX_EXPORT void RoofInfo_SetQuantities(TElementInfo* record, const THorizontalStructureQuantities* in);
    KX_EXPORT void ShellInfo_GetAttributes(TElementInfo* record, TShellAttributes* out);
    KX_EXPORT void ShellInfo_SetAttributes(TElementInfo* record, const TShellAttributes* in);
    KX_EXPORT void ShellInfo_GetPlacement(TElementInfo* record, TShellPlacement* out);
    KX_EXPORT void ShellInfo_SetPlacement(TElementInfo* record, const TShellPlacement* in);
    KX_EXPORT void ShellInfo_GetQuantities(TElementInfo* record, THorizontalStructureQuantities* out);
    KX_EXPORT void ShellInfo_SetQuantities(TElementInfo* record, const THorizontalStructureQuantities* in);

    KX_EXPORT void BeamInfo_GetAttributes(TElementInfo* record, TBeamAttributes* out);
    KX_EXPORT void BeamInfo_SetAttributes(TElementInfo* record, const TBeamAttributes* in);
    KX_EXPORT void BeamInfo_GetPlacement(TElementInfo* record, TBeamPlacement* out);
    KX_EXPORT void BeamInfo_SetPlacement(TElementInfo* record, const TBeamPlacement* in);
    KX_EXPORT void BeamInfo_GetQuantities(TElementInfo* record, TBeamQuantities* out);
    KX_EXPORT void BeamInfo_SetQuantities(TElementInfo* record, const TBeamQuantities* in);

    KX_EXPORT void ColumnInfo_GetAttributes(TElementInfo* record, TColumnAttributes* out);
    KX_EXPORT void ColumnInfo_SetAttributes(TElementInfo* record, const TColumnAttributes* in);
    KX_EXPORT void ColumnInfo_GetPlacement(TElementInfo* record, TColumnPlacement* out);
    KX_EXPORT void ColumnInfo_SetPlacement(TElementInfo* record, const TColumnPlacement* in);
    KX_EXPORT void ColumnInfo_GetQuantities(TElementInfo* record, TColumnQuantities* out);
    KX_EXPORT void ColumnInfo_SetQuantities(TElementInfo* record, const TColumnQuantities* in);

    // Door and window exports take either record.
    KX_EXPORT void DoorInfo_GetAttributes(TElementInfo* record, TDoorAttributes* out);
    KX_EXPORT void DoorInfo_SetAttributes(TElementInfo* record, const TDoorAttributes* in);
    KX_EXPORT void DoorInfo_GetPlacement(TElementInfo* record, TDoorPlacement* out);
    KX_EXPORT void DoorInfo_SetPlacement(TElementInfo* record, const TDoorPlacement* in);
    KX_EXPORT void DoorInfo_GetQuantities(TElementInfo* record, TDoorQuantities* out);
    KX_EXPORT void DoorInfo_SetQuantities(TElementInfo* record, const TDoorQuantities* in);
    KX_EXPORT void WindowInfo_GetAttributes(TElementInfo* record, TDoorAttributes* out);
    KX_EXPORT void WindowInfo_SetAttributes(TElementInfo* record, const TDoorAttributes* in);
    KX_EXPORT void WindowInfo_GetPlacement(TElementInfo* record, TDoorPlacement* out);
    KX_EXPORT void WindowInfo_SetPlacement(TElementInfo* record, const TDoorPlacement* in);
    KX_EXPORT void WindowInfo_GetQuantities(TElementInfo* record, TDoorQuantities* out);
    KX_EXPORT void WindowInfo_SetQuantities(TElementInfo* record, const TDoorQuantities* in);

    // A skylight is placed by its roof: its placement exports copy nothing.
    KX_EXPORT void SkylightInfo_GetAttributes(TElementInfo* record, TSkylightAttributes* out);
    KX_EXPORT void SkylightInfo_SetAttributes(TElementInfo* record, const TSkylightAttributes* in);
    KX_EXPORT void SkylightInfo_GetPlacement(TElementInfo* record, TSkylightPlacement* out);
    KX_EXPORT void SkylightInfo_SetPlacement(TElementInfo* record, const TSkylightPlacement* in);
    KX_EXPORT void SkylightInfo_GetQuantities(TElementInfo* record, TSkylightQuantities* out);
    KX_EXPORT void SkylightInfo_SetQuantities(TElementInfo* record, const TSkylightQuantities* in);

    KX_EXPORT void LampInfo_GetAttributes(TElementInfo* record, TLampAttributes* out);
    KX_EXPORT void LampInfo_SetAttributes(TElementInfo* record, const TLampAttributes* in);
    KX_EXPORT void LampInfo_GetPlacement(TElementInfo* record, TLampPlacement* out);
    KX_EXPORT void LampInfo_SetPlacement(TElementInfo* record, const TLampPlacement* in);
    KX_EXPORT void LampInfo_GetQuantities(TElementInfo* record, TObjectQuantities* out);
    KX_EXPORT void LampInfo_SetQuantities(TElementInfo* record, const TObjectQuantities* in);

    KX_EXPORT void ObjectInfo_GetAttributes(TElementInfo* record, TObjectAttributes* out);
    KX_EXPORT void ObjectInfo_SetAttributes(TElementInfo* record, const TObjectAttributes* in);
    KX_EXPORT void ObjectInfo_GetPlacement(TElementInfo* record, TObjectPlacement* out);
    KX_EXPORT void ObjectInfo_SetPlacement(TElementInfo* record, const TObjectPlacement* in);
    KX_EXPORT void ObjectInfo_GetQuantities(TElementInfo* record, TObjectQuantities* out);
    KX_EXPORT void ObjectInfo_SetQuantities(TElementInfo* record, const TObjectQuantities* in);

    KX_EXPORT void OpeningInfo_GetAttributes(TElementInfo* record, TOpeningAttributes* out);
    KX_EXPORT void OpeningInfo_SetAttributes(TElementInfo* record, const TOpeningAttributes* in);
    KX_EXPORT void OpeningInfo_GetPlacement(TElementInfo* record, TOpeningPlacement* out);
    KX_EXPORT void OpeningInfo_SetPlacement(TElementInfo* record, const TOpeningPlacement* in);
    KX_EXPORT void OpeningInfo_GetQuantities(TElementInfo* record, TDoorQuantities* out);
    KX_EXPORT void OpeningInfo_SetQuantities(TElementInfo* record, const TDoorQuantities* in);

    KX_EXPORT void ZoneInfo_GetAttributes(TElementInfo* record, TZoneAttributes* out);
    KX_EXPORT void ZoneInfo_SetAttributes(TElementInfo* record, const TZoneAttributes* in);
    // The host's zone placement is HostZonePlacementSize bytes: the handle and the two
    // positions (bytes 0 to 39) are written, the rest is zeroed. The record's lists stay
    // the record's, reached through the handle.
    KX_EXPORT void ZoneInfo_GetPlacement(TElementInfo* record, void* out);
    // Takes the two positions (bytes 8 to 39) only.
    KX_EXPORT void ZoneInfo_SetPlacement(TElementInfo* record, const void* in);
    KX_EXPORT void ZoneInfo_GetQuantities(TElementInfo* record, TZoneQuantities* out);
    KX_EXPORT void ZoneInfo_SetQuantities(TElementInfo* record, const TZoneQuantities* in);

    // ---- Lists of a record, by the handles its structures carry ----
    KX_EXPORT void TElementPlacement_AddRelation(TElementPlacement* placement,
                                                 const TElementRelation* relation);
    // The stored layer, valid until the next layer is added.
    KX_EXPORT TLayerQuantity* TCompositeQuantities_AddLayer(TCompositeQuantities* quantities,
                                                            const TLayerQuantity* layer);
    KX_EXPORT void BeamInfo_AddAttributesSegment(std::vector<TBeamSegmentAttributes>* segments,
                                                 const TBeamSegmentAttributes* segment);
    KX_EXPORT void BeamInfo_AddQuantitiesSegment(std::vector<TBeamSegmentQuantity>* segments,
                                                 const TBeamSegmentQuantity* segment);
    KX_EXPORT void ColumnInfo_AddAttributeSegment(std::vector<TColumnSegmentAttributes>* segments,
                                                  const TColumnSegmentAttributes* segment);
    KX_EXPORT void ColumnInfo_AddQuantitySegment(std::vector<TColumnSegmentQuantity>* segments,
                                                 const TColumnSegmentQuantity* segment);
    KX_EXPORT void ZonePlacement_AddRelatedWallPart(TZonePlacement* placement, const TZoneWallPart* part);
    KX_EXPORT void ZonePlacement_AddRelatedBeamPart(TZonePlacement* placement, const TZoneBeamPart* part);
    // Appends the identifier to the list kept under the element type.
    KX_EXPORT void ZonePlacement_AddRelatedElement(TZonePlacement* placement, int32_t type,
                                                   const TStringId* id);

    // ---- Library-part parameters (the parameters handle of object and opening attributes) ----
    KX_EXPORT int32_t ObjectParameters_GetParametersCount(TParametersStorage* parameters);
    KX_EXPORT void ObjectParameters_GetParameter(TParametersStorage* parameters, int32_t index,
                                                 TParameter* out);
    // Null for an empty name.
    KX_EXPORT char16_t* ObjectParameters_GetName(TParametersStorage* parameters, int32_t index);
    KX_EXPORT double ObjectParameters_GetRealValue(TParametersStorage* parameters, int32_t index);
    // Empty (not null) for an index that names no text.
    KX_EXPORT char16_t* ObjectParameters_GetStringValue(TParametersStorage* parameters, int32_t index);
    KX_EXPORT void ObjectParameters_AddParameter(TParametersStorage* parameters, const TParameter* parameter);
    // The index of the stored value.
    KX_EXPORT int32_t ObjectParameters_AddRealValue(TParametersStorage* parameters, double value);
    // Null text is stored as empty text.
    KX_EXPORT int32_t ObjectParameters_AddStringValue(TParametersStorage* parameters, const char16_t* text);
}

// Bytes of the zone placement structure a host lays out (a standard map of the host's
// platform ends it).
constexpr size_t HostZonePlacementSize = 128;
// Bytes of it that are plain data: the handle, then from byte 8 the two positions.
constexpr size_t HostZonePlacementPlainSize = 40;
constexpr size_t HostZonePlacementPositions = 8;
