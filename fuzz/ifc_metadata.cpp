// IFC files and the XML documents of their spatial decomposition from outside: the model's
// metadata extracted into the document (IfcMetadataInput.h).
#include "FuzzSupport.h"
#include "IfcMetadataInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(KorvexFuzz::CheckIfcMetadataInput(
        std::string(reinterpret_cast<const char*>(data), size), KorvexFuzz::ScratchFolder()));
    return 0;
}
