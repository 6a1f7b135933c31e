/*
 * Writes the attributes of objects and lamps, the object placement and the shared quantities as
 * JSON, and reads the attributes and placement back. Both kinds of attributes go through one
 * writer and one reader, and lamps then add their light colour. Reading changes the record member
 * by member and undoes nothing, so after an exception the members already read keep their new
 * values.
 */
#include "model/TObjectHolders.h"

#include "Exceptions.h"
#include "model/ElementJson.h"

#include <cstring>
#include <string>

namespace
{
// The storage is a separate argument because each holder class declares its own, with only the
// plain attributes as common base.
void WriteObject(const TObjectAttributes& attributes, const TParametersStorage& storage, Json::Value& target)
{
    ElementJson::WriteIdIfSet(target, "material", attributes.material);
    ElementJson::WriteIdIfSet(target, "pen", attributes.pen);
    ElementJson::WriteIdIfSet(target, "line", attributes.line);
    ElementJson::WriteIdIfSet(target, "object", attributes.object);
    ElementJson::WriteIdIfSet(target, "object_type", attributes.object_type);
    // The buffer is the host's: never read past it, even without a terminating NUL.
    const char* name = attributes.document_name;
    target["document_name"] = std::string(name, strnlen(name, TObjectAttributes::DocumentNameSize));
    ElementJson::WriteTriState(target, "is_placeable", attributes.is_placeable);
    ElementJson::WriteTriState(target, "is_template", attributes.is_template);
    ElementJson::WriteTriState(target, "missing_definition", attributes.missing_definition);
    // Gets the whole target and adds "par" itself, whereas reading hands the storage just the
    // value found under "par".
    storage.ToJson(target);
}

void ReadDocumentName(const Json::Value& source, char (&buffer)[TObjectAttributes::DocumentNameSize])
{
    if (!source.isMember("document_name"))
        return;
    const std::string text = source["document_name"].asString();
    // The limit counts bytes, not characters: 255 bytes still fit with the terminating NUL, 256
    // throw. The check precedes the copy, so a refused name leaves the buffer as it was.
    if (text.size() >= TObjectAttributes::DocumentNameSize)
        throw KXException("Too long document name");
    // The extra byte copies the NUL; whatever an older, longer name left behind it is ignored by
    // the writer, which stops at the first NUL.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

void ReadObject(TObjectAttributes& attributes, TParametersStorage& storage, const Json::Value& source)
{
    JsonUtils::ReadMember(source, "material", attributes.material);
    JsonUtils::ReadMember(source, "pen", attributes.pen);
    JsonUtils::ReadMember(source, "line", attributes.line);
    JsonUtils::ReadMember(source, "object", attributes.object);
    JsonUtils::ReadMember(source, "object_type", attributes.object_type);
    // A throw here leaves the identifiers above already updated and skips the rest, including the
    // parameters and a lamp's colour.
    ReadDocumentName(source, attributes.document_name);
    ElementJson::ReadTriState(source, "is_placeable", attributes.is_placeable);
    if (source.isMember("par"))
        storage.FromJson(source["par"]);
}
} // namespace

Json::Value TLightColour::ToJson() const
{
    Json::Value colour(Json::objectValue);
    colour["red"] = red;
    colour["green"] = green;
    colour["blue"] = blue;
    return colour;
}

void TObjectAttributesHolder::ToJson(Json::Value& target) const
{
    WriteObject(*this, storage, target);
}

void TObjectAttributesHolder::FromJson(const Json::Value& source)
{
    ReadObject(*this, storage, source);
}

void TLampAttributesHolder::ToJson(Json::Value& target) const
{
    WriteObject(*this, storage, target);
    target["light_colour"] = light_colour.ToJson();
}

void TLampAttributesHolder::FromJson(const Json::Value& source)
{
    ReadObject(*this, storage, source);
    // Without the key the colour stays as it is. Members read after this point would be skipped
    // too, so new ones belong above.
    if (!source.isMember("light_colour"))
        return;
    const Json::Value& colour = source["light_colour"];
    // The old components do not survive: 0.2, 0.4, 0.6 read with only "red" 0.5 becomes 0.5, 0, 0.
    light_colour.red = JsonUtils::GetMemberDoubleValue(colour, "red", 0.0);
    light_colour.green = JsonUtils::GetMemberDoubleValue(colour, "green", 0.0);
    light_colour.blue = JsonUtils::GetMemberDoubleValue(colour, "blue", 0.0);
}

void TObjectPlacementHolder::ToJson(Json::Value& target) const
{
    // Indexing creates the member, and the point then fills it in place.
    position.ToJson(target["position"]);
    offset.ToJson(target["offset"]);
    target["angle"] = angle;
    target["fixed_angle"] = fixed_angle;
    target["reflected"] = reflected;
    target["x_ratio"] = x_ratio;
    target["y_ratio"] = y_ratio;
    // Qualified to reach the base version, which adds the relations; a plain call would recurse.
    TElementPlacement::ToJson(target);
}

void TObjectPlacementHolder::FromJson(const Json::Value& source)
{
    if (source.isMember("position"))
        position.FromJson(source["position"]);
    if (source.isMember("offset"))
        offset.FromJson(source["offset"]);
    ElementJson::ReadDouble(source, "angle", angle);
    ElementJson::ReadBool(source, "fixed_angle", fixed_angle);
    ElementJson::ReadBool(source, "reflected", reflected);
    ElementJson::ReadDouble(source, "x_ratio", x_ratio);
    ElementJson::ReadDouble(source, "y_ratio", y_ratio);
}

void TObjectQuantitiesHolder::ToJson(Json::Value& target) const
{
    target["surface"] = surface;
    target["volume"] = volume;
    // Adds the layers beside the two totals, which are written even when zero.
    TCompositeQuantities::ToJson(target);
}
