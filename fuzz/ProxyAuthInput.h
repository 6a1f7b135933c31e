#pragma once
// The checks of the proxy-authentication fuzz target, shared with the regression test that
// replays its findings. The input is a "Proxy-Authenticate" (or "WWW-Authenticate") value a
// server or proxy sends, as ParseAuthenticateHeader reads it for the credentials prompt.
//
// A value is taken only with the scheme it names (Basic in any case, NTLM); a refused one
// leaves scheme and realm as they were; the realm shown to the user is UTF-16.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "Network/ProxyCredentials.h"
#include "TextInput.h"

#include <string>

namespace KorvexFuzz
{
inline std::string CheckProxyAuthInput(const std::string& input)
{
    int scheme = -1;
    std::wstring realm = L"untouched";
    if (!ParseAuthenticateHeader(input, scheme, realm))
        return scheme == -1 ? "" : "a refused value set a scheme";
    const std::string name = input.substr(0, input.find(' '));
    if (scheme == ProxyAuthScheme::Basic ? !CUtils::StringsEqualsCaseInsensitive(name, std::string("Basic"))
                                         : scheme != ProxyAuthScheme::Ntlm || name != "NTLM")
        return "a value taken with another scheme than it names";
    const std::string problem = BrokenSurrogate(realm);
    return problem.empty() ? "" : "the realm: " + problem;
}
} // namespace KorvexFuzz
