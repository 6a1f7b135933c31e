#pragma once
// The custom schemes of the process, as the application registers them at start. The
// engine applies them to its web context: secure schemes are secure contexts, CORS-enabled
// ones may be fetched across origins. The local bit is recorded only: the engine would
// bar every other page from a local scheme, and these schemes serve the pages themselves.

#include "platform/CefBase.h"

#include <vector>

enum cef_scheme_options_t
{
    CEF_SCHEME_OPTION_NONE = 0,
    CEF_SCHEME_OPTION_STANDARD = 1 << 0,
    CEF_SCHEME_OPTION_LOCAL = 1 << 1,
    CEF_SCHEME_OPTION_DISPLAY_ISOLATED = 1 << 2,
    CEF_SCHEME_OPTION_SECURE = 1 << 3,
    CEF_SCHEME_OPTION_CORS_ENABLED = 1 << 4,
    CEF_SCHEME_OPTION_CSP_BYPASSING = 1 << 5,
    CEF_SCHEME_OPTION_FETCH_ENABLED = 1 << 6,
};

class CefSchemeRegistrar
{
public:
    struct Scheme
    {
        CefString name;
        int options = 0;
    };

    // False for an empty name or one already registered.
    bool AddCustomScheme(const CefString& name, int options);
    const std::vector<Scheme>& GetSchemes() const { return m_schemes; }

private:
    std::vector<Scheme> m_schemes;
};
