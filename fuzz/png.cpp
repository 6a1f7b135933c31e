// PNG files decoded to RGBA pixels, written and read again (PngInput.h).
#include "FuzzSupport.h"
#include "PngInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckPngInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
