// DHCP answers from the network: the option a proxy search asks for read from a datagram
// (DhcpAnswerInput.h).
#include "DhcpAnswerInput.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckDhcpAnswerInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
