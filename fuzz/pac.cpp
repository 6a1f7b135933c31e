// Proxy auto-config scripts from outside, run by PacInterpreter for one request
// (PacInput.h).
//
// Input fields (separated by "\n--\n"): the script, the URL, the host. The process runs
// in a network namespace of its own when it may; otherwise the name-lookup functions are
// renamed away, so that fuzzed names never reach a real name server.
#include "FuzzSupport.h"
#include "PacInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckPacInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
