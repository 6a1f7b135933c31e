// User data a page posts as JSON, merged into a stored document: written and read back as
// merged, or refused with the document as it was (UserDataJsonInput.h).
#include "FuzzSupport.h"
#include "UserDataJsonInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckUserDataJsonInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
