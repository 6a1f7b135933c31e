// What a signer program prints, read as the signer runs read it, and the same bytes as an
// encrypted signer file (SignerOutputInput.h).
#include "FuzzSupport.h"
#include "SignerOutputInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Lines that are not UTF-8 are noted in a file of the working folder.
    KorvexFuzz::WorkingFolder folder(KorvexFuzz::ScratchFolder());
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckSignerOutputInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
