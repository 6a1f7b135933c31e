// The files of the shared plug-in folder read as libraries, for what they need
// (LibraryImportsInput.h).
#include "FuzzSupport.h"
#include "LibraryImportsInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckLibraryImportsInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
