#pragma once
// One entry of the local server's route table: the fixed path prefix a handler is
// registered at, the named parameters that take the path segments after it, and the
// informational feature list, parsed from a pattern such as
// "element/wall/(id)[list,get]" or "files/(path*)".

#include "KXExport.h"
#include <map>
#include <string>
#include <vector>

class MHTTPRequestHandler;

struct KX_EXPORT HTTPRoute
{
    // Bit of flags: ask the server's FilterRequest before calling the handler.
    static constexpr unsigned int FlagFilter = 1;
    // Bit of flags: the handler reads the body itself, so that it may turn a request away
    // from its head alone, before any of the body is read (or kept on the disk).
    static constexpr unsigned int FlagHandlerReadsBody = 2;
    // Bit of flags: the handler parses the body as JSON, whole: the body is held to the
    // server's JSON bound (HTTPInputStream::Limits) and to the memory its parse would take.
    static constexpr unsigned int FlagJsonBody = 4;

    std::wstring prefix;                    // segments joined by "/", "" for the index route
    std::vector<std::wstring> parameters;   // in pattern order; a trailing "*" takes the rest
    std::vector<std::wstring> features;     // shown on the index page, never matched
    MHTTPRequestHandler* handler = nullptr; // owned by the server when owned is true
    bool owned = false;
    unsigned int flags = 0;

    // Throws KXException "Custom parameters can be mapped only at the end of the
    // address not in the middle" for a fixed segment after a parameter or feature list.
    static HTTPRoute Parse(const std::wstring& pattern);

    enum MatchResult
    {
        NoMatch,
        Exact,         // the local part is the prefix itself: the request's URI stays as it is
        WithParameters // segments followed: the URI's local part becomes the prefix
    };
    // Whether the local part (URL-decoded, without leading and trailing "/") belongs to
    // this route; the route parameters it assigns are added to assigned.
    MatchResult Match(const std::wstring& localPart, std::map<std::wstring, std::wstring>& assigned) const;

    // The text the index page shows: prefix, "/(name)" per parameter, "[features]".
    std::wstring ToText() const;
};
