/*
 * Translates a conversion report to and from JSON, with the states written as words from tables. A
 * word's position in its table is the enum value, so the tables must keep the order of the enums
 * in the header. Reading goes through the members present: fields without a member keep their
 * values, and unknown keys are skipped.
 */
#include "geometry/ConversionReport.h"

#include <json/value.h>

#include <cstddef>
#include <string>

namespace
{
const char* const ConversionResultWords[] = {"ok", "ok, cutted out", "not perpendicular",
                                             "not perpendicular with scene"};
const char* const CutStateWords[] = {"none", "cut out", "cut partially"};
const char* const PerpendicularWords[] = {"not perpendicular", "perpendicular as wall",
                                          "perpendicular as slab", "not in perpendicular system"};
const char* const CollisionWords[] = {"not colliding", "colliding once", "colliding multiple"};

// N is deduced from the table, so a word appended to a table is covered here without another
// change.
template <typename State, std::size_t N>
void ReadState(const Json::Value& value, const char* const (&words)[N], State& state)
{
    // A null value reads as an empty string, which matches no word.
    const std::string word = value.asString();
    for (std::size_t i = 0; i < N; ++i)
        if (word == words[i])
            state = static_cast<State>(i);
}

template <typename State, std::size_t N>
void WriteState(State state, const char* const (&words)[N], const char* key, Json::Value& target)
{
    const auto index = static_cast<int32_t>(state);
    // Guards the table access: a CutState of 3 has no word in its table of three, so the key is
    // not set, and a value that target already holds under it stays.
    if (index >= 0 && static_cast<std::size_t>(index) < N)
        target[key] = words[index];
}
} // namespace

void ConversionReport::FromJson(const Json::Value& source)
{
    for (auto member = source.begin(); member != source.end(); ++member)
    {
        const std::string key = member.name();
        if (key == "conversion_result")
            ReadState(*member, ConversionResultWords, conversion_result);
        else if (key == "cut_state")
            ReadState(*member, CutStateWords, cut_state);
        else if (key == "perpendicular")
            ReadState(*member, PerpendicularWords, perpendicular);
        else if (key == "collision")
            ReadState(*member, CollisionWords, collision);
        else if (key == "deviation")
            deviation = member->asDouble();
        else if (key == "shape_id")
            shape_id = member->asInt();
    }
}

void ConversionReport::ToJson(Json::Value& target) const
{
    WriteState(conversion_result, ConversionResultWords, "conversion_result", target);
    WriteState(cut_state, CutStateWords, "cut_state", target);
    WriteState(perpendicular, PerpendicularWords, "perpendicular", target);
    target["deviation"] = deviation;
    WriteState(collision, CollisionWords, "collision", target);
    target["shape_id"] = shape_id;
}
