#pragma once
// Providers with fixed data in place of the user's settings, the network and DNS, so
// that proxy selection can run anywhere. Nothing in the library creates them.

#include "Network/Proxy.h"

class MockProxy : public MProxyConfigProfider
{
public:
    explicit MockProxy(std::wstring script) : m_script(std::move(script)) {}

    // Auto-detection off, auto-config URL "test.pac", an http and an https proxy on
    // 127.0.0.1:8888 and the bypass list "<-loopback>;".
    void* GetWindowsConfig() const override;
    void FreeWindowsConfig(void* config) const override;
    const std::wstring& GetProxyAutoconfigScript(std::vector<std::string>& urls,
                                                 bool autodetect) const override;
    // Always 192.168.1.200.
    Network::NetAddress DnsResolve(std::string& host) const override;

private:
    std::wstring m_script;
};

class MockProxyNoPac : public MockProxy
{
public:
    MockProxyNoPac();
};

class MockProxySimplePac : public MockProxy
{
public:
    MockProxySimplePac();
};

class MockProxyPacFile : public MockProxy
{
public:
    MockProxyPacFile();
};

class MockProxyPacFileInNet : public MockProxy
{
public:
    MockProxyPacFileInNet();
};
