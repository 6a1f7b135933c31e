// The stand-in host: drives the common library the way a host's add-on module does.
// For now it runs the local HTTP server on the loopback interface with a "ping" route,
// prints its address and serves until SIGINT or SIGTERM.
//
//   korvex_standin_host [--port FIRST] [--range COUNT] [--cert CERT.pem --key KEY.pem]
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <json/json.h>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>

namespace
{
// The host's port range: the first free port of FirstPort ... FirstPort + PortRange - 1.
constexpr int DefaultFirstPort = 48080;
constexpr int DefaultPortRange = 20;
const char* const ServerName = "Korvex stand-in host";

// Answers a small JSON object at once: the liveness probe of the web UI and the
// throughput measure of the benchmark.
class PingHandler : public MHTTPRequestHandler
{
public:
    PingHandler()
    {
        Json::Value value(Json::objectValue);
        value["status"] = "ok";
        value["server"] = ServerName;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        m_body = Json::writeString(builder, value);
    }

    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondHttp(m_body, 200, "application/json", "");
    }

private:
    std::string m_body;
};

struct Options
{
    int firstPort = DefaultFirstPort;
    int portRange = DefaultPortRange;
    std::string certificateFile;
    std::string keyFile;
};

void PrintUsage()
{
    std::cerr << "usage: korvex_standin_host [--port FIRST] [--range COUNT] [--cert CERT.pem --key KEY.pem]\n"
                 "  --port   first port to try (default "
              << DefaultFirstPort << ")\n"
              << "  --range  number of ports to try, negative to probe downwards (default "
              << DefaultPortRange
              << ")\n"
                 "  --cert, --key  serve TLS with this certificate (chain) and private key (PEM)\n";
}

bool ParseInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < -65536 || parsed > 65536)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h" || i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (name == "--port")
        {
            if (!ParseInt(value, options.firstPort))
                return false;
        }
        else if (name == "--range")
        {
            if (!ParseInt(value, options.portRange))
                return false;
        }
        else if (name == "--cert")
            options.certificateFile = value;
        else if (name == "--key")
            options.keyFile = value;
        else
            return false;
    }
    return options.certificateFile.empty() == options.keyFile.empty();
}

// The numeric address as it goes into a URL ("127.0.0.1", "[::1]"): the name "localhost"
// may lead a client to the other address family, where nothing listens.
std::string UrlHost(const Network::NetAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool ipv6 = address.GetType() == Network::NetAddress::IPv6;
    if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.GetBytes(), text, sizeof text) == nullptr)
        return "localhost";
    return ipv6 ? "[" + std::string(text) + "]" : std::string(text);
}

bool ReadFile(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    bytes = content.str();
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        PrintUsage();
        return 2;
    }
    std::string certificate;
    std::string key;
    if (!options.certificateFile.empty() &&
        (!ReadFile(options.certificateFile, certificate) || !ReadFile(options.keyFile, key)))
    {
        std::cerr << "Cannot read the certificate or the key file.\n";
        return 2;
    }

    // Every thread the library starts inherits this mask, so the signals reach sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try
    {
        HTTPServer server(ServerName);
        server.RegisterRequestHandler(new PingHandler(), L"ping");
        server.StartServer(true, options.firstPort, options.portRange, certificate.data(),
                           static_cast<int>(certificate.size()), key.data(), static_cast<int>(key.size()));
        const std::vector<Network::NetAddress> addresses = server.GetLocalAddresses();
        if (addresses.empty())
        {
            std::cerr << "No free port in the range from " << options.firstPort << " (" << options.portRange
                      << " ports)" << (certificate.empty() ? "" : ", or the certificate and key were refused")
                      << ".\n";
            return 1;
        }
        std::cout << "Korvex stand-in host serving on " << (certificate.empty() ? "http" : "https") << "://"
                  << UrlHost(addresses.front()) << ":" << addresses.front().GetPort() << "/" << std::endl;

        int received = 0;
        sigwait(&stopSignals, &received);
        std::cout << "Stopping on signal " << received << "." << std::endl;
        server.StopServer();
    }
    catch (const std::exception& e)
    {
        std::cerr << "Korvex stand-in host failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
