// Outside STEP (IFC) files: the reader over the bytes, then, for a file it takes, the
// written form read and written again (StepInput.h).
#include "FuzzSupport.h"
#include "StepInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckStepInput(std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
