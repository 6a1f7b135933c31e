// Every holder that the web UI writes back: a record filled with values other than its
// constructor's, written with ToJson and read with FromJson into a fresh record, holds
// every member again. Members are compared one by one (not through the writer), so a
// key the writer leaves out shows as the member it loses.

#include "JsonTestSupport.h"
#include "model/TElementInfo.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using KorvexTest::JsonText;
using KorvexTest::Written;

namespace
{
// Member name -> its value as text (doubles with every digit).
class Members
{
public:
    // Kept in the order of adding. The test pairs the lists of several records by index, so a case
    // must add its members in the same order whatever their values.
    std::vector<std::pair<std::string, std::string>> list;

    // Seventeen significant digits tell any two different doubles apart, so equal texts mean equal
    // values: 0.1 becomes 0.10000000000000001. The longest result, with sign, point and a
    // three-digit exponent, has 24 characters and fits the buffer.
    void Add(const std::string& name, double value)
    {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value);
        list.emplace_back(name, text);
    }
    void Add(const std::string& name, int32_t value) { list.emplace_back(name, std::to_string(value)); }
    // Flags are listed as words, so a flag and a number never give the same text.
    void Add(const std::string& name, bool value) { list.emplace_back(name, value ? "true" : "false"); }
    // Needed beside the bool overload: a character pointer converts to bool by itself, and texts
    // would otherwise be listed as "true".
    void Add(const std::string& name, const char* value) { list.emplace_back(name, value); }
    // The cast selects the text overload. Without it the call would choose this same overload
    // again and never end.
    void Add(const std::string& name, const TStringId& id) { Add(name, static_cast<const char*>(id)); }
    void Add(const std::string& name, const TLongStringId& id) { Add(name, static_cast<const char*>(id)); }
    // Gives two rows, such as "structure.structure_type" and "structure.structure_id", so a lost
    // kind and a lost id show separately. A host-only entry would have to use these full names.
    void Add(const std::string& name, const TElementStructure& structure)
    {
        Add(name + ".structure_type", structure.structure_type);
        Add(name + ".structure_id", structure.structure_id);
    }
    // The whole storage is one row holding its JSON text. Unlike the other members, parameters are
    // therefore compared as their writer shows them.
    void Add(const std::string& name, const TParametersStorage& storage)
    {
        // Starts as an empty object and not as null, so the storage has an object to write into
        // even when it holds no records.
        Json::Value written(Json::objectValue);
        storage.ToJson(written);
        list.emplace_back(name, JsonText(written));
    }
};

// Sets both halves of a structure. The type is a plain number, so the beam case can pass its loop
// index as well as a named constant.
void Structure(TElementStructure& structure, int32_t type, const char* id)
{
    structure.structure_type = type;
    structure.structure_id = id;
}

// Adds one parameter of each of two kinds: a number held in the record itself, and a text held by
// the storage, which the record refers to by index.
void AddParameters(TParametersStorage& storage)
{
    TParameter number;
    number.name = "A";
    number.kind = TParameter::KindNumber;
    number.value = 0.1;
    storage.records.push_back(number);
    TParameter text;
    text.name = "B";
    text.kind = TParameter::KindString;
    // The index is valid in this storage alone, so the text and the record must go into the same
    // one. The literal is split because a hex escape takes as many hex digits as follow, and the
    // "e" would become part of \x99.
    text.index = storage.AddStringParam(std::string("Dve\xc5\x99" "e"));
    storage.records.push_back(text);
}

// Shared by the door, window, opening and skylight cases. A member added here also belongs in
// OpeningAttributeMembers, or its loss goes unseen.
void OpeningAttributes(TOpeningAttributes& a)
{
    a.pen = "3";
    a.material = "M";
    a.width = 0.9;
    a.height = 2.1;
    a.object = "Door object";
    a.object_type = "Hinged";
    a.parent = "W1";
    a.label = "D-01";
    // Host-only in the cases that use this helper. It is still set, as the test requires such a
    // member to differ from a fresh record.
    a.name = "Entrance";
}

// Leaves out has_reveal, which the door and window cases add themselves.
void OpeningAttributeMembers(const TOpeningAttributes& a, Members& m)
{
    m.Add("pen", a.pen);
    m.Add("material", a.material);
    m.Add("width", a.width);
    m.Add("height", a.height);
    m.Add("object", a.object);
    m.Add("object_type", a.object_type);
    m.Add("parent", a.parent);
    m.Add("label", a.label);
    m.Add("name", a.name);
}

// The direction has unit length, as 0.6 squared plus 0.8 squared is 1, and its x is negative so
// that a lost sign shows.
void DoorPlacement(TDoorPlacement& p)
{
    p.lower = 0.85;
    p.fix_point = TDoorPlacement::FixEnd;
    p.location = 1.25;
    p.direction_x = -0.6;
    p.direction_y = 0.8;
    p.reveal_offset = 0.05;
    // The true half of this flag. The case "door at its beginning, upright" covers false, together
    // with the other fix point.
    p.direction_z = true;
}

// Takes the plain placement, so the opening case can use it for the door placement nested in its
// own.
void DoorPlacementMembers(const TDoorPlacement& p, Members& m)
{
    m.Add("lower", p.lower);
    m.Add("fix_point", p.fix_point);
    m.Add("location", p.location);
    m.Add("direction_x", p.direction_x);
    m.Add("direction_y", p.direction_y);
    m.Add("reveal_offset", p.reveal_offset);
    m.Add("direction_z", p.direction_z);
}

// Fills the part that objects and lamps share. The storage comes as a separate argument, and the
// callers pass the one in the same attributes holder.
void ObjectAttributes(TObjectAttributes& a, TParametersStorage& storage)
{
    a.material = "M";
    a.pen = "5";
    a.line = "L";
    a.object = "Chair";
    a.object_type = "Furniture";
    // Copied into the record's own characters without a length check, so the text must stay short
    // enough for document_name. It has a letter outside ASCII to take UTF-8 through the JSON.
    std::strcpy(a.document_name, "Pl\xc3\xa1n.pdf");
    // A known "no". The lamp case replaces it with 1, and a separate object case leaves it unset.
    a.is_placeable = 0;
    a.is_template = 1;
    a.missing_definition = 0;
    AddParameters(storage);
}

// Reads the storage from its own argument too, and lists it under "par" as the door case does.
void ObjectAttributeMembers(const TObjectAttributes& a, const TParametersStorage& storage, Members& m)
{
    m.Add("material", a.material);
    m.Add("pen", a.pen);
    m.Add("line", a.line);
    m.Add("object", a.object);
    m.Add("object_type", a.object_type);
    m.Add("document_name", a.document_name);
    m.Add("is_placeable", a.is_placeable);
    m.Add("is_template", a.is_template);
    m.Add("missing_definition", a.missing_definition);
    m.Add("par", storage);
}

struct Case
{
    // Shown as the trace of a failure, so it should tell apart cases of the same type.
    const char* name;
    TElementType type;
    // Sets the attributes and placement of a record of the type.
    std::function<void(TElementInfo&)> fill;
    // Every member of the attributes and placement.
    std::function<void(const TElementInfo&, Members&)> members;
    // Members the host reports and the reader leaves alone: a fresh record keeps its own.
    std::set<std::string> hostOnly;
};

// A cast to a reference throws std::bad_cast when the record is of another type, so a case whose
// type and functions disagree fails instead of reading a wrong record.
template <class Info> Info& As(TElementInfo& info)
{
    return dynamic_cast<Info&>(info);
}

// The const form, for the functions that list members: they can read a record but not change it.
template <class Info> const Info& As(const TElementInfo& info)
{
    return dynamic_cast<const Info&>(info);
}

// A new case needs values that differ from the constructor's: a member left at its default would
// compare equal even if its key were lost. What fill sets has to be listed by members to be
// checked, under the name hostOnly uses where the host alone reports it.
const Case Cases[] = {
    {"wall", ElementTypeWall,
     [](TElementInfo& info) {
         TWallInfo& wall = As<TWallInfo>(info);
         wall.attributes.contour_pen = "1";
         wall.attributes.contour_line = "2";
         wall.attributes.contour_pen_3d = "3";
         wall.attributes.below_view_line = "4";
         Structure(wall.attributes.structure, TElementStructure::Composite, "C-300");
         wall.attributes.wall_type = TWallAttributes::Trapezoid;
         // Both are host-only. Setting has_windows to 0 counts as a change, since the test demands
         // that it differ from a fresh wall's value.
         wall.attributes.has_doors = 1;
         wall.attributes.has_windows = 0;
         TWallPlacementHolder& p = wall.placement;
         p.beg_x = 1.5;
         p.beg_y = -2;
         p.end_x = 7.25;
         p.end_y = 3;
         p.height = 2.7;
         // Host-only, unlike the offset after it: this 0.1 must not appear in the record read
         // back.
         p.offset_from_outside = 0.1;
         p.offset = 0.15;
         p.bottom_offset = -0.3;
         p.top_offset = 0.2;
         // No slant angle but a second one, and an end as thick as the start: the
         // writer left both out.
         p.slant_alpha = 0;
         p.slant_beta = 5;
         p.thickness = 0.3;
         p.thicknes_end = 0.3;
         // Set to true, so a reader that ignores the key shows.
         p.mirrored = true;
     },
     [](const TElementInfo& info, Members& m) {
         const TWallInfo& wall = As<TWallInfo>(info);
         const TWallAttributesHolder& a = wall.attributes;
         m.Add("contour_pen", a.contour_pen);
         m.Add("contour_line", a.contour_line);
         m.Add("contour_pen_3d", a.contour_pen_3d);
         m.Add("below_view_line", a.below_view_line);
         // Two rows, the type and the id.
         m.Add("structure", a.structure);
         m.Add("wall_type", a.wall_type);
         m.Add("has_doors", a.has_doors);
         m.Add("has_windows", a.has_windows);
         const TWallPlacementHolder& p = wall.placement;
         m.Add("beg_x", p.beg_x);
         m.Add("beg_y", p.beg_y);
         m.Add("end_x", p.end_x);
         m.Add("end_y", p.end_y);
         m.Add("height", p.height);
         m.Add("offset_from_outside", p.offset_from_outside);
         m.Add("offset", p.offset);
         m.Add("bottom_offset", p.bottom_offset);
         m.Add("top_offset", p.top_offset);
         // Listed although it was filled with 0, so the check covers a zero that must come back as
         // zero beside a second angle of 5.
         m.Add("slant_alpha", p.slant_alpha);
         m.Add("slant_beta", p.slant_beta);
         m.Add("thickness", p.thickness);
         m.Add("thicknes_end", p.thicknes_end);
         m.Add("mirrored", p.mirrored);
     },
     {"has_doors", "has_windows", "offset_from_outside"}},
    {"slanted wall tapering", ElementTypeWall,
     [](TElementInfo& info) {
         // The counterpart of the wall above: both angles are set, and the end (0.1) is thinner
         // than the start (0.4).
         TWallPlacementHolder& p = As<TWallInfo>(info).placement;
         p.slant_alpha = 80;
         p.slant_beta = 95.5;
         p.thickness = 0.4;
         p.thicknes_end = 0.1;
     },
     [](const TElementInfo& info, Members& m) {
         // Lists the four members this case sets. The rest of the wall is the business of the case
         // before.
         const TWallPlacementHolder& p = As<TWallInfo>(info).placement;
         m.Add("slant_alpha", p.slant_alpha);
         m.Add("slant_beta", p.slant_beta);
         m.Add("thickness", p.thickness);
         m.Add("thicknes_end", p.thicknes_end);
     },
     {}},
    {"slab", ElementTypeSlab,
     [](TElementInfo& info) {
         // Attributes alone are filled and compared here. The placement is still written and read,
         // so an exception from it would fail the case.
         TSlabAttributesHolder& a = As<TSlabInfo>(info).attributes;
         a.contour_pen = "1";
         a.contour_line = "2";
         a.contour_section_pen = "3";
         a.floor_fill_pen = "4";
         a.floor_fill_bg_pen = "5";
         a.floor_fill = "6";
         // Uses the profile kind, where the wall and roof cases use a composite and the shell and
         // column cases a basic one.
         Structure(a.structure, TElementStructure::Profile, "P");
     },
     [](const TElementInfo& info, Members& m) {
         const TSlabAttributesHolder& a = As<TSlabInfo>(info).attributes;
         m.Add("contour_pen", a.contour_pen);
         m.Add("contour_line", a.contour_line);
         m.Add("contour_section_pen", a.contour_section_pen);
         m.Add("floor_fill_pen", a.floor_fill_pen);
         m.Add("floor_fill_bg_pen", a.floor_fill_bg_pen);
         m.Add("floor_fill", a.floor_fill);
         // The fill's structure is checked by both its kind and its id.
         m.Add("structure", a.structure);
     },
     {}},
    {"roof", ElementTypeRoof,
     [](TElementInfo& info) {
         // The pen and line attributes all get different texts, so a reader that mixed up two keys
         // would be noticed.
         TRoofAttributesHolder& a = As<TRoofInfo>(info).attributes;
         a.pen = "1";
         a.line = "2";
         a.contour_pen = "3";
         a.contour_line = "4";
         Structure(a.structure, TElementStructure::Composite, "Roof build-up");
         // Stored beside the texts as a kind, and listed by its value.
         a.roof_type = TRoofAttributes::Poly;
     },
     [](const TElementInfo& info, Members& m) {
         const TRoofAttributesHolder& a = As<TRoofInfo>(info).attributes;
         m.Add("pen", a.pen);
         m.Add("line", a.line);
         m.Add("contour_pen", a.contour_pen);
         m.Add("contour_line", a.contour_line);
         m.Add("structure", a.structure);
         m.Add("roof_type", a.roof_type);
     },
     {}},
    {"shell", ElementTypeShell,
     [](TElementInfo& info) {
         // Has the same pens and lines as the roof, but a type of its own, so each holder's JSON
         // code is run.
         TShellAttributesHolder& a = As<TShellInfo>(info).attributes;
         a.pen = "1";
         a.line = "2";
         a.contour_pen = "3";
         a.contour_line = "4";
         Structure(a.structure, TElementStructure::Basic, "Concrete");
         a.shell_type = TShellAttributes::Ruled;
     },
     [](const TElementInfo& info, Members& m) {
         const TShellAttributesHolder& a = As<TShellInfo>(info).attributes;
         m.Add("pen", a.pen);
         m.Add("line", a.line);
         m.Add("contour_pen", a.contour_pen);
         m.Add("contour_line", a.contour_line);
         m.Add("structure", a.structure);
         // Comes after the two rows of the structure, in the same place for the original and the
         // record read back.
         m.Add("shell_type", a.shell_type);
     },
     {}},
    {"beam", ElementTypeBeam,
     [](TElementInfo& info) {
         TBeamAttributesHolder& a = As<TBeamInfo>(info).attributes;
         a.pen = "1";
         a.line = "2";
         a.ref_pen = "3";
         a.ref_line = "4";
         // Two segments, so that their number and order are checked as well as their content. They
         // differ in id, structure type and beam type, and share the materials.
         for (int i = 0; i < 2; ++i)
         {
             // The reference is used within this pass and dropped before the next AddSegment,
             // which could move the segments.
             TBeamSegmentAttributes& s = a.AddSegment();
             s.id = ("S" + std::to_string(i)).c_str();
             // The index serves as the structure type, giving 0 and 1.
             Structure(s.structure, i, "Glulam");
             s.beam_type = i == 0 ? TBeamSegmentAttributes::Circle : TBeamSegmentAttributes::ProfileShape;
             s.left_building_material = "L";
             s.right_building_material = "R";
             s.top_building_material = "T";
             s.bottom_building_material = "B";
             s.ends_building_material = "E";
         }
     },
     [](const TElementInfo& info, Members& m) {
         const TBeamAttributesHolder& a = As<TBeamInfo>(info).attributes;
         m.Add("pen", a.pen);
         m.Add("line", a.line);
         m.Add("ref_pen", a.ref_pen);
         m.Add("ref_line", a.ref_line);
         // The cast is needed: a size_t fits the number and bool overloads equally well and the
         // call would be ambiguous. With 9 rows for each segment, the two segments bring this list
         // to 4 + 1 + 18 = 23 rows.
         m.Add("segments", static_cast<int32_t>(a.segments.size()));
         for (size_t i = 0; i < a.segments.size(); ++i)
         {
             const TBeamSegmentAttributes& s = a.segments[i];
             // Puts the position into the name, such as "segments[1].id", so a failure tells which
             // segment lost the member.
             const std::string at = "segments[" + std::to_string(i) + "].";
             m.Add(at + "id", s.id);
             m.Add(at + "structure", s.structure);
             m.Add(at + "beam_type", s.beam_type);
             m.Add(at + "left_building_material", s.left_building_material);
             m.Add(at + "right_building_material", s.right_building_material);
             m.Add(at + "top_building_material", s.top_building_material);
             m.Add(at + "bottom_building_material", s.bottom_building_material);
             m.Add(at + "ends_building_material", s.ends_building_material);
         }
     },
     {}},
    {"column", ElementTypeColumn,
     [](TElementInfo& info) {
         TColumnAttributesHolder& a = As<TColumnInfo>(info).attributes;
         a.core_pen = "1";
         a.veneer_line_pen = "2";
         // One segment is enough here, as the beam case covers several.
         TColumnSegmentAttributes& s = a.AddSegment();
         s.id = "S";
         Structure(s.structure, TElementStructure::Basic, "Brick");
         s.column_type = TColumnSegmentAttributes::Circle;
         s.ends_material = "E";
         s.veneer_building_material = "Plaster";
     },
     [](const TElementInfo& info, Members& m) {
         const TColumnAttributesHolder& a = As<TColumnInfo>(info).attributes;
         m.Add("core_pen", a.core_pen);
         m.Add("veneer_line_pen", a.veneer_line_pen);
         m.Add("segments", static_cast<int32_t>(a.segments.size()));
         // The names carry no index, which is clear while the case fills a single segment.
         for (const TColumnSegmentAttributes& s : a.segments)
         {
             m.Add("segment.id", s.id);
             m.Add("segment.structure", s.structure);
             m.Add("segment.column_type", s.column_type);
             m.Add("segment.ends_material", s.ends_material);
             m.Add("segment.veneer_building_material", s.veneer_building_material);
         }
     },
     {}},
    {"door", ElementTypeDoor,
     [](TElementInfo& info) {
         // The fullest of the opening cases: shared attributes, reveal, parameters and placement
         // together.
         TDoorInfo& door = As<TDoorInfo>(info);
         OpeningAttributes(door.attributes);
         // Set here because the shared helper does not touch it.
         door.attributes.has_reveal = true;
         AddParameters(door.attributes.storage);
         DoorPlacement(door.placement);
     },
     [](const TElementInfo& info, Members& m) {
         const TDoorInfo& door = As<TDoorInfo>(info);
         OpeningAttributeMembers(door.attributes, m);
         m.Add("has_reveal", door.attributes.has_reveal);
         // The number and the text parameter are compared together, in one row.
         m.Add("par", door.attributes.storage);
         DoorPlacementMembers(door.placement, m);
     },
     {"name"}},
    {"door at its beginning, upright", ElementTypeDoor,
     [](TElementInfo& info) {
         // Takes the other value of both members from the door case above. The numbers of the
         // placement stay as constructed.
         TDoorPlacementHolder& p = As<TDoorInfo>(info).placement;
         p.fix_point = TDoorPlacement::FixBegin;
         p.direction_z = false;
     },
     [](const TElementInfo& info, Members& m) { DoorPlacementMembers(As<TDoorInfo>(info).placement, m); },
     {}},
    {"window", ElementTypeWindow,
     [](TElementInfo& info) {
         // Like the door, but without parameters and with has_reveal left at its default.
         TWindowInfo& window = As<TWindowInfo>(info);
         OpeningAttributes(window.attributes);
         DoorPlacement(window.placement);
     },
     [](const TElementInfo& info, Members& m) {
         const TWindowInfo& window = As<TWindowInfo>(info);
         OpeningAttributeMembers(window.attributes, m);
         // Not filled in this case, so the check is that reading leaves the default in place.
         m.Add("has_reveal", window.attributes.has_reveal);
         DoorPlacementMembers(window.placement, m);
     },
     {"name"}},
    {"opening", ElementTypeOpening,
     [](TElementInfo& info) {
         TOpeningInfo& opening = As<TOpeningInfo>(info);
         OpeningAttributes(opening.attributes);
         // An opening keeps its door placement inside its own placement, and the shape and the
         // vertical flag beside it. Both levels must come back.
         DoorPlacement(opening.placement.door_placement);
         opening.placement.shape_type = TOpeningPlacement::Circular;
         opening.placement.vertical = true;
     },
     [](const TElementInfo& info, Members& m) {
         const TOpeningInfo& opening = As<TOpeningInfo>(info);
         OpeningAttributeMembers(opening.attributes, m);
         DoorPlacementMembers(opening.placement.door_placement, m);
         m.Add("shape_type", opening.placement.shape_type);
         m.Add("vertical", opening.placement.vertical);
     },
     {"name"}},
    {"skylight", ElementTypeSkylight,
     [](TElementInfo& info) {
         TSkylightInfo& skylight = As<TSkylightInfo>(info);
         OpeningAttributes(skylight.attributes);
         // The two angles are what a skylight adds to the shared attributes. Its placement is not
         // compared.
         skylight.attributes.azimuth_angle = 135;
         skylight.attributes.elevation_angle = 35.5;
     },
     [](const TElementInfo& info, Members& m) {
         const TSkylightInfo& skylight = As<TSkylightInfo>(info);
         OpeningAttributeMembers(skylight.attributes, m);
         m.Add("azimuth_angle", skylight.attributes.azimuth_angle);
         m.Add("elevation_angle", skylight.attributes.elevation_angle);
     },
     {"name"}},
    {"object", ElementTypeObject,
     [](TElementInfo& info) {
         TObjectInfo& object = As<TObjectInfo>(info);
         ObjectAttributes(object.attributes, object.attributes.storage);
         TObjectPlacementHolder& p = object.placement;
         // Each axis has its own value, here and in the offset, so swapped coordinates show. The
         // offset uses fractions a double holds exactly.
         p.position = Point3DKX{1, 2, 3};
         p.offset = Point3DKX{-0.5, 0.25, 0.125};
         p.angle = 1.25;
         p.fixed_angle = true;
         p.reflected = true;
         // Different ratios for x and y, as a reader that used one for both would otherwise pass.
         p.x_ratio = 0.5;
         p.y_ratio = 2;
     },
     [](const TElementInfo& info, Members& m) {
         const TObjectInfo& object = As<TObjectInfo>(info);
         ObjectAttributeMembers(object.attributes, object.attributes.storage, m);
         const TObjectPlacementHolder& p = object.placement;
         // Points are listed by coordinate, since Members has no overload for them.
         m.Add("position.x", p.position.x);
         m.Add("position.y", p.position.y);
         m.Add("position.z", p.position.z);
         m.Add("offset.x", p.offset.x);
         m.Add("offset.y", p.offset.y);
         m.Add("offset.z", p.offset.z);
         m.Add("angle", p.angle);
         m.Add("fixed_angle", p.fixed_angle);
         m.Add("reflected", p.reflected);
         m.Add("x_ratio", p.x_ratio);
         m.Add("y_ratio", p.y_ratio);
     },
     {"is_template", "missing_definition"}},
    // "Not known" is never written: it must come back as not known, not as "no".
    {"object placeability not known", ElementTypeObject,
     [](TElementInfo& info) { As<TObjectInfo>(info).attributes.pen = "1"; },
     [](const TElementInfo& info, Members& m) {
         // The single member of interest. The fill sets just a pen, so the value here is the
         // constructor's on both sides.
         m.Add("is_placeable", As<TObjectInfo>(info).attributes.is_placeable);
     },
     {}},
    {"placeable lamp", ElementTypeLamp,
     [](TElementInfo& info) {
         TLampInfo& lamp = As<TLampInfo>(info);
         ObjectAttributes(lamp.attributes, lamp.attributes.storage);
         // Must come after ObjectAttributes, which sets it to 0. Together with the object case,
         // both known answers are covered.
         lamp.attributes.is_placeable = 1;
         // Three different parts, so that colours read in the wrong order are found.
         lamp.attributes.light_colour = TLightColour{0.25, 0.5, 1};
     },
     [](const TElementInfo& info, Members& m) {
         const TLampInfo& lamp = As<TLampInfo>(info);
         ObjectAttributeMembers(lamp.attributes, lamp.attributes.storage, m);
         m.Add("light_colour.red", lamp.attributes.light_colour.red);
         m.Add("light_colour.green", lamp.attributes.light_colour.green);
         m.Add("light_colour.blue", lamp.attributes.light_colour.blue);
     },
     {"is_template", "missing_definition"}},
    {"zone", ElementTypeZone,
     [](TElementInfo& info) {
         TZoneInfo& zone = As<TZoneInfo>(info);
         TZoneAttributesHolder& a = zone.attributes;
         a.pen = "1";
         // Letters outside ASCII, here in an id-like text member and not in a parameter.
         a.name = "Ob\xc3\xbdvac\xc3\xad pokoj";
         a.room_nr = "1.01";
         a.zone_category = "Living";
         // Below zero, so the sign of the level is checked too.
         a.room_base_level = -0.15;
         a.room_height = 2.6;
         a.room_top_offset = 0.05;
         a.room_floor_thickness = 0.12;
         a.reduce_percent = 60;
         a.material = "M";
         a.floor_pen = "2";
         a.floor_bg_pen = "3";
         a.floor_fill = "4";
         a.floor_contour_pen = "5";
         a.floor_contour_line = "6";
         a.stamp = "7";
         // Host-only: the value true must stay behind, and the record read back keeps a fresh
         // zone's value.
         a.is_manual = true;
         zone.placement.pos_x = 4.5;
         zone.placement.pos_y = -1.5;
         // Near the position but not equal to it, so a reader that took one pair for the other
         // would fail.
         zone.placement.ref_pos_x = 4.25;
         zone.placement.ref_pos_y = -1.75;
     },
     [](const TElementInfo& info, Members& m) {
         const TZoneInfo& zone = As<TZoneInfo>(info);
         const TZoneAttributesHolder& a = zone.attributes;
         m.Add("pen", a.pen);
         m.Add("name", a.name);
         m.Add("room_nr", a.room_nr);
         m.Add("zone_category", a.zone_category);
         m.Add("room_base_level", a.room_base_level);
         m.Add("room_height", a.room_height);
         m.Add("room_top_offset", a.room_top_offset);
         m.Add("room_floor_thickness", a.room_floor_thickness);
         m.Add("reduce_percent", a.reduce_percent);
         m.Add("material", a.material);
         m.Add("floor_pen", a.floor_pen);
         m.Add("floor_bg_pen", a.floor_bg_pen);
         m.Add("floor_fill", a.floor_fill);
         m.Add("floor_contour_pen", a.floor_contour_pen);
         m.Add("floor_contour_line", a.floor_contour_line);
         m.Add("stamp", a.stamp);
         // Listed even though it is not read back: the test looks up host-only members in this
         // list by name.
         m.Add("is_manual", a.is_manual);
         m.Add("pos_x", zone.placement.pos_x);
         m.Add("pos_y", zone.placement.pos_y);
         m.Add("ref_pos_x", zone.placement.ref_pos_x);
         m.Add("ref_pos_y", zone.placement.ref_pos_y);
     },
     {"is_manual"}},
};

// The same id and third argument for each record, so the original, the one read and the fresh one
// differ by what the case and the reader put in. The test uses the result without a null check, so
// a type in the table must have a record.
std::unique_ptr<TElementInfo> NewRecord(TElementType type)
{
    return CreateElementInfo(type, TStringId("E"), 0.0);
}

// One function lists all three records of a case, which keeps their rows in the same order.
Members MembersOf(const Case& c, const TElementInfo& info)
{
    Members members;
    c.members(info, members);
    return members;
}

// For each case a record is filled and written, its JSON is read into a second one, and both are
// compared with each other and, for host-only members, with a third left as constructed.
TEST(ElementHolders, JsonRoundTripKeepsEveryMember)
{
    for (const Case& c : Cases)
    {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<TElementInfo> original = NewRecord(c.type);
        c.fill(*original);
        // Attributes and placement are written and read as two separate JSON values, so neither
        // can fill in a key missing from the other.
        const Json::Value attributes = Written(original->GetAttributes());
        const Json::Value placement = Written(original->GetPlacement());

        // Made anew and not copied from the original, so a member missing from the JSON keeps its
        // constructor's value and shows.
        const std::unique_ptr<TElementInfo> read = NewRecord(c.type);
        read->GetAttributes().FromJson(attributes);
        read->GetPlacement().FromJson(placement);

        const Members expected = MembersOf(c, *original);
        // The temporary record lasts until the end of the statement, which is enough as the list
        // holds texts of its own.
        const Members fresh = MembersOf(c, *NewRecord(c.type));
        const Members actual = MembersOf(c, *read);
        // Fatal, since the loop indexes both lists together. It stops here, for example, when a
        // segment was not read back. The fresh list may be shorter, as it has no added segments,
        // so a host-only member must stand before such rows.
        ASSERT_EQ(actual.list.size(), expected.list.size());
        for (size_t i = 0; i < expected.list.size(); ++i)
        {
            const std::string& member = expected.list[i].first;
            // Matched by the exact name. A name in hostOnly that no row has is without effect, and
            // its member is then held to the full round trip.
            if (c.hostOnly.count(member) != 0)
            {
                // Compared with the fresh record and not the original: the wall's
                // offset_from_outside was filled with 0.1 and must be back at the constructor's
                // value.
                EXPECT_EQ(actual.list[i].second, fresh.list[i].second)
                    << member << " is the host's and not read back";
                // Keeps the check above meaningful. If the case had left the member at its
                // default, an unread member and one read back would look the same.
                EXPECT_NE(expected.list[i].second, fresh.list[i].second) << member << " is not set in the case";
            }
            else
            {
                // The message carries both JSON values, which shows whether the writer left the
                // key out or the reader passed over it.
                EXPECT_EQ(actual.list[i].second, expected.list[i].second)
                    << member << " from " << JsonText(attributes) << " " << JsonText(placement);
            }
        }
    }
}
} // namespace
