// Extracts a tiled IFC model's metadata into an XML document that lists every slab, as a
// host's metadata import would: each slab gets its own GlobalId, a property set and an
// element quantity, then ExtractMetadataFromFile fills the document (twice: into the
// fresh document, and again into the document it wrote). Prints the slabs and the seconds
// each step took. run_ifc_metadata_bench.sh measures its peak memory.
//   ifc_metadata_bench <tiled.ifc> <metadata.xml>
#include "BenchClock.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/IfcStepFile.h"
#include "streams/FileStreams.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: ifc_metadata_bench <tiled.ifc> <metadata.xml>\n");
        return 2;
    }
    try
    {
        auto start = std::chrono::steady_clock::now();
        IfcStepFile model(CUtils::StringUTF8ToWstring(argv[1]));
        const double read = SecondsSince(start);

        // The tiles repeat the sample's GlobalIds: every slab gets its own.
        start = std::chrono::steady_clock::now();
        std::vector<int64_t> slabs;
        std::vector<std::string> slabIds;
        for (StepRecord* slab = model.NextRecord("IFCSLABSTANDARDCASE", nullptr); slab != nullptr;
             slab = model.NextRecord("IFCSLABSTANDARDCASE", slab))
        {
            slabIds.push_back(IfcStepFile::GenerateGuid());
            slab->GetArguments()[0].SetText(slabIds.back());
            slabs.push_back(slab->GetId());
        }
        for (int64_t slab : slabs)
        {
            IfcStepFile::IfcRecordSet properties = model.AddRecordSet("IFCPROPERTYSET", L"Pset_SlabCommon", nullptr);
            properties.AddPropertySingleRecord(L"Reference", std::wstring(L"S-200"), "IfcIdentifier", L"");
            properties.AddPropertySingleBoolRecord(L"IsExternal", false, L"");
            properties.AssignToRef(slab);
            IfcStepFile::IfcRecordSet quantities =
                model.AddRecordSet("IFCELEMENTQUANTITY", L"Qto_SlabBaseQuantities", nullptr);
            quantities.AddQuantityLength(L"Width", 0.2);
            quantities.AddQuantityArea(L"GrossArea", 12.5);
            quantities.AssignToRef(slab);
        }
        const double sets = SecondsSince(start);

        {
            std::ofstream xml(argv[2], std::ios::binary | std::ios::trunc);
            xml << "<ifc><decomposition><IfcProject><IfcSite><IfcBuilding><IfcBuildingStorey>\n";
            for (const std::string& id : slabIds)
                xml << "<IfcSlabStandardCase id=\"" << id << "\"/>\n";
            xml << "</IfcBuildingStorey></IfcBuilding></IfcSite></IfcProject></decomposition></ifc>\n";
        }
        start = std::chrono::steady_clock::now();
        model.ExtractMetadataFromFile(CUtils::StringUTF8ToWstring(argv[2]));
        const double first = SecondsSince(start);
        start = std::chrono::steady_clock::now();
        model.ExtractMetadataFromFile(CUtils::StringUTF8ToWstring(argv[2]));
        const double again = SecondsSince(start);
        std::printf("%zu %.3f %.3f %.3f %.3f\n", slabs.size(), read, sets, first, again);
    }
    catch (const KXThrowable& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
