// The JSON helpers over parsed outside JSON (jsoncpp with its stack limit on): the
// lenient member readers, the strict ones and the point readers (JsonInput.h).
#include "FuzzSupport.h"
#include "JsonInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckJsonInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
