#pragma once
// Where a host placed a terrain: a shift and a rotation about z, kept in XML.

#include "KXExport.h"

class TiXmlElement;

struct KX_EXPORT TerrainPosition
{
    double offsetX = 0.0;
    double offsetY = 0.0;
    double offsetZ = 0.0;
    double rotationZ = 0.0;

    TerrainPosition() = default;
    explicit TerrainPosition(const TiXmlElement* element);

    // Children "OffsetX", "OffsetY", "OffsetZ", "RotationZ"; a decimal comma is
    // accepted; a missing child or a text that is not a number reads as 0.
    void FromXml(const TiXmlElement* element);
    // Into those children (found or appended), 15 significant digits.
    void ToXml(TiXmlElement* element) const;
};
