// Preloaded into a program under test (LD_PRELOAD), with KORVEX_ADDRESS_LOG naming a file:
// appends a line to that file for every connection the program (or a program it starts)
// opens over the network ("outside <address>:<port>", or "loopback <address>:<port>" on
// this machine) and for every host name it looks up that is not this machine's ("lookup
// <name>"), then lets the call go on. Tells a test what a program contacted.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
void Record(const std::string& line)
{
    const char* path = std::getenv("KORVEX_ADDRESS_LOG");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

bool Loopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6)
    {
        const in6_addr& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&bytes) ||
               (IN6_IS_ADDR_V4MAPPED(&bytes) && bytes.s6_addr[12] == 127);
    }
    return false;
}

bool Network(const sockaddr* address)
{
    return address->sa_family == AF_INET || address->sa_family == AF_INET6;
}

std::string Text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = address->sa_family == AF_INET;
    const void* bytes = v4 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    const int port = ntohs(v4 ? reinterpret_cast<const sockaddr_in*>(address)->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    ::inet_ntop(address->sa_family, bytes, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

bool ThisMachine(const char* name)
{
    if (name == nullptr || std::strcmp(name, "localhost") == 0)
        return true;
    in6_addr bytes;
    return ::inet_pton(AF_INET, name, &bytes) == 1 || ::inet_pton(AF_INET6, name, &bytes) == 1;
}
} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const Connect next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    if (address != nullptr && Network(address))
        Record((Loopback(address) ? "loopback " : "outside ") + Text(address));
    return next(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Lookup next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!ThisMachine(node))
        Record(std::string("lookup ") + node);
    return next(node, service, hints, result);
}
