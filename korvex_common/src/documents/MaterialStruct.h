#pragma once
// Surface materials: their rendering attributes and their JSON form for the web UI.

#include "KXExport.h"

#include <json/forwards.h>

#include <cstdint>
#include <string>

// A colour with components in 0..1.
struct KX_EXPORT MaterialColor
{
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

struct KX_EXPORT ImageAttributesStruct
{
    // 0 general, 1 simple, 2 matte, 3 metal, 4 plastic, 5 glass, 6 glowing, 7 constant
    int type = 0;
    MaterialColor surfaceColor;
    // Percentages.
    int ambientReflection = 0;
    int diffuseReflection = 0;
    int specularReflection = 0;
    int transparency = 0;
    int shine = 0;                   // 0..10000
    int transparencyAttenuation = 0; // 0..400
    int emissionAttenuation = 0;     // 0..65535
    MaterialColor specularColor;
    MaterialColor emissionColor;
};

struct KX_EXPORT MaterialStruct
{
    int16_t index = 0; // attribute index; cutMaterial of a building material refers to it
    std::string category;
    int16_t fillIndex = 0;
    int textStatus = 0; // 16-bit value
    int fillColor = 0;  // 16-bit value: pen colour of the fill
    double xSize = 0.0; // texture size
    double ySize = 0.0;
    double rotationAngle = 0.0; // texture rotation
    ImageAttributesStruct imageAttributes;
    std::string name;
    std::string textureName; // texture file name or location

    // Writes the material into output: "id" (only for an index other than 0), the
    // "texture" object and the rendering attributes scaled to 0..1, colours as 0..255.
    // Other keys of output stay.
    void ToJson(Json::Value& output) const;
};
