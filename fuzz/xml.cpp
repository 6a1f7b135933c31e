// Outside XML: the nesting guard and TinyXML's parse (KXXMLUtils::ParseDocument), then
// the readers of the helpers over whatever tree came out (XmlInput.h).
#include "FuzzSupport.h"
#include "XmlInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckXmlInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
