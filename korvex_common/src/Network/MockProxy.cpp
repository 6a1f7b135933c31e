/*
 * Answers proxy lookups from constants: the settings and the resolved address are the same on each
 * call, and the script text is fixed by the derived class's constructor. The URL list, the
 * auto-detect flag and the host are ignored.
 */
#include "Network/MockProxy.h"

#include "platform/WinHttpProxySettings.h"

namespace
{
std::wstring PacFileScript(const wchar_t* network)
{
    // The rules run top down and the first match returns: the domain pattern, then the /24 test
    // against network, then a proxy with a direct fallback.
    return std::wstring(L"function FindProxyForURL(url, host) {\n"
                        L"  if (shExpMatch(host, \"*.korvex.example\")) { return \"DIRECT\"; }\n"
                        L"  if (isInNet(host, \"") +
           network +
           L"\", \"255.255.255.0\")) { return \"PROXY 198.51.100.10:3128\"; }\n"
           L"  return \"PROXY proxy.korvex.example:8080; DIRECT\";\n"
           L"}\n";
}
} // namespace

void* MockProxy::GetWindowsConfig() const
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config = new WINHTTP_CURRENT_USER_IE_PROXY_CONFIG();
    config->fAutoDetect = false;
    config->lpszAutoConfigUrl = L"test.pac";
    config->lpszProxy = L"http=127.0.0.1:8888;https=127.0.0.1:8888";
    config->lpszProxyBypass = L"<-loopback>;";
    return config;
}

void MockProxy::FreeWindowsConfig(void* /*config*/) const {}

const std::wstring& MockProxy::GetProxyAutoconfigScript(std::vector<std::string>& /*urls*/,
                                                        bool /*autodetect*/) const
{
    return m_script;
}

Network::NetAddress MockProxy::DnsResolve(std::string& /*host*/) const
{
    const unsigned char address[4] = {192, 168, 1, 200};
    return Network::NetAddress(address, Network::NetAddress::IPv4, 0);
}

MockProxyNoPac::MockProxyNoPac() : MockProxy(std::wstring()) {}

MockProxySimplePac::MockProxySimplePac()
    : MockProxy(L"function FindProxyForURL(url, host) {\n  return \"PROXY proxy.korvex.example:8080; "
                L"DIRECT\";\n}\n")
{
}

MockProxyPacFile::MockProxyPacFile() : MockProxy(PacFileScript(L"198.51.100.0")) {}

MockProxyPacFileInNet::MockProxyPacFileInNet() : MockProxy(PacFileScript(L"192.168.1.200")) {}
