// Property sets merged from JSON into a user-data document: one set of N properties, merged
// into an empty document (every property new) and again (every property found by its Guid).
// The time per property should stay flat as N grows.

#include "model/KorvexUserData.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <string>

namespace
{
Json::Value PropertySets(int count)
{
    Json::Value json;
    Json::Value& set = json["{PSET-1}"];
    set["Name"] = "Pset_WallCommon";
    Json::Value& properties = set["properties"];
    for (int i = 0; i < count; ++i)
    {
        Json::Value& property = properties["{P-" + std::to_string(i) + "}"];
        property["Guid"] = "{P-" + std::to_string(i) + "}";
        property["Name"] = "Property " + std::to_string(i);
        property["Value"] = std::to_string(i * 0.5);
    }
    return json;
}

void MergeIntoEmpty(benchmark::State& state)
{
    const Json::Value json = PropertySets(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        KorvexUserData data;
        data.GetPropertySets().SetFromJson(json);
        benchmark::DoNotOptimize(data.GetPropertySets().GetFirstPset());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MergeAgain(benchmark::State& state)
{
    const Json::Value json = PropertySets(static_cast<int>(state.range(0)));
    KorvexUserData data;
    data.GetPropertySets().SetFromJson(json);
    for (auto _ : state)
        data.GetPropertySets().SetFromJson(json);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
} // namespace

BENCHMARK(MergeIntoEmpty)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeAgain)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
