// The add-on service's answers to item-version checks (ItemVersionsInput.h).
#include "FuzzSupport.h"
#include "ItemVersionsInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckItemVersionsInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
