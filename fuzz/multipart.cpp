// Form bodies from outside: multipart/form-data (with the boundary of its content type)
// and application/x-www-form-urlencoded, each written back and read again
// (MultipartInput.h).
//
// Input fields (separated by "\n--\n"): the boundary, the body.
#include "FuzzSupport.h"
#include "MultipartInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckMultipartInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
