// The browser's routing of a page's requests: which part answers, the address a request
// leaves under, the origins admitted (BrowserRoutingInput.h).
#include "BrowserRoutingInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckBrowserRoutingInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
