#pragma once
// The current user's proxy settings as Windows keeps them for WinHTTP. This platform has
// no such store: the record is set by the host (or a test), or read from the file
// "winhttp_proxy.ini" in the library's machine-wide folder (GetProgramDataKorvexPath)
// with the lines "AutoDetect=0|1", "AutoConfigUrl=...", "Proxy=..." and
// "ProxyBypass=..." (UTF-8). With neither, the user has no proxy settings: no
// auto-detection, no auto-config URL, no proxy.

#include <string>

// Empty text = the setting is absent.
struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG
{
    bool fAutoDetect = false;
    std::wstring lpszAutoConfigUrl;
    std::wstring lpszProxy;
    std::wstring lpszProxyBypass;
};

namespace WinHttpProxySettings
{
// Fills the record with the user's settings; false when they cannot be read.
bool WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
// Releases the texts of a record that WinHttpGetIEProxyConfigForCurrentUser filled.
void FreeConfigStrings(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config);

// The settings record that replaces the file; readable = false makes the read fail.
void SetCurrentUserConfig(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config, bool readable = true);
// Back to the file (or no settings).
void ResetCurrentUserConfig();
} // namespace WinHttpProxySettings
