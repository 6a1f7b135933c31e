// Cradlerun's options (LauncherOptionsInput.h).
#include "FuzzSupport.h"
#include "LauncherOptionsInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The string is built from pointer and size, so zero bytes inside the input reach the check
    // too.
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckLauncherOptionsInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
