#pragma once
// The checks of the host-request fuzz target, shared with the regression test that replays
// its findings. The input is one HTTP request as a page sends it to the local server: its
// head and body. It arrives over a loopback connection and is routed as the server routes
// it (HTTPRoute::Parse and HTTPRoute::Match over the element, attribute and status routes,
// the most recent first) to the stand-in host's handlers, made afresh over its sample model
// for every input: ElementHandlerBase (a POST modifies through the holders' FromJson and
// TParametersStorage::ReadArray), AttributeHandlerBase::HandleRequest and
// StatusHandlerBase::HandleEvents (its waits released, so that it answers at once).
//
// Every request gets one HTTP answer with a status of 100 to 599, a JSON answer parses as
// JSON, a route's parameters are the path's segments after its prefix, and an element a
// POST set reads back.

#include "Addon/AddonBase.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "KorvexBuiltPaths.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/NetworkExceptions.h"
#include "Network/Socket.h"
#include "StandinAttributeHandler.h"
#include "StandinElementHandler.h"
#include "StandinStatusHandler.h"
#include "json/JsonUtils.h"
#include "streams/StringStreams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace KorvexFuzz
{
// An add-on that is never started: the status handler's routes are registered with it.
class IdleAddon : public AddonBase
{
public:
    IdleAddon() : AddonBase(false, false, 0, KXVersion(1, 0, 0, "")) {}

protected:
    void OnBeforeBrowserStart() override {}
    void OnProcessCompleted() override {}
    bool DoProcessFilesOfDirectory(const std::wstring&, std::wstring&, MKXProgressListener*) override { return false; }
    bool DoRavelcourtExportRRFFile() override { return false; }
    void InitAdditionalHandlers(std::vector<MHTTPRequestHandler*>&) override {}
    CProgressWindowBase* CreateProgressWindow(void*) override { return nullptr; }
};

// The loopback listeners the requests arrive on, made once, taken in turn: a closed
// connection holds its pair of ports for a while, and each listener's port makes pairs of
// its own, so that thousands of inputs a second never run out of them.
inline Network::Socket& HostListener()
{
    constexpr size_t kListeners = 16;
    static std::vector<std::unique_ptr<Network::Socket>> listeners = []
    {
        std::vector<std::unique_ptr<Network::Socket>> made;
        for (size_t i = 0; i < kListeners; ++i)
        {
            made.emplace_back(new Network::Socket());
            made.back()->CreateServer(0, true);
        }
        return made;
    }();
    static size_t next = 0;
    return *listeners[next++ % kListeners];
}

inline const Json::Value& SampleModel()
{
    static const Json::Value model = []
    {
        std::ifstream in(KORVEX_STANDIN_SAMPLE_MODEL);
        std::stringstream text;
        text << in.rdbuf();
        Json::Value parsed;
        if (!JsonUtils::Parse(text.str(), parsed))
            std::abort();
        return parsed;
    }();
    return model;
}

// The stand-in host's handlers over a fresh copy of its model, and their routes.
struct StandinHost
{
    explicit StandinHost(AddonBase& addon)
        : model(SampleModel()), elements(model), attributes(model), status(addon, model)
    {
        status.ReleaseWaiters();
        for (const char* type : {"wall", "slab", "door", "window", "zone"})
            Add(std::string("element/") + type + "/(id)", elements);
        for (const char* type : {"pen", "building_material"})
            Add(std::string("attribute/") + type + "/(id)", attributes);
        Add("attribute/story", attributes);
        for (const char* route : {"info", "addon", "localization", "properties", "config", "event", "selection", "pens"})
            Add(route, status);
    }

    void Add(const std::string& pattern, MHTTPRequestHandler& handler)
    {
        HTTPRoute route = HTTPRoute::Parse(CUtils::StringUTF8ToWstring(pattern));
        route.handler = &handler;
        routes.push_back(route);
    }

    Json::Value model;
    StandinElementHandler elements;
    StandinAttributeHandler attributes;
    StandinStatusHandler status;
    std::vector<HTTPRoute> routes;
};

inline IdleAddon& TheIdleAddon()
{
    static IdleAddon* addon = new IdleAddon();
    return *addon;
}

// "" when a matched route's parameters are the segments of the local part after its prefix.
inline std::string CheckRouteMatch(const HTTPRoute& route, const std::wstring& localPart,
                                   const std::map<std::wstring, std::wstring>& assigned)
{
    std::wstring rebuilt = route.prefix;
    for (const std::wstring& name : route.parameters)
    {
        const std::wstring key = !name.empty() && name.back() == L'*' ? name.substr(0, name.size() - 1) : name;
        const auto found = assigned.find(key);
        if (found != assigned.end() && !found->second.empty())
            rebuilt += (rebuilt.empty() ? L"" : L"/") + found->second;
    }
    return rebuilt == localPart ? "" : "a route's parameters are not the path's segments after its prefix";
}

// Routes the request as the server does and lets the handler answer it; "" or the problem.
inline std::string Serve(StandinHost& host, HTTPRequest& request)
{
    const std::wstring localPart = request.GetURI().GetLocalPart();
    for (auto route = host.routes.rbegin(); route != host.routes.rend(); ++route)
    {
        std::map<std::wstring, std::wstring> assigned;
        const HTTPRoute::MatchResult match = route->Match(localPart, assigned);
        if (match == HTTPRoute::NoMatch)
            continue;
        if (match == HTTPRoute::WithParameters)
        {
            const std::string problem = CheckRouteMatch(*route, localPart, assigned);
            if (!problem.empty())
                return problem;
            request.UpdateURI(route->prefix, assigned, false);
        }
        route->handler->HandleRequest(request);
        return "";
    }
    request.Respond(404, "Not found");
    return "";
}

// The harness's own loopback connection could not be made (a busy machine's ports all in
// TIME_WAIT, no descriptor left): the input was not run, which says nothing about it.
struct InputNotRun
{
    std::string why;
};

// Sends the request over a new loopback connection, serves it and returns the answer's
// bytes (read until the server's side closes).
inline std::string Exchange(StandinHost& host, const std::string& wire, std::string& problem)
{
    Network::Socket& listener = HostListener();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        throw InputNotRun{std::string("no socket: ") + std::strerror(errno)};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listener.GetLocalAddress().GetPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        const int error = errno;
        ::close(client);
        throw InputNotRun{std::string("the loopback connection failed: ") + std::strerror(error)};
    }
    std::unique_ptr<Network::Socket> accepted(listener.Accept());
    if (!accepted)
    {
        ::close(client);
        throw InputNotRun{"the loopback connection was not accepted"};
    }
    // The whole request is there before it is read, and the writing side ends with it.
    size_t sent = 0;
    while (sent < wire.size())
    {
        const ssize_t n = ::send(client, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    {
        HTTPRequest request(*accepted, 2000);
        try
        {
            request.ReceiveBody();
            problem = Serve(host, request);
        }
        catch (const Network::KXHTTPRefusedException& e)
        {
            request.RespondRefused(e.GetStatus());
        }
        catch (const std::exception&)
        {
            // As the server does: a handler that fails ends the connection.
        }
        // As the server does: a request its handler left unanswered gets 500.
        if (!request.IsResponded())
            request.Respond(500, "");
    }
    accepted->Close();
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(client);
    return answer;
}

// Reads the answer as a client does (its body unchunked); "" or the problem.
inline std::string CheckAnswer(const std::string& answer, const std::string& method, int& status, std::string& body)
{
    if (answer.empty())
        return "";
    StringInputStream source(answer);
    HTTPInputStream stream(&source, method);
    try
    {
        HTTPHeaders* head = stream.ReadHeaders();
        status = head->GetStatusCode();
        if (status < 100 || status > 599)
            return "the answer's status is no HTTP status";
        body = stream.ReadBodyInMemory();
        std::string type;
        head->GetHeaderPart("Content-Type", "", type);
        Json::Value parsed;
        if (type == "application/json" && !body.empty() && !JsonUtils::Parse(body, parsed))
            return "a JSON answer does not parse";
    }
    catch (const KXThrowable& e)
    {
        return std::string("the answer is no HTTP response: ") + e.what();
    }
    return "";
}

// Sends the request and reads its answer: its status and body; "" or the problem.
inline std::string Ask(StandinHost& host, const std::string& wire, const char* method, int& status,
                       std::string& body)
{
    std::string problem;
    const std::string answer = Exchange(host, wire, problem);
    return problem.empty() ? CheckAnswer(answer, method, status, body) : problem;
}

inline std::string CheckHostRequestInputOnce(const std::string& input);

// "" when the input was handled as a page's request should be, or when the harness could not
// run it (said on the error output, for a replay); else the problem.
inline std::string CheckHostRequestInput(const std::string& input)
{
    try
    {
        return CheckHostRequestInputOnce(input);
    }
    catch (const InputNotRun& notRun)
    {
        std::fprintf(stderr, "input not run: %s\n", notRun.why.c_str());
        return "";
    }
}

inline std::string CheckHostRequestInputOnce(const std::string& input)
{
    StandinHost host(TheIdleAddon());
    HTTPHeaders sent;
    const int headLength = sent.Parse(input, true);
    // A HEAD request's answer has no body, whatever its head announces.
    const bool head = headLength > 0 && sent.GetRequestMethod() == "HEAD";
    int status = 0;
    std::string body;
    std::string problem = Ask(host, input, head ? "HEAD" : "GET", status, body);
    if (!problem.empty() || status != 200 || headLength <= 0)
        return problem;

    // An element a POST created or modified (no deletion besides) reads back.
    const std::string target = sent.GetRequestTarget();
    Json::Value posted;
    if (sent.GetRequestMethod() != "POST" || target.rfind("/element/", 0) != 0 ||
        target.find_first_of("?#%") != std::string::npos ||
        !JsonUtils::Parse(input.substr(static_cast<size_t>(headLength)), posted) || !posted.isObject() ||
        posted.isMember("delete_elements"))
        return "";
    std::string id = target.substr(target.rfind('/') + 1);
    Json::Value set;
    if (JsonUtils::Parse(body, set) && set.isObject() && set["id"].isString())
        id = set["id"].asString();
    const size_t typeEnd = target.find('/', 9);
    if (typeEnd == std::string::npos || id.empty() ||
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") != std::string::npos)
        return "";
    const std::string read = "GET " + target.substr(0, typeEnd) + "/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    problem = Ask(host, read, "GET", status, body);
    if (!problem.empty())
        return problem;
    return status == 200 ? "" : "an element a POST set does not read back";
}
} // namespace KorvexFuzz
