#pragma once
// One entry of the thermal export's material table.

#include "KXExport.h"

#include <json/forwards.h>

#include <cstdint>
#include <string>

struct KX_EXPORT ThermalMaterial
{
    int32_t id = 0; // named by ShapeLayer::material_index
    std::string name;
    double thermal_conductivity = 0.0;
    double density = 0.0;
    double heat_capacity = 0.0;
    double embodied_energy = 0.0;
    double vapour_resistance = 0.0;
    double sd = 0.0;
    double r = 0.0;
    double emissivity1 = 0.9;
    double emissivity2 = 0.9;
    int32_t material_color = 0;

    // "id" (0 when missing or unreadable) and "name" are read anew; the numbers keep
    // their values when missing or unreadable.
    void FromJson(const Json::Value& source);
    void ToJson(Json::Value& target) const;
};
