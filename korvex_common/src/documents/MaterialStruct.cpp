/*
 * Turns a surface material into the JSON object the web UI takes. ToJson writes into an object the
 * caller passes, dividing the integer attributes by the top of their ranges and sending colours
 * through ColorToJson as bytes.
 */
#include "documents/MaterialStruct.h"

#include <json/value.h>

#include <cmath>

namespace
{
const char* const MaterialTypeNames[] = {"general", "simple", "matte", "metal",
                                         "plastic", "glass",  "glowing", "constant"};
// Counted from the table, so a name added there widens the range that MaterialTypeName accepts.
constexpr int MaterialTypeCount = sizeof(MaterialTypeNames) / sizeof(MaterialTypeNames[0]);

const char* MaterialTypeName(int type)
{
    // "unkwnown" is the word the web UI knows.
    return type >= 0 && type < MaterialTypeCount ? MaterialTypeNames[type] : "unkwnown";
}

// A component times 255, truncated. Components outside 0..1 (material libraries are
// outside files) are held to the byte range rather than overflowing the integer.
int ColorByte(double component)
{
    const double scaled = component * 255.0;
    // NaN passes no range comparison and its conversion to int is undefined, so it is caught
    // first. A component of 0.5 gives 127.5 and ends as 127.
    if (std::isnan(scaled) || scaled <= 0.0)
        return 0;
    if (scaled >= 255.0)
        return 255;
    return static_cast<int>(scaled);
}

Json::Value ColorToJson(const MaterialColor& color)
{
    Json::Value value(Json::objectValue);
    value["r"] = ColorByte(color.r);
    value["g"] = ColorByte(color.g);
    value["b"] = ColorByte(color.b);
    return value;
}

double Scaled(int value, double scale)
{
    // The cast keeps the fraction that integer division would drop: 45 with a scale of 100 gives
    // 0.45.
    return static_cast<double>(value) / scale;
}
} // namespace

void MaterialStruct::ToJson(Json::Value& output) const
{
    // JsonCpp's access by key needs output to be null or an object. A missing "texture" appears
    // here as null, and like a value of another kind it is then replaced by an empty object.
    Json::Value& texture = output["texture"];
    if (!texture.isObject())
        texture = Json::Value(Json::objectValue);
    if (index != 0)
        output["id"] = index;
    texture["x_size"] = xSize;
    texture["y_size"] = ySize;
    texture["rotation"] = rotationAngle;
    texture["name"] = name;
    texture["location"] = textureName;
    texture["fill_color_id"] = fillColor;
    texture["fill"] = fillIndex;

    const ImageAttributesStruct& image = imageAttributes;
    // These values are not clamped as colours are: a shine of 5000 gives 0.5, a
    // transparencyAttenuation of 100 gives 0.25, and a percentage of 150 would give 1.5.
    output["ambient_reflection"] = Scaled(image.ambientReflection, 100.0);
    output["diffuse_reflection"] = Scaled(image.diffuseReflection, 100.0);
    output["emission_attenuation"] = Scaled(image.emissionAttenuation, 65535.0);
    output["emission_color"] = ColorToJson(image.emissionColor);
    output["surface_color"] = ColorToJson(image.surfaceColor);
    output["specular_color"] = ColorToJson(image.specularColor);
    output["material_type"] = MaterialTypeName(image.type);
    output["shine"] = Scaled(image.shine, 10000.0);
    output["specular_reflection"] = Scaled(image.specularReflection, 100.0);
    output["transparency_attenuation"] = Scaled(image.transparencyAttenuation, 400.0);
    output["transparency"] = Scaled(image.transparency, 100.0);
}
