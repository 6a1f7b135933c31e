#pragma once
// The boundary conditions of one composite: the climate of its interior and exterior
// side, period by period.

#include "KXExport.h"

#include <json/forwards.h>

#include <map>
#include <string>

struct KX_EXPORT SandwichSideConditions
{
    // Quantity name -> value.
    using Period = std::map<std::string, double>;

    std::map<std::string, Period> conditions; // period name -> its quantities
    double safety_rh_margin = 0.0;
    double rhsicr = 0.0;

    // Merges "conditions" (an object of periods, each an object or array of numbers)
    // into the periods already held; "safety_rh_margin" and "rhsicr" give 0 when
    // missing or unreadable.
    void FromJson(const Json::Value& source);
    void ToJson(Json::Value& target) const;
    // The quantity's value in period, or fallback.
    static double GetConditionValue(const Period& period, const std::string& quantity, double fallback);
};

struct KX_EXPORT SandwichProperties
{
    SandwichSideConditions internal;
    SandwichSideConditions external;

    // "internal", then "external".
    void FromJson(const Json::Value& source);
    void ToJson(Json::Value& target) const;
};
