/*
 * Collects scheme names with their option bits in registration order; a repeated name keeps its
 * first options.
 */
#include "platform/CefSchemeRegistrar.h"

bool CefSchemeRegistrar::AddCustomScheme(const CefString& name, int options)
{
    if (name.empty())
        return false;
    for (const Scheme& scheme : m_schemes)
    {
        if (scheme.name == name)
            return false;
    }
    m_schemes.push_back(Scheme{name, options});
    return true;
}
