// Outside SVG drawings: the drawing reader over a file, path data, the side files and a
// cropped copy read back (DrawingInput.h).
#include "DrawingInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckDrawingInput(std::string(reinterpret_cast<const char*>(data), size),
                                                             KorvexFuzz::ScratchFolder()));
    return 0;
}
