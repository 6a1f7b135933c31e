// The names the file routes take from outside: the Content-Disposition of a download or a
// request body, the temporary file made for it, and the part names of a multipart body
// (FileNameInput.h).
//
// Input fields (separated by "\n--\n"): the Content-Disposition value, the Content-Type
// value, the first bytes of the body.
#include "FileNameInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckFileNameInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
