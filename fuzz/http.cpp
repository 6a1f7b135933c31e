// HTTP message heads and bodies (Content-Length and chunked) read by HTTPInputStream from
// an in-memory connection, the way the server reads requests and the client responses.
//
// The first byte chooses the reader's side (request method) and limits; the rest is the
// bytes on the connection (HttpInput.h).
#include "FuzzSupport.h"
#include "HttpInput.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::AbortOnProblem(
        KorvexFuzz::CheckHttpInput(std::string(reinterpret_cast<const char*>(data), size)));
    return 0;
}
