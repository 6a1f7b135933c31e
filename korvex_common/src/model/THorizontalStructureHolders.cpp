/*
 * Writes the attributes of slabs, roofs and shells as JSON and reads them back, and writes the
 * quantities the three share. Roofs and shells pass their common members through one pair of
 * helpers and add only their own type word. The element structure is written into the same object
 * as the attributes, so its keys and theirs must stay distinct. Writer and reader repeat the key
 * texts, so a renamed key has to change in both.
 */
#include "model/THorizontalStructureHolders.h"

#include "model/ElementJson.h"

namespace
{
// Indexed by roof_type: Plane is 0 and Poly is 1, so the order must match the constants in
// TRoofAttributes.
const char* const RoofTypeWords[] = {"plane", "poly"};
// Indexed by shell_type in the same way, "ruled" at 2 being Ruled.
const char* const ShellTypeWords[] = {"extruded", "revolved", "ruled"};

void WriteShellBase(const TShellBaseAttributes& attributes, Json::Value& target)
{
    ElementJson::WriteIdIfSet(target, "pen", attributes.pen);
    ElementJson::WriteIdIfSet(target, "line", attributes.line);
    ElementJson::WriteIdIfSet(target, "contour_pen", attributes.contour_pen);
    ElementJson::WriteIdIfSet(target, "contour_line", attributes.contour_line);
    attributes.structure.ToJson(target);
}

void ReadShellBase(TShellBaseAttributes& attributes, const Json::Value& source)
{
    JsonUtils::ReadMember(source, "pen", attributes.pen);
    JsonUtils::ReadMember(source, "line", attributes.line);
    JsonUtils::ReadMember(source, "contour_pen", attributes.contour_pen);
    JsonUtils::ReadMember(source, "contour_line", attributes.contour_line);
    attributes.structure.FromJson(source);
}
} // namespace

void TSlabAttributesHolder::ToJson(Json::Value& target) const
{
    ElementJson::WriteIdIfSet(target, "contour_pen", contour_pen);
    ElementJson::WriteIdIfSet(target, "contour_line", contour_line);
    ElementJson::WriteIdIfSet(target, "contour_section_pen", contour_section_pen);
    ElementJson::WriteIdIfSet(target, "floor_fill_pen", floor_fill_pen);
    ElementJson::WriteIdIfSet(target, "floor_fill_bg_pen", floor_fill_bg_pen);
    ElementJson::WriteIdIfSet(target, "floor_fill", floor_fill);
    structure.ToJson(target);
}

void TSlabAttributesHolder::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "contour_pen", contour_pen);
    JsonUtils::ReadMember(source, "contour_line", contour_line);
    JsonUtils::ReadMember(source, "contour_section_pen", contour_section_pen);
    JsonUtils::ReadMember(source, "floor_fill_pen", floor_fill_pen);
    JsonUtils::ReadMember(source, "floor_fill_bg_pen", floor_fill_bg_pen);
    JsonUtils::ReadMember(source, "floor_fill", floor_fill);
    structure.FromJson(source);
}

void TRoofAttributesHolder::ToJson(Json::Value& target) const
{
    target["roof_type"] = ElementJson::EnumText(RoofTypeWords, roof_type, "invalid roof type");
    WriteShellBase(*this, target);
}

void TRoofAttributesHolder::FromJson(const Json::Value& source)
{
    ReadShellBase(*this, source);
    // Comes after the shared members, so roof_type keeps its value if reading one of those throws.
    ElementJson::ReadEnum(source, "roof_type", RoofTypeWords, roof_type);
}

void TShellAttributesHolder::ToJson(Json::Value& target) const
{
    target["shell_type"] = ElementJson::EnumText(ShellTypeWords, shell_type, "invalid shell type");
    WriteShellBase(*this, target);
}

void TShellAttributesHolder::FromJson(const Json::Value& source)
{
    ReadShellBase(*this, source);
    ElementJson::ReadEnum(source, "shell_type", ShellTypeWords, shell_type);
}

void THorizontalStructureQuantitiesHolder::ToJson(Json::Value& target) const
{
    target["volume"] = volume.ToJson();
    // A perimeter or area of zero or less leaves its key out, while thickness is written even when
    // 0. With perimeter 0 and area 12.5, only "area" appears.
    if (perimeter > 0.0)
        target["perimeter"] = perimeter;
    if (area > 0.0)
        target["area"] = area;
    target["thickness"] = thickness;
    target["interior_surface"] = interior_surface.ToJson();
    target["exterior_surface"] = exterior_surface.ToJson();
    target["edge_surface"] = edge_surface.ToJson();
    // The qualified name calls the base version, which adds the layers to the same object;
    // unqualified, the call would come back to this override and never end.
    TCompositeQuantities::ToJson(target);
}
