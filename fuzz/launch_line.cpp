// The bridge's launch line: its fields, and a launch's values through the line
// (LaunchLineInput.h).
#include "FuzzSupport.h"
#include "LaunchLineInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckLaunchLineInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
