// A page's requests to the local server's element, attribute and status routes, routed and
// answered by the stand-in host's handlers (HostRequestInput.h).
#include "FuzzSupport.h"
#include "HostRequestInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckHostRequestInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
