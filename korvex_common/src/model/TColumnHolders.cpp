/*
 * Writes column attributes and quantities as JSON and reads the attributes back; quantities are
 * only written. Segments follow the same path as the whole column: the holder builds one object
 * per segment, puts them under "segments" and adds its own members beside that. Whether a veneer
 * appears depends on the data: on the structure type for attributes, on the gross veneer volume
 * for quantities.
 */
#include "model/TColumnHolders.h"

#include "model/ElementJson.h"

#include <utility>

namespace
{
// Indexed by column_type: 0 Rectangle, 1 Circle, 2 ProfileShape, for writing and reading alike.
const char* const ColumnTypeWords[] = {"rectangle", "circle", "profile"};

// Gives core and veneer the same four keys.
Json::Value SurfacesJson(const TGrossNet& volume, const TGrossNet& surface, const TGrossNet& top,
                         const TGrossNet& bottom)
{
    Json::Value part(Json::objectValue);
    part["volume"] = volume.ToJson();
    part["surface"] = surface.ToJson();
    part["top_surface"] = top.ToJson();
    part["bottom_surface"] = bottom.ToJson();
    return part;
}
} // namespace

Json::Value TColumnSegmentAttributes::ToJson() const
{
    Json::Value segment(Json::objectValue);
    ElementJson::WriteIdIfSet(segment, "id", id);
    structure.ToJson(segment);
    segment["column_type"] = ElementJson::EnumText(ColumnTypeWords, column_type, "invalid extrusion type");
    // Composite and profile structures get no veneer member, even when the identifier is set.
    if (structure.structure_type == TElementStructure::Basic)
        ElementJson::WriteId(segment, "veneer_building_material", veneer_building_material);
    ElementJson::WriteIdIfSet(segment, "ends_material", ends_material);
    return segment;
}

void TColumnSegmentAttributes::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "id", id);
    // Must come before the veneer test below, which looks at the structure type just read. Without
    // "structure_type" in the source a new segment stays Basic, so its veneer material is read.
    structure.FromJson(source);
    ElementJson::ReadEnum(source, "column_type", ColumnTypeWords, column_type);
    JsonUtils::ReadMember(source, "ends_material", ends_material);
    if (structure.structure_type == TElementStructure::Basic)
        JsonUtils::ReadMember(source, "veneer_building_material", veneer_building_material);
}

TColumnSegmentAttributes& TColumnAttributesHolder::AddSegment()
{
    segments.emplace_back();
    return segments.back();
}

void TColumnAttributesHolder::ToJson(Json::Value& target) const
{
    ElementJson::WriteId(target, "core_pen", core_pen);
    ElementJson::WriteId(target, "veneer_line_pen", veneer_line_pen);
    Json::Value list(Json::arrayValue);
    for (const TColumnSegmentAttributes& segment : segments)
        list.append(segment.ToJson());
    target["segments"] = std::move(list);
}

void TColumnAttributesHolder::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "core_pen", core_pen);
    JsonUtils::ReadMember(source, "veneer_line_pen", veneer_line_pen);
    if (source.isMember("segments"))
        for (const Json::Value& entry : source["segments"])
            AddSegment().FromJson(entry);
}

void TColumnSegmentQuantity::ToJson(Json::Value& target) const
{
    target["core"] = SurfacesJson(core_volume, core_surface, core_top_surface, core_bottom_surface);
    // The gross volume alone decides: with gross 0 the veneer's surfaces are left out whatever
    // they hold.
    if (veneer_volume.gross > 0.0)
        target["veneer"] = SurfacesJson(veneer_volume, veneer_surface, veneer_top_surface, veneer_bottom_surface);
}

TColumnSegmentQuantity& TColumnQuantitiesHolder::AddSegment()
{
    segments.emplace_back();
    return segments.back();
}

void TColumnQuantitiesHolder::ToJson(Json::Value& target) const
{
    // Only the whole column's area is written; a segment has the field too, but its ToJson leaves
    // it out.
    target["area"] = area;
    target["perimeter"] = perimeter;
    Json::Value list(Json::arrayValue);
    for (const TColumnSegmentQuantity& segment : segments)
    {
        Json::Value entry(Json::objectValue);
        segment.ToJson(entry);
        list.append(std::move(entry));
    }
    target["segments"] = std::move(list);
    // Adds "core" and perhaps "veneer" beside "segments". The qualified name keeps this override
    // from calling itself.
    TColumnSegmentQuantity::ToJson(target);
    TCompositeQuantities::ToJson(target);
}
