// What a page sends to the signing address: headers, uploads and parameters
// (SigningHeadersInput.h).
#include "FuzzSupport.h"
#include "SigningHeadersInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckSigningHeadersInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
