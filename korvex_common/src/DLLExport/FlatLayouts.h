/*
 * Turns the sizes and field offsets of the exchanged structures into static_asserts, so that a
 * layout that drifts stops the build and nothing is left to do at run time. One macro checks a
 * type's size and that it is trivially copyable, the other the offset of a single field. The
 * checks then go family by family, from the shared header to parameters and geometry. Fields not
 * listed are held only by their listed neighbours and the total size, so changing them needs the
 * same care on the host's side.
 */
#pragma once
// The plain structures that the flat interface copies byte for byte between element
// records and a managed host: their sizes and field offsets are part of the interface
// (the host declares the same layouts), so every one of them is pinned here at compile
// time. Included by the exports that copy them.

#include "DLLExport/FlatElements.h"
#include "geometry/AABB.h"
#include "geometry/Point3DKX.h"
#include "model/ElementSynchronisationInfo.h"
#include "model/TBeamHolders.h"
#include "model/TColumnHolders.h"
#include "model/TElementHolders.h"
#include "model/TElementInfo.h"
#include "model/THorizontalStructureHolders.h"
#include "model/TObjectHolders.h"
#include "model/TOpeningHolders.h"
#include "model/TParametersStorage.h"
#include "model/TWallHolders.h"
#include "model/TZoneHolders.h"
#include "text/TStringId.h"

#include <cstddef>
#include <type_traits>

// The door, skylight, lamp, roof, shell, beam and column structures extend a base of
// their own, which makes them no standard layout; g++ lays single inheritance out as the
// base followed by the members, and offsetof reads those offsets correctly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

#define KX_FLAT_SIZE(Type, bytes)                                                                            \
    static_assert(sizeof(Type) == (bytes), #Type " is not " #bytes " bytes");                                \
    static_assert(std::is_trivially_copyable_v<Type>, #Type " is not plain")
// Both macros leave off the last semicolon, which the use supplies. The # operator puts type and
// field into the message, so a failed check reads, for instance, TWallPlacement::height is not at
// 40.
#define KX_FLAT_AT(Type, member, offset)                                                                     \
    static_assert(offsetof(Type, member) == (offset), #Type "::" #member " is not at " #offset)

namespace FlatLayouts
{
// The header and the entries of the record's lists.
KX_FLAT_SIZE(TStringId, 40);
KX_FLAT_SIZE(TLongStringId, 80);
// The offsets add up from the parts: 40 bytes before type and four for type put group at 44, and
// 40 bytes more put hotlink at 84. floor, layer and renovation step by four from 124, and
// design_option starts the last 80 bytes, 256 to 336.
KX_FLAT_SIZE(TElementInfoHeader, 336);
KX_FLAT_AT(TElementInfoHeader, type, 40);
KX_FLAT_AT(TElementInfoHeader, group, 44);
KX_FLAT_AT(TElementInfoHeader, hotlink, 84);
KX_FLAT_AT(TElementInfoHeader, floor, 124);
KX_FLAT_AT(TElementInfoHeader, layer, 128);
KX_FLAT_AT(TElementInfoHeader, renovation, 132);
KX_FLAT_AT(TElementInfoHeader, renovation_filter, 136);
KX_FLAT_AT(TElementInfoHeader, team_owner, 176);
KX_FLAT_AT(TElementInfoHeader, team_lock, 216);
KX_FLAT_AT(TElementInfoHeader, design_option, 256);
// 44 is no multiple of eight, so nothing in this structure or in TElementRelation may need
// eight-byte alignment. A double among the fields would change the size and move whatever follows
// the structure where it is embedded.
KX_FLAT_SIZE(TElementStructure, 44);
KX_FLAT_AT(TElementStructure, structure_id, 4);
KX_FLAT_SIZE(TElementRelation, 44);
KX_FLAT_AT(TElementRelation, id, 4);
KX_FLAT_SIZE(TLayerQuantity, 64);
KX_FLAT_AT(TLayerQuantity, surface, 8);
KX_FLAT_AT(TLayerQuantity, building_material, 16);
KX_FLAT_AT(TLayerQuantity, component, 56);

// Walls.
KX_FLAT_SIZE(TWallAttributes, 216);
KX_FLAT_AT(TWallAttributes, contour_line, 40);
KX_FLAT_AT(TWallAttributes, contour_pen_3d, 80);
KX_FLAT_AT(TWallAttributes, below_view_line, 120);
// structure spans 44 bytes, which puts wall_type at 160 + 44 = 204. has_doors and has_windows lie
// four bytes apart, so the host has to step four bytes between them, not one.
KX_FLAT_AT(TWallAttributes, structure, 160);
KX_FLAT_AT(TWallAttributes, wall_type, 204);
KX_FLAT_AT(TWallAttributes, has_doors, 208);
KX_FLAT_AT(TWallAttributes, has_windows, 212);
KX_FLAT_SIZE(TWallPlacement, 120);
KX_FLAT_AT(TWallPlacement, beg_x, 8);
KX_FLAT_AT(TWallPlacement, end_y, 32);
KX_FLAT_AT(TWallPlacement, height, 40);
KX_FLAT_AT(TWallPlacement, slant_beta, 88);
KX_FLAT_AT(TWallPlacement, thickness, 96);
KX_FLAT_AT(TWallPlacement, thicknes_end, 104);
KX_FLAT_AT(TWallPlacement, mirrored, 112);
KX_FLAT_SIZE(TWallQuantities, 136);
KX_FLAT_AT(TWallQuantities, perimeter, 16);
KX_FLAT_AT(TWallQuantities, area, 24);
KX_FLAT_AT(TWallQuantities, length, 32);
KX_FLAT_AT(TWallQuantities, height, 48);
KX_FLAT_AT(TWallQuantities, thickness, 64);
KX_FLAT_AT(TWallQuantities, interior_surface, 80);
KX_FLAT_AT(TWallQuantities, exterior_surface, 96);
KX_FLAT_AT(TWallQuantities, edge_surface, 112);
KX_FLAT_AT(TWallQuantities, min_opening_size, 120);
// Where a quantities structure lists composite_quantities, it takes the last eight bytes, here 128
// to 136. The triviality check keeps an owning standard container out of this place; a byte copy
// takes these eight bytes and nothing they may refer to.
KX_FLAT_AT(TWallQuantities, composite_quantities, 128);

// Slabs, roofs, shells.
KX_FLAT_SIZE(TSlabAttributes, 284);
KX_FLAT_AT(TSlabAttributes, floor_fill, 200);
KX_FLAT_AT(TSlabAttributes, structure, 240);
KX_FLAT_SIZE(TSlabPlacement, 8);
KX_FLAT_SIZE(TRoofAttributes, 208);
KX_FLAT_SIZE(TShellAttributes, 208);
// These two offsets are checked on TShellBaseAttributes itself. Its structure runs from 160 to
// 204, which is where roof_type and shell_type begin.
KX_FLAT_AT(TShellBaseAttributes, contour_line, 120);
KX_FLAT_AT(TShellBaseAttributes, structure, 160);
KX_FLAT_AT(TRoofAttributes, roof_type, 204);
KX_FLAT_AT(TShellAttributes, shell_type, 204);
KX_FLAT_SIZE(TRoofPlacement, 8);
KX_FLAT_SIZE(TShellPlacement, 8);
KX_FLAT_SIZE(THorizontalStructureQuantities, 104);
KX_FLAT_AT(THorizontalStructureQuantities, thickness, 32);
KX_FLAT_AT(THorizontalStructureQuantities, interior_surface, 40);
KX_FLAT_AT(THorizontalStructureQuantities, exterior_surface, 56);
KX_FLAT_AT(THorizontalStructureQuantities, edge_surface, 72);
KX_FLAT_AT(THorizontalStructureQuantities, min_opening_size, 88);
KX_FLAT_AT(THorizontalStructureQuantities, composite_quantities, 96);

// Beams.
KX_FLAT_SIZE(TBeamAttributes, 168);
KX_FLAT_AT(TBeamAttributes, ref_line, 120);
KX_FLAT_AT(TBeamAttributes, segment_list, 160);
KX_FLAT_SIZE(TBeamSegmentAttributes, 288);
KX_FLAT_AT(TBeamSegmentAttributes, structure, 40);
KX_FLAT_AT(TBeamSegmentAttributes, beam_type, 84);
KX_FLAT_AT(TBeamSegmentAttributes, left_building_material, 88);
// Between left_building_material at 88 and this field lie 160 bytes, room for four 40-byte ids.
// The ones in between are not listed, so a change of their order has to be carried to the host by
// hand.
KX_FLAT_AT(TBeamSegmentAttributes, ends_building_material, 248);
KX_FLAT_SIZE(TBeamPlacement, 8);
KX_FLAT_SIZE(TBeamSegmentQuantity, 72);
KX_FLAT_AT(TBeamSegmentQuantity, length, 16);
KX_FLAT_AT(TBeamSegmentQuantity, top, 32);
KX_FLAT_AT(TBeamSegmentQuantity, ends, 64);
KX_FLAT_SIZE(TBeamQuantities, 88);
KX_FLAT_AT(TBeamQuantities, segment_list, 72);
KX_FLAT_AT(TBeamQuantities, composite_quantities, 80);

// Columns.
KX_FLAT_SIZE(TColumnAttributes, 88);
KX_FLAT_AT(TColumnAttributes, veneer_line_pen, 40);
KX_FLAT_AT(TColumnAttributes, segment_list, 80);
KX_FLAT_SIZE(TColumnSegmentAttributes, 168);
KX_FLAT_AT(TColumnSegmentAttributes, column_type, 84);
KX_FLAT_AT(TColumnSegmentAttributes, ends_material, 88);
KX_FLAT_AT(TColumnSegmentAttributes, veneer_building_material, 128);
KX_FLAT_SIZE(TColumnPlacement, 8);
KX_FLAT_SIZE(TColumnSegmentQuantity, 152);
KX_FLAT_AT(TColumnSegmentQuantity, veneer_volume, 64);
KX_FLAT_AT(TColumnSegmentQuantity, veneer_bottom_surface, 112);
KX_FLAT_AT(TColumnSegmentQuantity, area, 128);
// reserved keeps its place between area and height; without it height would move from 144 down to
// 136.
KX_FLAT_AT(TColumnSegmentQuantity, reserved, 136);
KX_FLAT_AT(TColumnSegmentQuantity, height, 144);
KX_FLAT_SIZE(TColumnQuantities, 176);
KX_FLAT_AT(TColumnQuantities, perimeter, 152);
KX_FLAT_AT(TColumnQuantities, segment_list, 160);
KX_FLAT_AT(TColumnQuantities, composite_quantities, 168);

// Doors, windows, openings, skylights.
KX_FLAT_SIZE(TOpeningAttributes, 424);
KX_FLAT_AT(TOpeningAttributes, material, 40);
KX_FLAT_AT(TOpeningAttributes, width, 80);
KX_FLAT_AT(TOpeningAttributes, height, 88);
KX_FLAT_AT(TOpeningAttributes, object, 96);
KX_FLAT_AT(TOpeningAttributes, object_type, 176);
KX_FLAT_AT(TOpeningAttributes, parent, 256);
KX_FLAT_AT(TOpeningAttributes, label, 296);
KX_FLAT_AT(TOpeningAttributes, name, 336);
KX_FLAT_AT(TOpeningAttributes, parameters, 416);
KX_FLAT_SIZE(TDoorAttributes, 432);
// The opening attributes end at 424, and has_reveal here and azimuth_angle in TSkylightAttributes
// start just there, so a field added to TOpeningAttributes moves both.
KX_FLAT_AT(TDoorAttributes, has_reveal, 424);
KX_FLAT_SIZE(TDoorPlacement, 56);
KX_FLAT_AT(TDoorPlacement, fix_point, 8);
KX_FLAT_AT(TDoorPlacement, location, 16);
KX_FLAT_AT(TDoorPlacement, direction_x, 24);
KX_FLAT_AT(TDoorPlacement, direction_y, 32);
// reveal_offset lies between direction_y and direction_z, so the direction is not three numbers in
// a row and the host cannot read it as one vector.
KX_FLAT_AT(TDoorPlacement, reveal_offset, 40);
KX_FLAT_AT(TDoorPlacement, direction_z, 48);
KX_FLAT_SIZE(TOpeningPlacement, 64);
KX_FLAT_AT(TOpeningPlacement, shape_type, 56);
KX_FLAT_AT(TOpeningPlacement, vertical, 60);
KX_FLAT_SIZE(TDoorQuantities, 152);
KX_FLAT_AT(TDoorQuantities, volume, 16);
KX_FLAT_AT(TDoorQuantities, reveal, 32);
KX_FLAT_AT(TDoorQuantities, opposite, 48);
KX_FLAT_AT(TDoorQuantities, nominal_reveal, 64);
KX_FLAT_AT(TDoorQuantities, nominal_opposite, 80);
KX_FLAT_AT(TDoorQuantities, sill_height, 96);
KX_FLAT_AT(TDoorQuantities, head_height, 120);
KX_FLAT_AT(TDoorQuantities, composite_quantities, 144);
KX_FLAT_SIZE(TSkylightAttributes, 440);
KX_FLAT_AT(TSkylightAttributes, azimuth_angle, 424);
KX_FLAT_AT(TSkylightAttributes, elevation_angle, 432);
KX_FLAT_SIZE(TSkylightQuantities, 56);
KX_FLAT_AT(TSkylightQuantities, header_height, 40);
KX_FLAT_AT(TSkylightQuantities, composite_quantities, 48);

// Objects and lamps.
KX_FLAT_SIZE(TObjectAttributes, 560);
KX_FLAT_AT(TObjectAttributes, pen, 40);
KX_FLAT_AT(TObjectAttributes, line, 80);
KX_FLAT_AT(TObjectAttributes, object, 120);
KX_FLAT_AT(TObjectAttributes, object_type, 200);
KX_FLAT_AT(TObjectAttributes, document_name, 280);
KX_FLAT_AT(TObjectAttributes, is_placeable, 536);
KX_FLAT_AT(TObjectAttributes, is_template, 540);
KX_FLAT_AT(TObjectAttributes, missing_definition, 544);
KX_FLAT_AT(TObjectAttributes, parameters, 552);
KX_FLAT_SIZE(TObjectPlacement, 88);
KX_FLAT_AT(TObjectPlacement, offset, 24);
KX_FLAT_AT(TObjectPlacement, angle, 48);
KX_FLAT_AT(TObjectPlacement, fixed_angle, 56);
// fixed_angle and reflected take one byte each, at 56 and 57, and padding follows up to x_ratio at
// 64. A host that declared them as four-byte booleans would read the wrong bytes.
KX_FLAT_AT(TObjectPlacement, reflected, 57);
KX_FLAT_AT(TObjectPlacement, x_ratio, 64);
KX_FLAT_AT(TObjectPlacement, y_ratio, 72);
KX_FLAT_AT(TObjectPlacement, element_placement, 80);
KX_FLAT_SIZE(TObjectQuantities, 24);
KX_FLAT_AT(TObjectQuantities, composite_quantities, 16);
KX_FLAT_SIZE(TLampAttributes, 584);
KX_FLAT_AT(TLampAttributes, light_colour, 560);
KX_FLAT_SIZE(TLampPlacement, 8);

// Zones. The placement owns standard lists and a map, whose sizes are the standard
// library's: only its first 40 bytes (handle and positions) cross as plain data.
KX_FLAT_SIZE(TZoneAttributes, 528);
KX_FLAT_AT(TZoneAttributes, name, 40);
KX_FLAT_AT(TZoneAttributes, room_nr, 120);
KX_FLAT_AT(TZoneAttributes, zone_category, 160);
KX_FLAT_AT(TZoneAttributes, room_base_level, 200);
KX_FLAT_AT(TZoneAttributes, reduce_percent, 232);
KX_FLAT_AT(TZoneAttributes, material, 240);
KX_FLAT_AT(TZoneAttributes, stamp, 480);
KX_FLAT_AT(TZoneAttributes, is_manual, 520);
KX_FLAT_AT(TZonePlacement, pos_x, 8);
// Keeps the constant HostZonePlacementPositions equal to the offset of pos_x, 8. TZonePlacement
// gets offset checks but no KX_FLAT_SIZE, because its lists and map would fail the triviality
// check.
static_assert(offsetof(TZonePlacement, pos_x) == HostZonePlacementPositions);
KX_FLAT_AT(TZonePlacement, ref_pos_y, 32);
KX_FLAT_AT(TZonePlacement, wall_parts, 40);
KX_FLAT_SIZE(TZoneWallPart, 64);
KX_FLAT_AT(TZoneWallPart, edge, 40);
KX_FLAT_AT(TZoneWallPart, a, 48);
KX_FLAT_AT(TZoneWallPart, b, 56);
KX_FLAT_SIZE(TZoneBeamPart, 56);
KX_FLAT_AT(TZoneBeamPart, a, 40);
KX_FLAT_SIZE(TZoneQuantities, 112);
KX_FLAT_AT(TZoneQuantities, corners_total, 32);
KX_FLAT_AT(TZoneQuantities, corners_concave, 36);
KX_FLAT_AT(TZoneQuantities, walls_surface, 40);
KX_FLAT_AT(TZoneQuantities, area_net, 80);
KX_FLAT_AT(TZoneQuantities, area_calculated, 104);

// Object parameters.
KX_FLAT_SIZE(TParameter, 64);
KX_FLAT_AT(TParameter, kind, 40);
KX_FLAT_AT(TParameter, value, 48);
// rows starts at the same offset as value, so the two overlap: a parameter holds either a value or
// rows, columns and first, and writing one form overwrites the other. A reader has to know the
// form before it touches byte 48.
KX_FLAT_AT(TParameter, rows, 48);
KX_FLAT_AT(TParameter, columns, 52);
KX_FLAT_AT(TParameter, first, 56);

// User data and geometry.
KX_FLAT_SIZE(ElementSynchronisationInfo, 408);
KX_FLAT_AT(ElementSynchronisationInfo, parentId, 40);
KX_FLAT_AT(ElementSynchronisationInfo, positionOrigin, 80);
KX_FLAT_AT(ElementSynchronisationInfo, positionOffset, 104);
KX_FLAT_AT(ElementSynchronisationInfo, syncPosition, 128);
KX_FLAT_AT(ElementSynchronisationInfo, syncHeading, 132);
KX_FLAT_AT(ElementSynchronisationInfo, flippedMirror, 136);
KX_FLAT_AT(ElementSynchronisationInfo, positionReference, 140);
KX_FLAT_AT(ElementSynchronisationInfo, syncExistence, 144);
KX_FLAT_AT(ElementSynchronisationInfo, syncHeight, 146);
KX_FLAT_AT(ElementSynchronisationInfo, positionOriginZ, 152);
KX_FLAT_AT(ElementSynchronisationInfo, preserveType, 160);
// An odd offset is possible because preservedType is made of single bytes. It is 80 bytes long,
// 161 to 241, as are syncLengthParam from 242 and syncHeightParam from 322; a one-byte flag
// inserted before them would shift all three.
KX_FLAT_AT(ElementSynchronisationInfo, preservedType, 161);
KX_FLAT_AT(ElementSynchronisationInfo, appliesToTarget, 241);
KX_FLAT_AT(ElementSynchronisationInfo, syncLengthParam, 242);
KX_FLAT_AT(ElementSynchronisationInfo, syncHeightParam, 322);
KX_FLAT_AT(ElementSynchronisationInfo, syncTopTexture, 402);
KX_FLAT_SIZE(Point3DKX, 24);
KX_FLAT_SIZE(AABB, 56);
KX_FLAT_AT(AABB, max, 24);
// min and max fill two times 24 bytes, and the eight bytes from here make up the 56. They belong
// to the layout although they are only reserved.
KX_FLAT_AT(AABB, reserved, 48);
} // namespace FlatLayouts

#undef KX_FLAT_SIZE
#undef KX_FLAT_AT
#pragma GCC diagnostic pop
