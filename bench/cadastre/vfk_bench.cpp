// Converts one VFK file into its SVG drawing through the host-facing export, as a host
// would; run_vfk_bench.sh times it (and its peak memory) beside GDAL's ogrinfo.
//   vfk_bench <file.vfk>
#include "cadastre/CadastreTools.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: vfk_bench <file.vfk>\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::u16string wide(path.begin(), path.end()); // scratch paths are ASCII
    if (!CadastreTools_ParseVfk(wide.c_str(), 1, true))
    {
        std::fprintf(stderr, "conversion failed\n");
        return 1;
    }
    return 0;
}
