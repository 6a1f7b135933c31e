// What a page hands over: an icon file, a stored window placement, a file job's operation
// header (PageInput.h).
#include "FuzzSupport.h"
#include "PageInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckPageInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
