/*
 * Writes beam attributes and quantities as JSON and reads the attributes back; quantities are only
 * written. A holder writes its own members into the target it is given and adds a "segments"
 * array, one object per entry of its segment list. Reading uses the same keys and fills segments
 * that AddSegment appends. The identifier and enum members go through the ElementJson and
 * JsonUtils helpers, and the structure part through TElementStructure.
 */
#include "model/TBeamHolders.h"

#include "model/ElementJson.h"

#include <utility>

namespace
{
// Indexed by beam_type: 0 Rectangle, 1 Circle, 2 ProfileShape. Writing and reading share the
// table, so its order must follow those constants.
const char* const BeamTypeWords[] = {"rectangle", "circle", "profile"};
} // namespace

Json::Value TBeamSegmentAttributes::ToJson() const
{
    Json::Value segment(Json::objectValue);
    ElementJson::WriteIdIfSet(segment, "id", id);
    // The structure adds its members to the segment object itself, so "structure_type" stands
    // beside "beam_type" and not in an object of its own.
    structure.ToJson(segment);
    segment["beam_type"] = ElementJson::EnumText(BeamTypeWords, beam_type, "invalid extrusion type");
    ElementJson::WriteIdIfSet(segment, "left_building_material", left_building_material);
    ElementJson::WriteIdIfSet(segment, "right_building_material", right_building_material);
    ElementJson::WriteIdIfSet(segment, "top_building_material", top_building_material);
    ElementJson::WriteIdIfSet(segment, "bottom_building_material", bottom_building_material);
    ElementJson::WriteIdIfSet(segment, "ends_building_material", ends_building_material);
    return segment;
}

void TBeamSegmentAttributes::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "id", id);
    // An unknown structure word throws KXException here and ends the whole read.
    structure.FromJson(source);
    ElementJson::ReadEnum(source, "beam_type", BeamTypeWords, beam_type);
    JsonUtils::ReadMember(source, "left_building_material", left_building_material);
    JsonUtils::ReadMember(source, "right_building_material", right_building_material);
    JsonUtils::ReadMember(source, "top_building_material", top_building_material);
    JsonUtils::ReadMember(source, "bottom_building_material", bottom_building_material);
    JsonUtils::ReadMember(source, "ends_building_material", ends_building_material);
}

// The reference holds until the next AddSegment, which may move the segments to new memory;
// segment_list stays right because it points to the vector itself.
TBeamSegmentAttributes& TBeamAttributesHolder::AddSegment()
{
    segments.emplace_back();
    return segments.back();
}

void TBeamAttributesHolder::ToJson(Json::Value& target) const
{
    ElementJson::WriteIdIfSet(target, "pen", pen);
    ElementJson::WriteIdIfSet(target, "line", line);
    ElementJson::WriteIdIfSet(target, "ref_pen", ref_pen);
    ElementJson::WriteIdIfSet(target, "ref_line", ref_line);
    Json::Value list(Json::arrayValue);
    for (const TBeamSegmentAttributes& segment : segments)
        list.append(segment.ToJson());
    target["segments"] = std::move(list);
}

void TBeamAttributesHolder::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "pen", pen);
    JsonUtils::ReadMember(source, "line", line);
    JsonUtils::ReadMember(source, "ref_pen", ref_pen);
    JsonUtils::ReadMember(source, "ref_line", ref_line);
    if (source.isMember("segments"))
        for (const Json::Value& entry : source["segments"])
            AddSegment().FromJson(entry);
}

void TBeamSegmentQuantity::ToJson(Json::Value& target) const
{
    target["volume"] = volume.ToJson();
    target["length"] = length.ToJson();
    Json::Value surface(Json::objectValue);
    surface["top"] = top;
    surface["bottom"] = bottom;
    surface["left"] = left;
    surface["right"] = right;
    surface["ends"] = ends;
    // Top 2, bottom 2, ends 0.5, left 3 and right 3 give a net of 10.5.
    surface["net"] = top + bottom + ends + left + right;
    target["surface"] = std::move(surface);
}

TBeamSegmentQuantity& TBeamQuantitiesHolder::AddSegment()
{
    segments.emplace_back();
    return segments.back();
}

void TBeamQuantitiesHolder::ToJson(Json::Value& target) const
{
    // The class name is needed: a plain ToJson(target) would call this override again without end.
    TBeamSegmentQuantity::ToJson(target);
    Json::Value list(Json::arrayValue);
    for (const TBeamSegmentQuantity& segment : segments)
    {
        Json::Value entry(Json::objectValue);
        segment.ToJson(entry);
        list.append(std::move(entry));
    }
    target["segments"] = std::move(list);
    TCompositeQuantities::ToJson(target);
}
