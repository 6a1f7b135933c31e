// A response's Set-Cookie values stored in the cookie jar and sent back (CookieInput.h).
#include "CookieInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckCookieInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
