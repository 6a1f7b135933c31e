// The names a plug-in package carries and the file lists beside installed plug-ins
// (PluginNamesInput.h).
#include "FuzzSupport.h"
#include "PluginNamesInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckPluginNamesInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
