// User-data documents and IFC property data from outside: read, written, read again
// (UserDataInput.h).
#include "FuzzSupport.h"
#include "UserDataInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckUserDataInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
