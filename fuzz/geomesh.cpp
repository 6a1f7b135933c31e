// Terrain survey files from outside: loaded in file order and sorted, then triangulated
// (GeoMeshInput.h).
#include "FuzzSupport.h"
#include "GeoMeshInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckGeoMeshInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
