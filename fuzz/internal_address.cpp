// Addresses of the browser's internal scheme, as a page's requests arrive under them
// (InternalAddressInput.h).
#include "FuzzSupport.h"
#include "InternalAddressInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckInternalAddressInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
