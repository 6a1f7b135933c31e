// Text files from outside read as UTF-8 lines, by their look and as UTF-16 (TextInput.h).
#include "FuzzSupport.h"
#include "TextInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckTextInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
