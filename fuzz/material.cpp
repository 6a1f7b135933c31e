// Outside material libraries: the reader over a file, the user data of its composites and
// of library elements (MaterialInput.h).
#include "FuzzSupport.h"
#include "MaterialInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckMaterialInput(std::string(reinterpret_cast<const char*>(data), size),
                                                              KorvexFuzz::ScratchFolder()));
    return 0;
}
