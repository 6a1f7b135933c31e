/*
 * Reads and writes the climate conditions of a composite's two sides. SandwichProperties hands
 * each side its own sub-object, and the side turns the nested period and quantity members into a
 * map of maps and back. Reading merges the conditions but overwrites the two scalar values.
 */
#include "geometry/SandwichProperties.h"

#include "json/JsonUtils.h"

#include <json/value.h>

void SandwichSideConditions::FromJson(const Json::Value& source)
{
    const Json::Value& periods = source["conditions"];
    // Periods are keyed by member name, so anything but an object, a missing member included,
    // leaves the held conditions as they are.
    if (periods.isObject())
    {
        for (auto period = periods.begin(); period != periods.end(); ++period)
        {
            if (!period->isArray() && !period->isObject())
                continue;
            // An empty period adds nothing: only a quantity makes a period present.
            for (auto quantity = period->begin(); quantity != period->end(); ++quantity)
                conditions[period.name()][JsonUtils::MemberKey(quantity)] = quantity->asDouble();
        }
    }
    safety_rh_margin = JsonUtils::GetMemberDoubleValue(source, "safety_rh_margin", 0.0);
    rhsicr = JsonUtils::GetMemberDoubleValue(source, "rhsicr", 0.0);
}

void SandwichSideConditions::ToJson(Json::Value& target) const
{
    target["rhsicr"] = rhsicr;
    target["safety_rh_margin"] = safety_rh_margin;
    // The nested lookups create the objects on demand, so a period without quantities writes
    // nothing, and without any quantity "conditions" is not created.
    for (const auto& period : conditions)
        for (const auto& quantity : period.second)
            target["conditions"][period.first][quantity.first] = quantity.second;
}

double SandwichSideConditions::GetConditionValue(const Period& period, const std::string& quantity,
                                                 double fallback)
{
    // Uses find because operator[] would insert the missing quantity, which a const period does
    // not allow.
    const auto found = period.find(quantity);
    return found == period.end() ? fallback : found->second;
}

void SandwichProperties::FromJson(const Json::Value& source)
{
    internal.FromJson(source["internal"]);
    external.FromJson(source["external"]);
}

void SandwichProperties::ToJson(Json::Value& target) const
{
    internal.ToJson(target["internal"]);
    external.ToJson(target["external"]);
}
