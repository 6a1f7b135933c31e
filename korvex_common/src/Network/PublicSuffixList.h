#pragma once
// The public suffixes ("com", "co.uk", "github.io"): domains under which anyone may register
// names, so that nothing may be granted to all of a suffix at once (a cookie's Domain, a
// certificate's wildcard). The system's list (kept fresh by its package) is read, else the
// one built into libpsl; both are read-only once made, so every thread may ask.

#include <string>

class PublicSuffixList
{
public:
    PublicSuffixList() = delete;

    // A name in lower case without a trailing dot. True also when no list can be had: then
    // nothing is granted to a whole domain.
    static bool IsPublicSuffix(const std::string& domain);
    // The same of the suffixes that registries hand out ("com", "co.uk", and a top-level name
    // the list does not know, "intranet"), leaving out those that companies list for their
    // own customers' names ("github.io"), for which those companies hold certificates.
    static bool IsRegistrySuffix(const std::string& domain);
    // The name's registrable domain ("example.co.uk" for "a.example.co.uk"); empty for a
    // name that has none (a public suffix itself, "localhost", a single label).
    static std::string RegistrableDomain(const std::string& host);
};
