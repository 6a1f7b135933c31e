#pragma once
// The integer boxes of the thermal export: bounds count ten-thousandths of the model's
// length unit, so that blocks and boundary patches meet exactly.

#include "KXExport.h"
#include "geometry/AABB.h"

#include <json/forwards.h>

#include <cstdint>
#include <string>

// No virtual destructor: boxes are values, destroyed through their own type.
struct KX_EXPORT FixedAABB
{
    // Model length × Scale gives the stored integers.
    static constexpr double Scale = 10000.0;

    // Indexed by axis: 0 x, 1 y, 2 z. Empty: every minimum at the largest value and
    // every maximum at the smallest.
    int64_t min[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t max[3] = {INT64_MIN, INT64_MIN, INT64_MIN};

    FixedAABB() = default;
    // Each bound rounded to the nearest integer, halves away from zero. Bounds beyond the
    // 64-bit range saturate and NaN reads as 0, so the empty AABB gives the empty box.
    explicit FixedAABB(const AABB& box);

    bool IsEmpty() const;
    // At least one extent is zero.
    bool IsFlat() const;

    // "min" and "max", each {"x", "y", "z"} in model units.
    virtual void ToJson(Json::Value& target) const;
    // "min" and "max": each coordinate truncated toward zero (missing reads as 0,
    // saturating as the constructor does).
    virtual void FromJson(const Json::Value& source);

    // The stored integer of a model coordinate: truncated, or rounded with halves away
    // from zero; saturated at the 64-bit limits, NaN as 0.
    static int64_t ToFixed(double coordinate, bool round);
    // The coordinate is a number that a bound holds as it is, without saturating (about
    // ±9.22e14 model units).
    static bool Holds(double coordinate);
};

// One homogeneous material block.
struct KX_EXPORT Block3D : FixedAABB
{
    std::string material_name;
    double lambda = 0.0;
    double mju = 0.0;
    double emissivity1 = 0.9;
    double emissivity2 = 0.9;
    double density = 0.0;
    double sd = 0.0;
    double r = 0.0;
    double cp = 0.0;
    int32_t color = 0; // 0xRRGGBB in the low 24 bits
    int32_t material_id = -1;
    int32_t thermal_properties_id = -1; // -1: none

    // The box's "min" and "max", then every field under its own key.
    void ToJson(Json::Value& target) const override;
    // The fields by their keys; the box is not read, so a block from JSON keeps its box.
    void FromJson(const Json::Value& source) override;
};

// One flat boundary patch (one extent zero).
struct KX_EXPORT Boundary3D : FixedAABB
{
    // Index of the composite (sandwich properties) whose conditions apply; -1: none.
    int32_t material = -1;

    void ToJson(Json::Value& target) const override;
    // The box, then "material" when present.
    void FromJson(const Json::Value& source) override;
};
