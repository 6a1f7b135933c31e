// The C header for host authors (KorvexFlat.h) declares the plain structures of the flat
// interface apart from the library's own classes; here, at compile time, each of its
// structures is held to the class the exports copy: the same size and every field at the
// same offset. The exports' own headers are not included: their C declarations would
// meet the header's.

#include "KXVersion.h"
#include "KorvexFlat.h"
#include "geometry/AABB.h"
#include "geometry/Point3DKX.h"
#include "model/ElementSynchronisationInfo.h"
#include "model/TElementInfo.h"
#include "model/TParametersStorage.h"
#include "text/TLang.h"
#include "ui/CProgressWindowCS.h"

#include <cstddef>

// Structures that extend a base are no standard layout; g++ lays single inheritance out as
// the base followed by the members, and offsetof reads those offsets correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

#define SAME_SIZE(Type) static_assert(sizeof(korvex_flat::Type) == sizeof(::Type), #Type " differs in size")
// For a structure that has one name in the C header and another in the library. The :: prefix
// picks the library's global class, the korvex_flat one the header's declaration; both names go
// into the message, so a failing build says which pair differs.
#define SAME_SIZE_AS(CType, Type)                                                                            \
    static_assert(sizeof(korvex_flat::CType) == sizeof(::Type), #CType " differs in size from " #Type)
// Compares where a field starts, not its type or width: a field that changes type without moving
// passes, so types have to be kept equal by hand. offsetof also takes a path as cField, such as
// data.array.rows. A mismatch of TRange reads "TRange.max is not where TMinMax::max is".
#define SAME_AT(CType, cField, Type, field)                                                                  \
    static_assert(offsetof(korvex_flat::CType, cField) == offsetof(::Type, field),                           \
                  #CType "." #cField " is not where " #Type "::" #field " is")
// For a field spelled alike on both sides. One name serves for both declarations, so renaming the
// field in only one of them stops the build until the line becomes a SAME_AT with both names.
#define SAME(Type, field) SAME_AT(Type, field, Type, field)

namespace
{
// Each line is a static_assert, a declaration that leaves nothing to run, so it can stand in a
// namespace without a function. The results hold for the compiler and platform that build this
// file; a host compiled with other packing or alignment settings is not covered. These three are
// compared by size alone.
SAME_SIZE(TStringId);
SAME_SIZE(TLongStringId);
SAME_SIZE(KXVersion);
// The header's TStructureRef stands for the library's TElementStructure, so both the size and the
// field line need the two names.
SAME_SIZE_AS(TStructureRef, TElementStructure);
SAME_AT(TStructureRef, structure_id, TElementStructure, structure_id);
SAME_SIZE(TGrossNet);
SAME(TGrossNet, gross);
SAME_SIZE_AS(TRange, TMinMax);
// Anything put before max on one side only moves it and fails here, unless it fits into padding.
SAME_AT(TRange, max, TMinMax, max);
SAME_SIZE(Point3DKX);
// Equal sizes and an equal offset of z leave the same room from z to the end on both sides. Were
// the point three doubles, that would be 24 - 16 = 8 bytes.
SAME(Point3DKX, z);
SAME_SIZE(AABB);
SAME(AABB, max);
// A reserved field is held like any other: offsetof needs the name on both sides, so it cannot be
// dropped from one declaration alone.
SAME(AABB, reserved);

// A field inserted on one side shifts those behind it, so the first failing line of a block points
// near the change. Padding can hide an insertion, though: in a structure of an int32_t and a
// double, the double usually lies at 8 and the size is 16, and a second int32_t put between them
// changes neither. Give every new field a line of its own.
SAME_SIZE(TElementInfoHeader);
SAME(TElementInfoHeader, type);
SAME(TElementInfoHeader, group);
SAME(TElementInfoHeader, hotlink);
SAME(TElementInfoHeader, floor);
SAME(TElementInfoHeader, layer);
SAME(TElementInfoHeader, renovation);
SAME(TElementInfoHeader, renovation_filter);
SAME(TElementInfoHeader, team_owner);
SAME(TElementInfoHeader, team_lock);
SAME(TElementInfoHeader, design_option);
SAME_SIZE(TElementRelation);
SAME(TElementRelation, id);
SAME_SIZE(TLayerQuantity);
SAME(TLayerQuantity, surface);
SAME(TLayerQuantity, building_material);
SAME(TLayerQuantity, component);

SAME_SIZE(TWallAttributes);
SAME(TWallAttributes, contour_line);
SAME(TWallAttributes, contour_pen_3d);
SAME(TWallAttributes, below_view_line);
SAME(TWallAttributes, structure);
SAME(TWallAttributes, wall_type);
SAME(TWallAttributes, has_doors);
SAME(TWallAttributes, has_windows);
SAME_SIZE(TWallPlacement);
SAME(TWallPlacement, beg_x);
SAME(TWallPlacement, beg_y);
SAME(TWallPlacement, end_x);
SAME(TWallPlacement, end_y);
SAME(TWallPlacement, height);
SAME(TWallPlacement, offset_from_outside);
SAME(TWallPlacement, offset);
SAME(TWallPlacement, bottom_offset);
SAME(TWallPlacement, top_offset);
SAME(TWallPlacement, slant_alpha);
SAME(TWallPlacement, slant_beta);
SAME(TWallPlacement, thickness);
// SAME looks for exactly this spelling in both declarations, so a rename has to be made in the
// header and the library class together, and it changes the name that host sources use.
SAME(TWallPlacement, thicknes_end);
SAME(TWallPlacement, mirrored);
SAME_SIZE(TWallQuantities);
SAME(TWallQuantities, perimeter);
SAME(TWallQuantities, area);
SAME(TWallQuantities, length);
SAME(TWallQuantities, height);
SAME(TWallQuantities, thickness);
SAME(TWallQuantities, interior_surface);
SAME(TWallQuantities, exterior_surface);
SAME(TWallQuantities, edge_surface);
SAME(TWallQuantities, min_opening_size);
SAME(TWallQuantities, composite_quantities);

SAME_SIZE(TSlabAttributes);
SAME(TSlabAttributes, contour_line);
SAME(TSlabAttributes, contour_section_pen);
SAME(TSlabAttributes, floor_fill_pen);
SAME(TSlabAttributes, floor_fill_bg_pen);
SAME(TSlabAttributes, floor_fill);
SAME(TSlabAttributes, structure);
SAME_SIZE(TShellBaseAttributes);
SAME(TShellBaseAttributes, line);
SAME(TShellBaseAttributes, contour_pen);
SAME(TShellBaseAttributes, contour_line);
SAME(TShellBaseAttributes, structure);
// Besides the size only roof_type is compared here. Whatever lies in front of it counts too, since
// growth there on one side pushes roof_type to another offset.
SAME_SIZE(TRoofAttributes);
SAME(TRoofAttributes, roof_type);
SAME_SIZE(TShellAttributes);
SAME(TShellAttributes, shell_type);
// Size alone is compared for these three, as for TBeamPlacement, TColumnPlacement,
// TSkylightPlacement and TLampPlacement below. Two fields of equal width changing places would not
// show, so a change of order in them has to be carried into the header by hand.
SAME_SIZE(TSlabPlacement);
SAME_SIZE(TRoofPlacement);
SAME_SIZE(TShellPlacement);
SAME_SIZE(THorizontalStructureQuantities);
SAME(THorizontalStructureQuantities, perimeter);
SAME(THorizontalStructureQuantities, area);
SAME(THorizontalStructureQuantities, thickness);
SAME(THorizontalStructureQuantities, interior_surface);
SAME(THorizontalStructureQuantities, exterior_surface);
SAME(THorizontalStructureQuantities, edge_surface);
SAME(THorizontalStructureQuantities, min_opening_size);
SAME(THorizontalStructureQuantities, composite_quantities);

SAME_SIZE(TBeamAttributes);
SAME(TBeamAttributes, line);
SAME(TBeamAttributes, ref_pen);
SAME(TBeamAttributes, ref_line);
// This sees only where segment_list begins, not the layout of what it leads to. The segment
// structures therefore have their own lines, here and for columns.
SAME(TBeamAttributes, segment_list);
SAME_SIZE(TBeamSegmentAttributes);
SAME(TBeamSegmentAttributes, structure);
SAME(TBeamSegmentAttributes, beam_type);
SAME(TBeamSegmentAttributes, left_building_material);
SAME(TBeamSegmentAttributes, right_building_material);
SAME(TBeamSegmentAttributes, top_building_material);
SAME(TBeamSegmentAttributes, bottom_building_material);
SAME(TBeamSegmentAttributes, ends_building_material);
SAME_SIZE(TBeamPlacement);
SAME_SIZE(TBeamSegmentQuantity);
SAME(TBeamSegmentQuantity, length);
SAME(TBeamSegmentQuantity, top);
SAME(TBeamSegmentQuantity, bottom);
SAME(TBeamSegmentQuantity, left);
SAME(TBeamSegmentQuantity, right);
SAME(TBeamSegmentQuantity, ends);
SAME_SIZE(TBeamQuantities);
SAME(TBeamQuantities, segment_list);
SAME(TBeamQuantities, composite_quantities);

SAME_SIZE(TColumnAttributes);
SAME(TColumnAttributes, veneer_line_pen);
SAME(TColumnAttributes, segment_list);
SAME_SIZE(TColumnSegmentAttributes);
SAME(TColumnSegmentAttributes, structure);
SAME(TColumnSegmentAttributes, column_type);
SAME(TColumnSegmentAttributes, ends_material);
SAME(TColumnSegmentAttributes, veneer_building_material);
SAME_SIZE(TColumnPlacement);
SAME_SIZE(TColumnSegmentQuantity);
SAME(TColumnSegmentQuantity, core_surface);
SAME(TColumnSegmentQuantity, core_top_surface);
SAME(TColumnSegmentQuantity, core_bottom_surface);
SAME(TColumnSegmentQuantity, veneer_volume);
SAME(TColumnSegmentQuantity, veneer_surface);
SAME(TColumnSegmentQuantity, veneer_top_surface);
SAME(TColumnSegmentQuantity, veneer_bottom_surface);
SAME(TColumnSegmentQuantity, area);
SAME(TColumnSegmentQuantity, reserved);
SAME(TColumnSegmentQuantity, height);
SAME_SIZE(TColumnQuantities);
SAME(TColumnQuantities, perimeter);
SAME(TColumnQuantities, segment_list);
SAME(TColumnQuantities, composite_quantities);

SAME_SIZE(TOpeningAttributes);
SAME(TOpeningAttributes, material);
SAME(TOpeningAttributes, width);
SAME(TOpeningAttributes, height);
SAME(TOpeningAttributes, object);
SAME(TOpeningAttributes, object_type);
SAME(TOpeningAttributes, parent);
SAME(TOpeningAttributes, label);
SAME(TOpeningAttributes, name);
SAME(TOpeningAttributes, parameters);
SAME_SIZE(TDoorAttributes);
SAME(TDoorAttributes, has_reveal);
SAME_SIZE(TSkylightAttributes);
SAME(TSkylightAttributes, azimuth_angle);
SAME(TSkylightAttributes, elevation_angle);
SAME_SIZE(TDoorPlacement);
SAME(TDoorPlacement, fix_point);
SAME(TDoorPlacement, location);
SAME(TDoorPlacement, direction_x);
SAME(TDoorPlacement, direction_y);
SAME(TDoorPlacement, reveal_offset);
// The lines are independent of each other, so their order has no effect on the result; direction_z
// may be listed apart from direction_x and direction_y.
SAME(TDoorPlacement, direction_z);
SAME_SIZE(TOpeningPlacement);
SAME(TOpeningPlacement, shape_type);
SAME(TOpeningPlacement, vertical);
SAME_SIZE(TSkylightPlacement);
SAME_SIZE(THeightWidth);
SAME(THeightWidth, width);
SAME_SIZE(TSideHeights);
SAME(TSideHeights, reveal);
SAME(TSideHeights, opposite);
SAME_SIZE(TDoorQuantities);
SAME(TDoorQuantities, volume);
SAME(TDoorQuantities, reveal);
SAME(TDoorQuantities, opposite);
SAME(TDoorQuantities, nominal_reveal);
SAME(TDoorQuantities, nominal_opposite);
SAME(TDoorQuantities, sill_height);
SAME(TDoorQuantities, head_height);
SAME(TDoorQuantities, composite_quantities);
SAME_SIZE(TSkylightQuantities);
SAME(TSkylightQuantities, height);
SAME(TSkylightQuantities, surface);
SAME(TSkylightQuantities, volume);
SAME(TSkylightQuantities, sill_height);
// Skylights say header_height where TDoorQuantities says head_height. SAME only needs the header
// and the library to agree within one structure, so the two lines cannot be copied from one
// another.
SAME(TSkylightQuantities, header_height);
SAME(TSkylightQuantities, composite_quantities);

// A new field goes into the library class, into KorvexFlat.h at the same position, and into a line
// here. Even at the end it usually enlarges the structure, and a host built with the earlier
// header would then still provide the smaller one.
SAME_SIZE(TObjectAttributes);
SAME(TObjectAttributes, pen);
SAME(TObjectAttributes, line);
SAME(TObjectAttributes, object);
SAME(TObjectAttributes, object_type);
SAME(TObjectAttributes, document_name);
SAME(TObjectAttributes, is_placeable);
SAME(TObjectAttributes, is_template);
SAME(TObjectAttributes, missing_definition);
SAME(TObjectAttributes, parameters);
SAME_SIZE(TLightColour);
SAME(TLightColour, blue);
SAME_SIZE(TLampAttributes);
SAME(TLampAttributes, light_colour);
SAME_SIZE(TObjectPlacement);
SAME(TObjectPlacement, offset);
SAME(TObjectPlacement, angle);
SAME(TObjectPlacement, fixed_angle);
SAME(TObjectPlacement, reflected);
SAME(TObjectPlacement, x_ratio);
SAME(TObjectPlacement, y_ratio);
SAME(TObjectPlacement, element_placement);
SAME_SIZE(TLampPlacement);
SAME_SIZE(TObjectQuantities);
SAME(TObjectQuantities, volume);
SAME(TObjectQuantities, composite_quantities);

SAME_SIZE(TZoneAttributes);
SAME(TZoneAttributes, name);
SAME(TZoneAttributes, room_nr);
SAME(TZoneAttributes, zone_category);
SAME(TZoneAttributes, room_base_level);
SAME(TZoneAttributes, room_height);
SAME(TZoneAttributes, room_top_offset);
SAME(TZoneAttributes, room_floor_thickness);
SAME(TZoneAttributes, reduce_percent);
SAME(TZoneAttributes, material);
SAME(TZoneAttributes, floor_pen);
SAME(TZoneAttributes, floor_bg_pen);
SAME(TZoneAttributes, floor_fill);
SAME(TZoneAttributes, floor_contour_pen);
SAME(TZoneAttributes, floor_contour_line);
SAME(TZoneAttributes, stamp);
SAME(TZoneAttributes, is_manual);
// The host's zone placement: the plain part of the library's, then room for lists of the
// host's platform (the exports write the plain part only).
SAME(TZonePlacement, pos_x);
SAME(TZonePlacement, pos_y);
SAME(TZonePlacement, ref_pos_x);
SAME(TZonePlacement, ref_pos_y);
// There is no SAME_SIZE for this structure, because the room the header keeps for lists need not
// match the size of the library's own. What must agree is where the plain part stops: lists starts
// where wall_parts does. A new plain field therefore belongs before wall_parts, and before lists
// in the header.
SAME_AT(TZonePlacement, lists, TZonePlacement, wall_parts);
SAME_SIZE(TZoneWallPart);
SAME(TZoneWallPart, edge);
SAME(TZoneWallPart, a);
SAME(TZoneWallPart, b);
SAME_SIZE(TZoneBeamPart);
SAME(TZoneBeamPart, a);
SAME(TZoneBeamPart, b);
SAME_SIZE(TZoneQuantities);
SAME(TZoneQuantities, perimeter_gross);
SAME(TZoneQuantities, perimeter_holes);
SAME(TZoneQuantities, perimeter_walls);
SAME(TZoneQuantities, corners_total);
SAME(TZoneQuantities, corners_concave);
SAME(TZoneQuantities, walls_surface);
SAME(TZoneQuantities, doors_width);
SAME(TZoneQuantities, doors_surface);
SAME(TZoneQuantities, windows_width);
SAME(TZoneQuantities, windows_surface);
// If area_net and perimeter_net have the same width, swapping them in one declaration leaves the
// size unchanged, and a host would read one figure as the other. Comparing offsets by name catches
// that.
SAME(TZoneQuantities, area_net);
SAME(TZoneQuantities, perimeter_net);
SAME(TZoneQuantities, volume);
SAME(TZoneQuantities, area_calculated);

SAME_SIZE_AS(TObjectParameter, TParameter);
SAME_AT(TObjectParameter, kind, TParameter, kind);
// The header reaches these four through data and data.array, while TParameter names them directly.
// offsetof adds up the path: with data at 8 and columns 4 bytes into it, the library's columns
// would have to lie at 12. Each is held only to its own counterpart; whether they overlap one
// another is not tested.
SAME_AT(TObjectParameter, data.value, TParameter, value);
SAME_AT(TObjectParameter, data.index, TParameter, index);
SAME_AT(TObjectParameter, data.array.rows, TParameter, rows);
SAME_AT(TObjectParameter, data.array.columns, TParameter, columns);
SAME_AT(TObjectParameter, first, TParameter, first);

SAME_SIZE(ElementSynchronisationInfo);
// The header writes these fields with underscores and the library in camel case, so each line
// gives both names. The parent field differs by more than that: its counterpart is parentId.
SAME_AT(ElementSynchronisationInfo, parent, ElementSynchronisationInfo, parentId);
SAME_AT(ElementSynchronisationInfo, position_origin, ElementSynchronisationInfo, positionOrigin);
SAME_AT(ElementSynchronisationInfo, heading_offset, ElementSynchronisationInfo, headingOffset);
SAME_AT(ElementSynchronisationInfo, inclination_offset, ElementSynchronisationInfo, inclinationOffset);
SAME_AT(ElementSynchronisationInfo, position_offset, ElementSynchronisationInfo, positionOffset);
SAME_AT(ElementSynchronisationInfo, sync_position, ElementSynchronisationInfo, syncPosition);
SAME_AT(ElementSynchronisationInfo, sync_heading, ElementSynchronisationInfo, syncHeading);
SAME_AT(ElementSynchronisationInfo, sync_inclination, ElementSynchronisationInfo, syncInclination);
SAME_AT(ElementSynchronisationInfo, sync_floor, ElementSynchronisationInfo, syncFloor);
SAME_AT(ElementSynchronisationInfo, sync_parent_mirror, ElementSynchronisationInfo, syncParentMirror);
SAME_AT(ElementSynchronisationInfo, flipped_mirror, ElementSynchronisationInfo, flippedMirror);
SAME_AT(ElementSynchronisationInfo, position_reference, ElementSynchronisationInfo, positionReference);
SAME_AT(ElementSynchronisationInfo, sync_existence, ElementSynchronisationInfo, syncExistence);
SAME_AT(ElementSynchronisationInfo, sync_length, ElementSynchronisationInfo, syncLength);
SAME_AT(ElementSynchronisationInfo, sync_height, ElementSynchronisationInfo, syncHeight);
// A member of its own, not a part of position_origin, so the line for position_origin does not
// cover it.
SAME_AT(ElementSynchronisationInfo, position_origin_z, ElementSynchronisationInfo, positionOriginZ);
// preserve_type and preserved_type are two separate fields whose names differ by one letter.
// Crossing them in these pairs would compare different offsets and fail.
SAME_AT(ElementSynchronisationInfo, preserve_type, ElementSynchronisationInfo, preserveType);
SAME_AT(ElementSynchronisationInfo, preserved_type, ElementSynchronisationInfo, preservedType);
SAME_AT(ElementSynchronisationInfo, applies_to_target, ElementSynchronisationInfo, appliesToTarget);
SAME_AT(ElementSynchronisationInfo, sync_length_param, ElementSynchronisationInfo, syncLengthParam);
SAME_AT(ElementSynchronisationInfo, sync_height_param, ElementSynchronisationInfo, syncHeightParam);
SAME_AT(ElementSynchronisationInfo, sync_top_texture, ElementSynchronisationInfo, syncTopTexture);

// Here the structure names differ but the field names agree, so SAME, which takes one type name,
// cannot be used and each field is written twice.
SAME_SIZE_AS(TLangInfo, TLangRecord);
SAME_AT(TLangInfo, full_code, TLangRecord, full_code);
SAME_AT(TLangInfo, display_name, TLangRecord, display_name);
SAME_AT(TLangInfo, windows_id, TLangRecord, windows_id);
SAME_AT(TLangInfo, osx_id, TLangRecord, osx_id);
SAME_SIZE_AS(ProgressState, ProgressRecord);
SAME_AT(ProgressState, phase_text, ProgressRecord, phaseText);
SAME_AT(ProgressState, style, ProgressRecord, style);
// The header's minimum and maximum are the library's min and max. A host sets or reads them by
// position, so the pairing here is what ties the two spellings together.
SAME_AT(ProgressState, minimum, ProgressRecord, min);
SAME_AT(ProgressState, maximum, ProgressRecord, max);
SAME_AT(ProgressState, value, ProgressRecord, value);

// The typed record the host's getters fill: five function pointers.
static_assert(sizeof(korvex_flat::KorvexTypedRecord) == 5 * sizeof(void*),
              "KorvexTypedRecord is five functions");
} // namespace

#pragma GCC diagnostic pop
