#pragma once
// A building material of a material library or of the materials database.

#include "KXExport.h"
#include "documents/FreeAttributeDef.h"
#include "documents/MaterialStruct.h"

#include <cstdint>
#include <string>

struct KX_EXPORT BuildingMaterialStruct
{
    KXFreeAttributeHolder freeAttributes;
    std::string name;
    std::string category;
    std::string description;
    std::string manufacturer;
    int index = 1;     // attribute index in the host; skins refer to it
    int replaceId = 0;
    int flags = 0;     // 16-bit value
    int id = 1;        // 16-bit value
    std::string korvexId; // the maker's identifier of the material
    std::string version;
    int connPriority = 0; // 16-bit value
    int cutFillPen = 0;   // 16-bit value
    int cutFillPenLineType = 1;
    double cutFillPenLineThickness = 0.25;
    MaterialColor cutFillPenColor;
    int16_t cutFill = 0;
    int cutFillBackgroundPen = 0; // 16-bit value
    int16_t cutMaterial = 0;      // index of the surface material of the cut
    std::string cutFillOrientation;
    double thermalConductivity = 0.0;
    double density = 0.0;
    double heatCapacity = 0.0;
    double embodiedEnergy = 0.0;
    double embodiedCarbon = 0.0;
    int showUncutLines = 0;     // 0 or 1
    int collisionDetection = 1; // 0 or 1
    // Kept by the database only; material libraries do not carry them.
    int cutFillTypeAllplan = 0;
    int cutFillPatternAllplan = 0;
    int cutFillStyleAllplan = 0;
    bool nameExists = false; // set by the database when a material of that name is stored
};
