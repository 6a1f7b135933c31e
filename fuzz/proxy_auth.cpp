// A server's or proxy's authentication challenge (ProxyAuthInput.h).
#include "FuzzSupport.h"
#include "ProxyAuthInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the fuzzer's bytes by length, zero bytes included, into a string and hands the check's
// result to AbortOnProblem.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckProxyAuthInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
