// The launcher's blocks: the requests it reads, the answer made of what it writes
// (LauncherBlocksInput.h).
#include "FuzzSupport.h"
#include "LauncherBlocksInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckLauncherBlocksInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
