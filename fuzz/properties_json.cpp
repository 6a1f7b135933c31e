// Project properties a page posts as JSON, over the settings a host stored: taken whole and
// read back as posted, or refused with nothing stored (PropertiesJsonInput.h).
#include "FuzzSupport.h"
#include "PropertiesJsonInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckPropertiesJsonInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
