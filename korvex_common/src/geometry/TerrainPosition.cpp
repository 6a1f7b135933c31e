/*
 * Reads and writes a terrain's placement through one table that links XML element names to
 * members, so both directions use the same names.
 */
#include "geometry/TerrainPosition.h"

#include "CUtils.h"
#include "xml/KXXMLUtils.h"

#include <tinyxml.h>

namespace
{
// The member pointer lets the loops reach a field of whichever object they run on; a new entry in
// kFields is both read and written.
struct Field
{
    const char* name;
    double TerrainPosition::*value;
};

// In the order they are written.
const Field kFields[] = {{"OffsetX", &TerrainPosition::offsetX},
                         {"OffsetY", &TerrainPosition::offsetY},
                         {"OffsetZ", &TerrainPosition::offsetZ},
                         {"RotationZ", &TerrainPosition::rotationZ}};
} // namespace

TerrainPosition::TerrainPosition(const TiXmlElement* element)
{
    FromXml(element);
}

void TerrainPosition::FromXml(const TiXmlElement* element)
{
    // Every listed field is assigned, so no earlier value survives a missing child.
    for (const Field& field : kFields)
    {
        const TiXmlElement* child = KXXMLUtils::FindChildElementByName(element, field.name, 0);
        const std::string text = KXXMLUtils::GetElementTextValue(child, "");
        this->*field.value = CUtils::ToDouble(text.c_str(), true, 0.0);
    }
}

void TerrainPosition::ToXml(TiXmlElement* element) const
{
    for (const Field& field : kFields)
        KXXMLUtils::SetElementDoubleValue(KXXMLUtils::FindChildElementByName(element, field.name, 0, true),
                                          this->*field.value);
}
