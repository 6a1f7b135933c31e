// JSON a managed host hands the flat interface as UTF-16 text: element user data
// (KorvexUserData_FromJson, written back and read again) and the answers of its handler
// callbacks (FlatJsonInput.h).
//
// Input: UTF-16LE code units; the text ends at the first zero.
#include "FlatJsonInput.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::ScratchFolder();
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckFlatJsonInput(data, size));
    return 0;
}
