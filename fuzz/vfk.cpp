// Outside VFK files: the cadastral reader over the bytes, then, for a file it takes, the
// model's indexes and the SVG drawing written and read back as XML (VfkInput.h).
#include "FuzzSupport.h"
#include "VfkInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckVfkInput(std::string(reinterpret_cast<const char*>(data), size),
                                  KorvexFuzz::ScratchFolder() + "/drawing.svg"));
    return 0;
}
