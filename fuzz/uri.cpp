// URI parsing and URL decoding of outside addresses, with three checks: a parsed URI
// written back parses to the same text, a character means the same raw (UTF-8) or
// percent-escaped, and URL encoding decodes to the original bytes (UriInput.h).
#include "FuzzSupport.h"
#include "UriInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckUriInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
