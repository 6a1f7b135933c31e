/*
 * Reads and writes a material as a JSON object. One table pairs the key of each double member with
 * a pointer to it, and both FromJson and ToJson walk it, so reading and writing use the same
 * names.
 */
#include "geometry/ThermalMaterial.h"

#include "json/JsonUtils.h"

#include <json/value.h>

namespace
{
struct DoubleField
{
    const char* key;
    double ThermalMaterial::*field;
};

const DoubleField DoubleFields[] = {
    {"thermal_conductivity", &ThermalMaterial::thermal_conductivity},
    {"density", &ThermalMaterial::density},
    {"heat_capacity", &ThermalMaterial::heat_capacity},
    {"embodied_energy", &ThermalMaterial::embodied_energy},
    {"vapour_resistance", &ThermalMaterial::vapour_resistance},
    {"sd", &ThermalMaterial::sd},
    {"r", &ThermalMaterial::r},
    {"emissivity1", &ThermalMaterial::emissivity1},
    {"emissivity2", &ThermalMaterial::emissivity2},
};
} // namespace

void ThermalMaterial::FromJson(const Json::Value& source)
{
    id = JsonUtils::GetMemberIntValue(source, "id", 0);
    // A missing name gives an empty string.
    name = source["name"].asString();
    // The current value is the fallback, so a new object without an emissivity1 key keeps 0.9.
    for (const DoubleField& field : DoubleFields)
        this->*field.field = JsonUtils::GetMemberDoubleValue(source, field.key, this->*field.field);
    material_color = JsonUtils::GetMemberIntValue(source, "material_color", material_color);
}

void ThermalMaterial::ToJson(Json::Value& target) const
{
    target["id"] = id;
    target["name"] = name;
    for (const DoubleField& field : DoubleFields)
        target[field.key] = this->*field.field;
    target["material_color"] = material_color;
}
