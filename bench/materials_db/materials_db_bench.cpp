// Stores count building materials with InsertBuildingMaterial (each its own commit) into
// a new database file, then reads each back by id with GetBuildingMaterial.
// Prints "<store seconds> <read seconds> <materials read>".
//   materials_db_bench <database file> <count>

#include "BenchClock.h"
#include "CUtils.h"
#include "documents/BuildingMaterialStructDefinition.h"
#include "documents/CDBAccess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: materials_db_bench <database file> <count>\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    CDBAccess db(CUtils::StringUTF8ToWstring(argv[1]), nullptr);

    MaterialStruct surface;
    surface.index = 1;
    surface.textureName = "Brick.jpg";
    const std::vector<MaterialStruct> surfaces{surface};
    std::wstring surfaceFile = L"surfaces.xml";

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
    {
        BuildingMaterialStruct material;
        material.name = "Material " + std::to_string(i);
        material.manufacturer = "Works";
        material.cutMaterial = 1;
        material.density = 1000 + i;
        material.thermalConductivity = 0.001 * i;
        if (db.InsertBuildingMaterial(material, surfaces, surfaceFile) != 0)
            return 1;
    }
    const double stored = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    int read = 0;
    for (int id = 1; id <= count; ++id)
        read += db.GetBuildingMaterial(id).index == id ? 1 : 0;
    std::printf("%.3f %.3f %d\n", stored, SecondsSince(start), read);
    return read == count ? 0 : 1;
}
