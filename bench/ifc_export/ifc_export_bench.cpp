// The decorated export of a model of walls (run_ifc_export_bench.sh): a host of counting
// handlers gives every listed wall three layers of its building materials and a composite
// structure, names the materials and gives user data to every material and composite;
// the model is read, decorated and written with its material report into the archive
// beside it. Prints the seconds, the host calls by kind and the report's entries.
//   ifc_export_bench <model.ifc> <walls> <materials> <composites>
#include "Addon/AttributeHandlerBase.h"
#include "Addon/ElementHandlerBase.h"
#include "BenchClock.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/IfcExport.h"
#include "model/KorvexUserData.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace
{
// Layers per wall.
constexpr int kLayers = 3;

// One object shared by reference between both handlers and read by main after the export, so it
// must outlive them.
struct Counts
{
    long lists = 0;
    long elements = 0;
    long names = 0;
    long userData = 0;
    long attributeLists = 0;
};

// Serves as element handler and as its own wall handler. The export asks for the ids first, then
// GetWall rebuilds each wall from its id alone, so no wall is stored.
class Walls : public ElementHandlerBase, public IWallHandler
{
public:
    Walls(int walls, int materials, int composites, Counts& counts)
        : m_walls(walls), m_materials(materials), m_composites(composites), m_counts(counts)
    {
    }

    int GetFeatures(TElementType) override { return FeatureList | FeatureGet; }
    IWallHandler* GetWallHandler() override { return this; }

    void ListElements(TElementType type, std::vector<std::string>& ids) override
    {
        // Counted before the type is checked, so the total includes requests for other element
        // types, which get an empty list.
        ++m_counts.lists;
        ids.clear();
        if (type != ElementTypeWall)
            return;
        // Ids run from "1" to the number of walls; GetWall turns them back into numbers.
        for (int i = 1; i <= m_walls; ++i)
            ids.push_back(std::to_string(i));
    }

    // The wall is found by info.header.id, which the caller must have filled in; the index
    // argument is not used. The quantities fit a wall of 5 by 3 by 0.25: footprint 1.25, volume
    // 3.75, layer surface 15.
    void GetWall(int, TWallInfo& info) override
    {
        ++m_counts.elements;
        const int index = std::atoi(info.header.id);
        info.quantities.area = 1.25;
        info.quantities.length.max = 5;
        info.quantities.height.max = 3;
        info.quantities.thickness.max = 0.25;
        info.quantities.volume.Set(3.75, 3.5);
        for (int k = 0; k < kLayers; ++k)
        {
            TLayerQuantity& layer = info.quantities.AddLayer();
            // Spreads the layers over the materials: with 10 materials wall 7 gets 21, 22 and 23
            // modulo 10, so 1, 2 and 3. The result is always an id that Attributes lists. The
            // number of materials must not be zero.
            layer.building_material = (index * kLayers + k) % m_materials;
            layer.volume = 0.5 + k;
            layer.surface = 15;
        }
        info.attributes.structure.structure_type = TElementStructure::Composite;
        // Wall 7 of a run with 4 composites gets "C3". The number of composites must not be zero
        // either.
        info.attributes.structure.structure_id = ("C" + std::to_string(index % m_composites)).c_str();
    }
    std::string SetWall(int, TWallInfo&) override { return {}; }

private:
    int m_walls;
    int m_materials;
    int m_composites;
    Counts& m_counts;
};

// Materials "Material 0" ... with ids 0 ...; every material and composite has user data.
class Attributes : public AttributeHandlerBase
{
public:
    Attributes(int materials, Counts& counts) : m_materials(materials), m_counts(counts) {}

    // The type is ignored, so any id is answered, with the same name that ListAttributes gives a
    // material.
    int GetAttribute(TAttributeType, const std::string& id, int, Json::Value& out) override
    {
        ++m_counts.names;
        out["name"] = "Material " + id;
        return 0;
    }
    // The host only answers reads: both setters store nothing and return 1.
    int SetAttribute(TAttributeType, std::string&, Json::Value&) override { return 1; }
    int ListAttributes(TAttributeType, int, Json::Value& out) override
    {
        ++m_counts.attributeLists;
        for (int m = 0; m < m_materials; ++m)
        {
            Json::Value entry;
            entry["id"] = std::to_string(m);
            entry["name"] = "Material " + std::to_string(m);
            out["attributes"].append(entry);
        }
        return 0;
    }
    void GetSupportedTypes(std::set<TAttributeType>&) override {}
    int GetAttributeUserData(TAttributeType type, const std::string& id, KorvexUserData& data) override
    {
        ++m_counts.userData;
        // Small XML made anew for each call, so its parsing is part of the measured time. The type
        // stands in the guid before the id, which keeps attributes of different types apart even
        // when their ids agree.
        const std::string xml =
            "<KorvexUserData><Properties><Unique><Manufacturer>Maker " + id + "</Manufacturer><guid>" +
            std::to_string(type) + "-" + id +
            "</guid></Unique></Properties><CustomProperties><Psets><Pset Name=\"Thermal\">"
            "<P Name=\"lambda\">0.8</P><P Name=\"density\">2400</P><P Name=\"heat\">1020</P>"
            "</Pset></Psets></CustomProperties></KorvexUserData>";
        return data.ReadFromMemory(xml.c_str());
    }
    int SetAttributeUserData(TAttributeType, const std::string&, const KorvexUserData&) override { return 1; }

private:
    int m_materials;
    Counts& m_counts;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: ifc_export_bench <model.ifc> <walls> <materials> <composites>\n");
        return 2;
    }
    Counts counts;
    // The same material count goes to both handlers, so that each layer's material is one the
    // attribute side knows.
    Walls walls(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), counts);
    Attributes attributes(std::atoi(argv[3]), counts);
    try
    {
        // The clock covers the whole export, the handler calls included, but not the setting up of
        // the handlers.
        const auto start = std::chrono::steady_clock::now();
        const std::wstring archive = IfcExport::DecorateExport(
            walls, attributes, CUtils::StringUTF8ToWstring(argv[1]), false, nullptr);
        const double seconds = SecondsSince(start);
        // The order is not that of the struct: elements, names, user data, lists, attribute lists,
        // then the archive's path. Whatever reads this line by position depends on it.
        std::printf("%.3f %ld %ld %ld %ld %ld %s\n", seconds, counts.elements, counts.names, counts.userData,
                    counts.lists, counts.attributeLists, CUtils::WstringToStringUTF8(archive).c_str());
    }
    catch (const KXException& e)
    {
        std::fprintf(stderr, "ifc_export_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
