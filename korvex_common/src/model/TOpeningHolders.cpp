/*
 * Converts the attributes, placement and quantities of doors, openings and skylights to JSON, and
 * the attributes and placement back from it. The holders pass the fields they share to the local
 * write and read helpers, then add their own keys to the same object. Readers update the record in
 * place instead of building a new one. Quantities are only written, with the layers added last by
 * the composite base.
 */
#include "model/TOpeningHolders.h"

#include "model/ElementJson.h"

namespace
{
// The position of a word is its number: 0 FixBegin, 1 FixCenter, 2 FixEnd. Writing and reading
// both use this table, so reordering it changes both.
const char* const FixPointWords[] = {"begin", "center", "end"};
// Ordered as Rectangular, Circular, Polygon. The writer also picks its fallback word by the index
// Polygon, so that word must stay at 2.
const char* const ShapeTypeWords[] = {"rectangular", "circular", "polygon"};
// The two words of direction_z: set is "as wall", clear "vertical".
const char* const DirectionAsWall = "as wall";
// Only written: the reader compares with DirectionAsWall alone, and any other text reads as clear.
const char* const DirectionVertical = "vertical";

// Width and height are written even at 0, while the ids go through WriteIdIfSet. Keys are added to
// the caller's object, so a holder can put its own beside them.
void WriteOpening(const TOpeningAttributes& attributes, Json::Value& target)
{
    ElementJson::WriteIdIfSet(target, "pen", attributes.pen);
    ElementJson::WriteIdIfSet(target, "material", attributes.material);
    ElementJson::WriteIdIfSet(target, "parent", attributes.parent);
    target["width"] = attributes.width;
    target["height"] = attributes.height;
    ElementJson::WriteIdIfSet(target, "object", attributes.object);
    ElementJson::WriteIdIfSet(target, "object_type", attributes.object_type);
    ElementJson::WriteIdIfSet(target, "label", attributes.label);
    ElementJson::WriteIdIfSet(target, "name", attributes.name);
}

void ReadOpening(TOpeningAttributes& attributes, const Json::Value& source)
{
    JsonUtils::ReadMember(source, "pen", attributes.pen);
    JsonUtils::ReadMember(source, "material", attributes.material);
    ElementJson::ReadDouble(source, "width", attributes.width);
    ElementJson::ReadDouble(source, "height", attributes.height);
    JsonUtils::ReadMember(source, "object", attributes.object);
    JsonUtils::ReadMember(source, "object_type", attributes.object_type);
    JsonUtils::ReadMember(source, "parent", attributes.parent);
    JsonUtils::ReadMember(source, "label", attributes.label);
}

void WriteDoorPlacement(const TDoorPlacement& placement, Json::Value& target)
{
    target["lower"] = placement.lower;
    target["fix_point"] = ElementJson::EnumText(FixPointWords, placement.fix_point, "unkwnown");
    target["location"] = placement.location;
    Json::Value direction(Json::objectValue);
    direction["x"] = placement.direction_x;
    direction["y"] = placement.direction_y;
    target["direction"] = direction;
    target["reveal_offset"] = placement.reveal_offset;
    target["direction_z"] = placement.direction_z ? DirectionAsWall : DirectionVertical;
}

void ReadDoorPlacement(TDoorPlacement& placement, const Json::Value& source)
{
    ElementJson::ReadDouble(source, "lower", placement.lower);
    ElementJson::ReadDouble(source, "reveal_offset", placement.reveal_offset);
    ElementJson::ReadDouble(source, "location", placement.location);
    // The check keeps the stored direction when the key is missing. A "direction" of {"x": 1} sets
    // direction_x to 1 and leaves direction_y as it was.
    if (source.isMember("direction"))
    {
        const Json::Value& direction = source["direction"];
        ElementJson::ReadDouble(direction, "x", placement.direction_x);
        ElementJson::ReadDouble(direction, "y", placement.direction_y);
    }
    // Assigned whether or not the key is there, so a record that was "as wall" turns vertical when
    // the source is silent: the default "" does not equal the word. The comparison is exact, case
    // included.
    placement.direction_z = source.get("direction_z", "").asString() == DirectionAsWall;
    // The fallback differs from the FixCenter a new record starts with: a source without the key,
    // or with an unknown word, moves fix_point from 1 to 0.
    placement.fix_point = ElementJson::EnumValue(FixPointWords, source.get("fix_point", "").asString(),
                                                 TDoorPlacement::FixBegin);
}
} // namespace

Json::Value THeightWidth::ToJson() const
{
    Json::Value pair(Json::objectValue);
    pair["width"] = width;
    pair["height"] = height;
    return pair;
}

Json::Value TSideHeights::ToJson() const
{
    Json::Value heights(Json::objectValue);
    heights["nominal"] = nominal;
    heights["reveal"] = reveal;
    heights["opposite"] = opposite;
    return heights;
}

void TDoorAttributesHolder::ToJson(Json::Value& target) const
{
    WriteOpening(*this, target);
    target["has_reveal"] = has_reveal;
    storage.ToJson(target);
}

// The parameters come last, and a refused parameter array throws, so by then the shared attributes
// and has_reveal already hold the new values.
void TDoorAttributesHolder::FromJson(const Json::Value& source)
{
    ReadOpening(*this, source);
    ElementJson::ReadBool(source, "has_reveal", has_reveal);
    // The storage reads the inner "par" object, though its ToJson takes the whole target and adds
    // "par" itself. Reading appends records, so a second read into the same holder adds to the
    // first.
    if (source.isMember("par"))
        storage.FromJson(source["par"]);
}

void TOpeningAttributesHolder::ToJson(Json::Value& target) const
{
    WriteOpening(*this, target);
}

void TOpeningAttributesHolder::FromJson(const Json::Value& source)
{
    ReadOpening(*this, source);
}

void TSkylightAttributesHolder::ToJson(Json::Value& target) const
{
    WriteOpening(*this, target);
    target["azimuth_angle"] = azimuth_angle;
    target["elevation_angle"] = elevation_angle;
}

void TSkylightAttributesHolder::FromJson(const Json::Value& source)
{
    ReadOpening(*this, source);
    ElementJson::ReadDouble(source, "azimuth_angle", azimuth_angle);
    ElementJson::ReadDouble(source, "elevation_angle", elevation_angle);
}

void TDoorPlacementHolder::ToJson(Json::Value& target) const
{
    WriteDoorPlacement(*this, target);
}

void TDoorPlacementHolder::FromJson(const Json::Value& source)
{
    ReadDoorPlacement(*this, source);
}

// door_placement is a member, yet its keys are written flat, on the same level as "shape_type" and
// "vertical".
void TOpeningPlacementHolder::ToJson(Json::Value& target) const
{
    WriteDoorPlacement(door_placement, target);
    // Any value the host did not name is drawn as a polygon.
    target["shape_type"] = ElementJson::EnumText(ShapeTypeWords, shape_type, ShapeTypeWords[Polygon]);
    target["vertical"] = vertical;
}

void TOpeningPlacementHolder::FromJson(const Json::Value& source)
{
    ReadDoorPlacement(door_placement, source);
    // The check covers an absent key; passing the current shape_type as the fallback covers an
    // unknown word.
    if (source.isMember("shape_type"))
        shape_type = ElementJson::EnumValue(ShapeTypeWords, source["shape_type"].asString(), shape_type);
    ElementJson::ReadBool(source, "vertical", vertical);
}

void TSkylightPlacementHolder::ToJson(Json::Value&) const
{
}

void TSkylightPlacementHolder::FromJson(const Json::Value&)
{
}

void TDoorQuantitiesHolder::ToJson(Json::Value& target) const
{
    target["surface"] = surface.ToJson();
    target["volume"] = volume.ToJson();
    target["reveal"] = reveal.ToJson();
    target["opposite"] = opposite.ToJson();
    target["nominal_reveal"] = nominal_reveal.ToJson();
    target["nominal_opposite"] = nominal_opposite.ToJson();
    target["sill_height"] = sill_height.ToJson();
    target["head_height"] = head_height.ToJson();
    // The qualified name calls the base version; a plain ToJson(target) would call this override
    // again without end.
    TCompositeQuantities::ToJson(target);
}

// Here surface and volume are plain numbers, where doors write the result of TGrossNet::ToJson
// under the same keys. The key is "header_height", while doors use "head_height".
void TSkylightQuantitiesHolder::ToJson(Json::Value& target) const
{
    target["width"] = width;
    target["height"] = height;
    target["surface"] = surface;
    target["volume"] = volume;
    target["sill_height"] = sill_height;
    target["header_height"] = header_height;
    TCompositeQuantities::ToJson(target);
}
