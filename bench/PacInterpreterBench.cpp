// The PAC interpreter against libpacparser (loaded at run time when installed) on the
// same script and the same 10,000 URLs. bench/pac_ratio.sh prints the ratio. The script is
// parsed once and its tree kept, as for the lookups of one configuration; the run that
// parses each time is measured beside it.

#include "Network/PacInterpreter.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
const char* const Script = R"(function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) { return "DIRECT"; }
  if (dnsDomainIs(host, ".intranet.example")) { return "DIRECT"; }
  if (shExpMatch(host, "*.cdn.example")) { return "PROXY cdn-proxy.example:3128"; }
  if (shExpMatch(url, "https:*")) { return "PROXY tls-proxy.example:8443; DIRECT"; }
  if (host == "special.example") { return "SOCKS socks.example:1080"; }
  return "PROXY proxy.example:8080; DIRECT";
}
)";
constexpr int UrlCount = 10000;

struct Request
{
    std::string url, host;
};

const std::vector<Request>& Requests()
{
    static const std::vector<Request> requests = []
    {
        const char* const domains[] = {"intranet.example", "cdn.example", "www.example", "shop.example",
                                       "example"};
        std::vector<Request> out;
        for (int i = 0; i < UrlCount; ++i)
        {
            Request request;
            request.host = i % 17 == 0 ? "printer" + std::to_string(i)
                                       : "h" + std::to_string(i % 97) + "." + domains[i % 5];
            if (i % 101 == 0)
                request.host = "special.example";
            request.url =
                std::string(i % 3 == 0 ? "https://" : "http://") + request.host + "/p/" + std::to_string(i);
            out.push_back(request);
        }
        return out;
    }();
    return requests;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The few entry points of libpacparser that the comparison needs.
struct PacParser
{
    using InitFn = int (*)();
    using ParseFn = int (*)(const char*);
    using FindFn = char* (*)(const char*, const char*);
    using CleanupFn = void (*)();

    PacParser()
    {
        handle = dlopen("libpacparser.so.1", RTLD_NOW);
        if (!handle)
            return;
        init = reinterpret_cast<InitFn>(dlsym(handle, "pacparser_init"));
        parse = reinterpret_cast<ParseFn>(dlsym(handle, "pacparser_parse_pac_string"));
        find = reinterpret_cast<FindFn>(dlsym(handle, "pacparser_find_proxy"));
        cleanup = reinterpret_cast<CleanupFn>(dlsym(handle, "pacparser_cleanup"));
        ready = init && parse && find && cleanup && init() && parse(Script);
    }
    ~PacParser()
    {
        if (ready)
            cleanup();
        if (handle)
            dlclose(handle);
    }

    void* handle = nullptr;
    InitFn init = nullptr;
    ParseFn parse = nullptr;
    FindFn find = nullptr;
    CleanupFn cleanup = nullptr;
    bool ready = false;
};

PacParser& Parser()
{
    static PacParser parser;
    return parser;
}

void Pac_Korvex(benchmark::State& state)
{
    const std::wstring script = Wide(Script);
    std::vector<std::pair<std::wstring, std::wstring>> requests;
    for (const Request& request : Requests())
        requests.emplace_back(Wide(request.url), Wide(request.host));
    for (auto _ : state)
    {
        // A fresh interpreter per evaluation, as the proxy selection makes one.
        for (const auto& request : requests)
        {
            PacInterpreter interpreter;
            benchmark::DoNotOptimize(interpreter.RunFindProxyForURL(script, request.first, request.second));
        }
    }
    state.SetItemsProcessed(state.iterations() * UrlCount);
}

// Each request with a script of its own text (a comment differs): every run parses, as the
// first lookup after a new script does.
void Pac_KorvexParsingEachTime(benchmark::State& state)
{
    std::vector<std::pair<std::wstring, std::wstring>> requests;
    for (const Request& request : Requests())
        requests.emplace_back(Wide(request.url), Wide(request.host));
    std::vector<std::wstring> scripts;
    for (int i = 0; i < UrlCount; ++i)
        scripts.push_back(L"// " + std::to_wstring(i) + L"\n" + Wide(Script));
    for (auto _ : state)
    {
        for (size_t i = 0; i < requests.size(); ++i)
        {
            PacInterpreter interpreter;
            benchmark::DoNotOptimize(
                interpreter.RunFindProxyForURL(scripts[i], requests[i].first, requests[i].second));
        }
    }
    state.SetItemsProcessed(state.iterations() * UrlCount);
}

void Pac_Libpacparser(benchmark::State& state)
{
    PacParser& parser = Parser();
    if (!parser.ready)
    {
        state.SkipWithError("libpacparser.so.1 is not available");
        return;
    }
    // Both must give the same answers before their speed is compared.
    PacInterpreter interpreter;
    for (const Request& request : Requests())
    {
        const std::wstring ours =
            interpreter.RunFindProxyForURL(Wide(Script), Wide(request.url), Wide(request.host));
        const char* theirs = parser.find(request.url.c_str(), request.host.c_str());
        if (!theirs || Wide(theirs) != ours)
        {
            state.SkipWithError(("answers differ for " + request.url).c_str());
            return;
        }
    }
    for (auto _ : state)
        for (const Request& request : Requests())
            benchmark::DoNotOptimize(parser.find(request.url.c_str(), request.host.c_str()));
    state.SetItemsProcessed(state.iterations() * UrlCount);
}
} // namespace

BENCHMARK(Pac_Korvex)->Unit(benchmark::kMillisecond);
BENCHMARK(Pac_KorvexParsingEachTime)->Unit(benchmark::kMillisecond);
BENCHMARK(Pac_Libpacparser)->Unit(benchmark::kMillisecond);
