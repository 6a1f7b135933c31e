// The JSON of 10,000 wall records (header, attributes, placement, quantities) written and
// read back through the holders, beside plain jsoncpp code that writes and reads the same
// values member by member. bench/element_json_ratio.sh prints the ratio.

#include "model/TElementInfo.h"

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Also the modulus for relation ids in MakeWalls, so changing it keeps references within the
// generated range of indices.
constexpr int WallCount = 10000;

// Each field comes from the index or from a constant, with no random input, so runs stay
// comparable. The differing cycles (2, 3, 4, 5, 7, 9, 50) mix the combinations of values instead
// of repeating one record.
std::vector<std::unique_ptr<TWallInfo>> MakeWalls()
{
    std::vector<std::unique_ptr<TWallInfo>> walls;
    for (int i = 0; i < WallCount; ++i)
    {
        auto wall = std::make_unique<TWallInfo>(TStringId("{3F2504E0-4F89-11D3-9A0C-0305E82C" + std::to_string(1000 + i) + "}"));
        wall->header.group = "G" + std::to_string(i % 50);
        wall->header.floor = i % 4;
        wall->header.layer = 12;
        TWallAttributesHolder& attributes = wall->attributes;
        attributes.contour_pen = "3";
        attributes.contour_line = "1";
        // Walls 0, 3, 6 and so on are composite, the rest basic, so the hand-written writer below
        // goes through both of its key choices.
        attributes.structure.structure_type = i % 3 == 0 ? TElementStructure::Composite : TElementStructure::Basic;
        attributes.structure.structure_id = std::to_string(20 + i % 7);
        attributes.has_doors = i % 2;
        TWallPlacementHolder& placement = wall->placement;
        // Walls start half a unit apart along x and run 4.2 further: wall 10 goes from x = 5 to x
        // = 9.2. beg_y is left as constructed.
        placement.beg_x = i * 0.5;
        placement.end_x = i * 0.5 + 4.2;
        placement.end_y = 1.25;
        placement.height = 2.8;
        placement.thickness = 0.3;
        // One wall in five ends thinner than it begins (0.25 against 0.3), and one in nine gets a
        // slant, so these fields are not constant across the set.
        placement.thicknes_end = i % 5 == 0 ? 0.25 : 0.3;
        placement.slant_alpha = i % 9 == 0 ? 1.4 : 0.0;
        for (int r = 0; r < 2; ++r)
        {
            TElementRelation relation;
            // Must stay 0 or 1: ElementJson_Jsoncpp uses it unchecked as an index into its two
            // relation words.
            relation.type = r;
            // The modulus wraps the last walls round to the first: wall 9999 refers to W0 and W1,
            // while wall 0 refers to W1 and W2.
            relation.id = "W" + std::to_string((i + r + 1) % WallCount);
            placement.relations.push_back(relation);
        }
        TWallQuantitiesHolder& quantities = wall->quantities;
        // The figures follow from the placement but are typed in: 4.2 * 2.8 = 11.76 for the area,
        // times 0.3 = 3.528 for the volume, and 2.8 * 0.3 = 0.84 for the edge. Changing the wall's
        // size means changing them by hand.
        quantities.volume.Set(3.528, 3.1);
        quantities.area = 11.76;
        quantities.length.max = 4.2;
        quantities.height.max = 2.8;
        quantities.thickness.max = 0.3;
        quantities.interior_surface.Set(11.76, 10.2);
        quantities.exterior_surface.Set(11.76, 10.4);
        quantities.edge_surface = 0.84;
        for (int l = 0; l < 3; ++l)
        {
            // Filled in place through the returned reference, which is finished with before the
            // next AddLayer call. The three volumes are about 1.1, 2.2 and 3.3, with materials
            // "30" to "32".
            TLayerQuantity& layer = quantities.AddLayer();
            layer.volume = 1.1 * (l + 1);
            layer.surface = 11.76;
            layer.building_material = std::to_string(30 + l);
            layer.component = l;
        }
        walls.push_back(std::move(wall));
    }
    return walls;
}

// Built at the first call and then shared by both benchmarks, so they work on identical records.
// The const covers the vector and its pointers, not the walls behind them: a loop that altered a
// wall would alter it for the other benchmark too.
const std::vector<std::unique_ptr<TWallInfo>>& Walls()
{
    static const std::vector<std::unique_ptr<TWallInfo>> walls = MakeWalls();
    return walls;
}

// One iteration is a pass over the whole set, with a fresh JSON object and a fresh wall for each
// record, so nothing carries over from the wall before.
void ElementJson_Korvex(benchmark::State& state)
{
    for (auto _ : state)
    {
        for (const auto& wall : Walls())
        {
            Json::Value json(Json::objectValue);
            // Indexing a missing key inserts a null member and returns a reference to it, which
            // gives ToJson a place inside the parent object to fill.
            wall->header.ToJson(json["header"]);
            wall->GetAttributes().ToJson(json["attributes"]);
            wall->GetPlacement().ToJson(json["placement"]);
            // Quantities count towards writing alone; neither benchmark reads them back.
            wall->GetQuantities().ToJson(json["quantities"]);
            // The braces matter: with TStringId() this line would declare a function instead of a
            // wall.
            TWallInfo read(TStringId{});
            read.header.FromJson(json["header"]);
            read.GetAttributes().FromJson(json["attributes"]);
            read.GetPlacement().FromJson(json["placement"]);
            // Makes the result observable, so the compiler cannot discard the reading as unused
            // work.
            benchmark::DoNotOptimize(read.placement.height);
        }
    }
}

Json::Value Pair(const char* first, double a, const char* second, double b)
{
    Json::Value pair(Json::objectValue);
    pair[first] = a;
    pair[second] = b;
    return pair;
}

// The same keys and values, written and read by hand, without the holders' rules.
void ElementJson_Jsoncpp(benchmark::State& state)
{
    const char* const relationWords[] = {"begin", "end"};
    for (auto _ : state)
    {
        for (const auto& wall : Walls())
        {
            Json::Value json(Json::objectValue);
            // This reference stays valid while further sections are added, because jsoncpp keeps
            // object members in a map whose nodes do not move.
            Json::Value& header = json["header"];
            header["id"] = static_cast<const char*>(wall->header.id);
            header["type"] = "wall";
            header["group"] = static_cast<const char*>(wall->header.group);
            header["floor"] = wall->header.floor;
            header["layer"] = wall->header.layer;
            header["renovation"] = "existing";
            const TWallAttributes& a = wall->attributes;
            Json::Value& attributes = json["attributes"];
            attributes["contour_pen"] = static_cast<const char*>(a.contour_pen);
            attributes["contour_line"] = static_cast<const char*>(a.contour_line);
            attributes["structure_type"] = a.structure.structure_type == 1 ? "composite" : "basic";
            // The key itself depends on the structure: wall 0 writes "composite": "20", wall 1
            // writes "building_material": "21".
            attributes[a.structure.structure_type == 1 ? "composite" : "building_material"] =
                static_cast<const char*>(a.structure.structure_id);
            attributes["wall_type"] = "normal";
            attributes["has_doors"] = a.has_doors == 1;
            const TWallPlacementHolder& p = wall->placement;
            Json::Value& placement = json["placement"];
            placement["ref_line"]["beg"] = Pair("x", p.beg_x, "y", p.beg_y);
            placement["ref_line"]["end"] = Pair("x", p.end_x, "y", p.end_y);
            placement["height"] = p.height;
            placement["offset_from_outside"] = p.offset_from_outside;
            placement["offset"] = p.offset;
            placement["bottom_offset"] = p.bottom_offset;
            placement["top_offset"] = p.top_offset;
            placement["slant_alpha"] = p.slant_alpha;
            placement["slant_beta"] = p.slant_beta;
            placement["thickness"] = p.thickness;
            placement["thicknes_end"] = p.thicknes_end;
            placement["mirrored"] = p.mirrored;
            for (const TElementRelation& relation : p.relations)
            {
                Json::Value entry(Json::objectValue);
                entry["type"] = relationWords[relation.type];
                entry["id"] = static_cast<const char*>(relation.id);
                // Appending to a member that is still null turns it into an array, so no separate
                // setup is needed; a wall without relations would get no "relations" key.
                placement["relations"].append(entry);
            }
            const TWallQuantitiesHolder& q = wall->quantities;
            Json::Value& quantities = json["quantities"];
            quantities["volume"] = Pair("gross", q.volume.gross, "net", q.volume.net);
            quantities["area"] = q.area;
            quantities["length"] = Pair("min", q.length.min, "max", q.length.max);
            quantities["height"] = Pair("min", q.height.min, "max", q.height.max);
            quantities["thickness"] = Pair("min", q.thickness.min, "max", q.thickness.max);
            quantities["interior_surface"] = Pair("gross", q.interior_surface.gross, "net", q.interior_surface.net);
            quantities["exterior_surface"] = Pair("gross", q.exterior_surface.gross, "net", q.exterior_surface.net);
            quantities["edge_surface"] = q.edge_surface;
            for (const TLayerQuantity& layer : q.layers)
            {
                Json::Value entry(Json::objectValue);
                entry["volume"] = layer.volume;
                entry["surface"] = layer.surface;
                entry["building_material"] = static_cast<const char*>(layer.building_material);
                entry["component"] = layer.component;
                quantities["layers"].append(entry);
            }

            TWallInfo read(TStringId{});
            read.header.id = json["header"]["id"].asString();
            read.header.group = json["header"]["group"].asString();
            read.header.floor = json["header"]["floor"].asInt();
            read.header.layer = json["header"]["layer"].asInt();
            // The pointer comes from a temporary string that lives until the end of this
            // statement, so it must not be kept beyond the assignment.
            read.attributes.contour_pen = json["attributes"]["contour_pen"].asString().c_str();
            read.attributes.contour_line = json["attributes"]["contour_line"].asString().c_str();
            // Being const, this view looks keys up without inserting them; a missing number would
            // read as 0 and leave the JSON unchanged.
            const Json::Value& placed = json["placement"];
            read.placement.beg_x = placed["ref_line"]["beg"]["x"].asDouble();
            read.placement.beg_y = placed["ref_line"]["beg"]["y"].asDouble();
            read.placement.end_x = placed["ref_line"]["end"]["x"].asDouble();
            read.placement.end_y = placed["ref_line"]["end"]["y"].asDouble();
            read.placement.height = placed["height"].asDouble();
            read.placement.offset = placed["offset"].asDouble();
            read.placement.bottom_offset = placed["bottom_offset"].asDouble();
            read.placement.top_offset = placed["top_offset"].asDouble();
            read.placement.thickness = placed["thickness"].asDouble();
            read.placement.mirrored = placed["mirrored"].asBool();
            benchmark::DoNotOptimize(read.placement.height);
        }
    }
}

// The reported time covers a full pass of 10,000 walls, so 50 ms would mean 5 microseconds per
// wall.
BENCHMARK(ElementJson_Korvex)->Unit(benchmark::kMillisecond);
BENCHMARK(ElementJson_Jsoncpp)->Unit(benchmark::kMillisecond);
} // namespace
