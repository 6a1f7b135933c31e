#pragma once
// Finding the proxy auto-config (PAC) script: the URLs handed in, the one the DHCP
// server announces (option 252) and those guessed from the machine's DNS domain (WPAD),
// tried in order until one gives a script.

#include "Network/Proxy.h"

#include <cstddef>
#include <string>
#include <vector>

// The DHCP option the WPAD URL travels in.
constexpr int WpadDhcpOption = 252;

// The value of the DHCP option from the first matching answer, or an empty text.
std::string QueryDhcpOption(int code);

// Appends the discovery candidates to urls: the DHCP answer (when not empty), then one
// "http://wpad<suffix>/.wpad.dat" per suffix of the DNS name with at least two labels,
// stopping at a two-label suffix under one of the country domains whose second level is
// shared (".uk", ".ar", ...).
void AppendAutodetectCandidates(std::vector<std::string>& urls, const std::string& dhcpUrl,
                                const std::string& dnsName);

// Scripts larger than this are refused where they are fetched.
constexpr size_t DefaultPacScriptMaxBytes = 1024 * 1024;

// The first script the candidates give: a "file://" URL is read from disk (empty content
// moves on); any other is fetched directly with GET, and status 200 ends the walk even with
// an empty body. A script of more than maxBytes, or one whose fetch takes longer than
// fetchTimeoutMs, is refused and the walk moves on. Empty when none gives one.
std::wstring FetchPacScript(const std::vector<std::string>& urls, size_t maxBytes = DefaultPacScriptMaxBytes,
                            int fetchTimeoutMs = Proxy::PacFetchTimeoutMs);
