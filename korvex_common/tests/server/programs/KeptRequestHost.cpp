// A host of the flat interface that installs its own allocator first, one that hands a freed
// block back to the next allocation of its size at once (as many allocators do for small
// blocks), and serves the route "kept" with a standalone server. It keeps the handle of each
// request it is handed; in the callback of the next request (while that request is served,
// in the very memory the kept one had) it reads the kept handle, and answers with what it
// read: "kept <URI>|<method>|<body length>|<reports>" then "own <URI>". It prints "port N"
// once it serves, and ends when its standard input closes. Its machine-wide root is the one
// given (the test's own folder), not the machine's.
//   korvex_kept_request_host ROOT
#include "CUtils.h"
#include "KorvexFlat.h"
#include "MTUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace korvex_flat;

namespace
{
// ---- The host's allocator: a freed block goes to the next allocation of its size -----------

// Each block carries its size in front of it; freed blocks wait on a short stack per size.
constexpr size_t Front = 16;
constexpr size_t Sizes = 4096;      // sizes kept apart, in bytes (larger ones go to free)
constexpr int KeptPerSize = 8;
struct FreedStack
{
    void* blocks[KeptPerSize];
    int count;
};
FreedStack g_freed[Sizes];
std::mutex g_allocatorLock; // takes no memory of its own
long g_reused = 0;

void* Allocate(size_t size)
{
    if (size < Sizes)
    {
        std::lock_guard<std::mutex> lock(g_allocatorLock);
        FreedStack& stack = g_freed[size];
        if (stack.count > 0)
        {
            ++g_reused;
            return stack.blocks[--stack.count];
        }
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + Front));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + Front;
}

void Release(void* memory)
{
    auto* block = static_cast<unsigned char*>(memory) - Front;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (size < Sizes)
    {
        std::lock_guard<std::mutex> lock(g_allocatorLock);
        FreedStack& stack = g_freed[size];
        if (stack.count < KeptPerSize)
        {
            stack.blocks[stack.count++] = memory;
            return;
        }
    }
    std::free(block);
}

// ---- The host -------------------------------------------------------------------------------

std::string g_reports;

void OnReport(const char* message, int32_t, const char16_t*)
{
    g_reports += std::string(g_reports.empty() ? "" : ",") + message;
}

std::string Narrow(BSTR text)
{
    if (text == nullptr)
        return "nothing";
    std::string narrow;
    for (const char16_t* unit = text; *unit != u'\0'; ++unit)
        narrow += *unit < 0x80 ? static_cast<char>(*unit) : '?';
    SysFreeString(text);
    return narrow;
}

HTTPRequest* g_kept = nullptr;

void Serve(HTTPRequest* request, int32_t id)
{
    std::string answer;
    if (g_kept != nullptr)
    {
        g_reports.clear();
        const std::string uri = Narrow(HTTPRequest_GetURI(g_kept));
        const std::string method = Narrow(HTTPRequest_GetMethod(g_kept));
        const int32_t body = HTTPRequest_GetBody(g_kept, nullptr, 0);
        answer = "kept " + uri + "|" + method + "|" + std::to_string(body) + "|" + g_reports + "\n";
    }
    answer += "own " + Narrow(HTTPRequest_GetURI(request)) + "\n";
    g_kept = request;
    CompleteHTTPRequest(id, 200, reinterpret_cast<const uint8_t*>(answer.data()), static_cast<int32_t>(answer.size()),
                        "text/plain", nullptr);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: korvex_kept_request_host ROOT\n");
        return 2;
    }
    // Before anything else, as the hook requires. A sanitizer build keeps its own allocator
    // (the hook is refused there): the host then runs on the runtime's.
    bool hooked = true;
    try
    {
        SetAllocator(&Allocate, &Release);
    }
    catch (const std::exception&)
    {
        hooked = false;
    }
    RegisterExceptionHandler(&OnReport);
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(argv[1]));
    HTTPServer* server = HTTPServer_Create("kept requests");
    HTTPServer_RegisterRequestHandler(server, &Serve, u"kept");
    HTTPServer_StartServer(server, 0, 0);
    std::printf("port %d%s\n", HTTPServer_GetPort(server), hooked ? "" : " (the runtime's allocator)");
    std::fflush(stdout);
    char drain[256];
    while (::read(STDIN_FILENO, drain, sizeof drain) > 0)
    {
    }
    HTTPServer_Delete(server);
    std::printf("blocks handed back again: %ld\n", g_reused);
    return 0;
}
