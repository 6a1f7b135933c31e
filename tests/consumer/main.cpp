// A host add-on of our own against the installed library: it serves one route, reads the
// answers as a browser would, and reports an exception thrown inside the library.
//   consumer serve      answers "ok" when the library's answers are the library's own
//   consumer backtrace  prints the report of an exception thrown inside the library
//   consumer dialog     answers the library's question on a window of the host, "ok"
//   consumer old-names  "ok" from a part that includes headers by the earlier release's names
#include "Exceptions.h" // the add-on's own
#include "Network/HTTPRequest.h"
#include "Network/HTTPServer.h"
#include "crypto/KXCrypt.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

static_assert(CONSUMER_OWN_EXCEPTIONS_HEADER == 1, "the add-on's own Exceptions.h comes first");

// The host's own function of the library's name: the library must keep using its own.
const char* GetHTTPStatusText(int)
{
    return "Text of the host";
}

namespace
{
class PingHandler : public MHTTPRequestHandler
{
public:
    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondHttp("{\"status\":\"ok\"}", 200, "application/json", "");
    }
};

// One request on a fresh connection; the whole answer as the server sent it.
std::string Fetch(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw ConsumerError("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd);
        throw ConsumerError("cannot connect");
    }
    const std::string request = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    {
        close(fd);
        throw ConsumerError("cannot send");
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    close(fd);
    return answer;
}

bool Expect(const std::string& answer, const std::string& part)
{
    if (answer.find(part) != std::string::npos)
        return true;
    std::cerr << "expected \"" << part << "\" in:\n" << answer << "\n";
    return false;
}

int Serve()
{
    HTTPServer server("Korvex consumer");
    PingHandler ping;
    server.RegisterRequestHandler(ping, L"ping");
    // A port range of its own per process, so that parallel runs do not meet.
    server.StartServer(true, 30000 + static_cast<int>(getpid() % 20000), 200);
    const std::vector<int> ports = server.GetPorts();
    if (ports.empty())
    {
        std::cerr << "no free port\n";
        return 1;
    }
    const std::string found = Fetch(ports.front(), "ping");
    const std::string missing = Fetch(ports.front(), "no-such-route");
    server.StopServer();
    const bool ok = Expect(found, "HTTP/1.1 200 OK\r\n") && Expect(found, "{\"status\":\"ok\"}") &&
                    Expect(missing, "HTTP/1.1 404 Not Found\r\n");
    std::cout << (ok ? "ok" : "wrong answers") << std::endl;
    return ok ? 0 : 1;
}

int Backtrace()
{
    try
    {
        // A negative key length is refused deep inside the library, in a helper it hides.
        KXCrypt::DeriveKey_PBKDF2_HMAC_SHA256("password", "salt", 1, -1);
    }
    catch (const KXThrowable& e)
    {
        std::cout << e.ToString(0, true) << std::endl;
        return 0;
    }
    std::cerr << "the library derived a key of negative length\n";
    return 1;
}
// The host answers the library's dialogs itself, over its own main window.
int Dialog()
{
    const WindowSystem::Handle window = WindowSystem::Create(0, nullptr, L"Consumer", true);
    std::wstring asked;
    UserInterface::SetAnswerer(
        [&asked](const UserInterface::Request& request)
        {
            asked = request.text;
            UserInterface::Answer answer;
            answer.accepted = true;
            return answer;
        });
    const bool yes = UserInterface::AskYesNo(L"Consumer", L"Go on?");
    UserInterface::SetAnswerer(nullptr);
    const bool shown = WindowSystem::Exists(window);
    WindowSystem::Destroy(window);
    const bool ok = yes && asked == L"Go on?" && shown && !WindowSystem::Exists(window);
    std::cout << (ok ? "ok" : "wrong answers") << std::endl;
    return ok ? 0 : 1;
}
} // namespace

// old_names.cpp
std::string OldNamesText();

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try
    {
        if (mode == "serve")
            return Serve();
        if (mode == "backtrace")
            return Backtrace();
        if (mode == "dialog")
            return Dialog();
        if (mode == "old-names")
        {
            std::cout << OldNamesText() << std::endl;
            return 0;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "consumer failed: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: consumer serve | consumer backtrace | consumer dialog | consumer old-names\n";
    return 2;
}
