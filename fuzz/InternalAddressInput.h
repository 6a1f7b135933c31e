#pragma once
// The checks of the internal-address fuzz target, shared with the regression test that
// replays its findings. The input is an address a page's request arrives under in the
// browser process (CefInternalAddress::Parse); the page's process refuses a page's own
// request for the internal scheme, but the parse holds for any text all the same.
//
// An address taken carries its original address, and what was taken, made into an internal
// address again, reads back the same.

#include "FuzzSupport.h"
#include "platform/CefInternalAddress.h"

#include <string>

namespace KorvexFuzz
{
inline std::string CheckInternalAddressInput(const std::string& input)
{
    CefInternalAddress::Original original;
    original.url = "untouched";
    if (!CefInternalAddress::Parse(input, original))
        return original.url == "untouched" ? "" : "a refused address changed what it was given";
    if (original.url.empty())
        return "an address was taken without its original address";
    CefInternalAddress::Original again;
    if (!CefInternalAddress::Parse(CefInternalAddress::Make(original), again))
        return "a remade address is refused";
    if (again.url != original.url || again.documentUrl != original.documentUrl ||
        again.resourceType != original.resourceType || again.isMainFrame != original.isMainFrame ||
        again.fetchSite != original.fetchSite || again.origin != original.origin)
        return "a remade address reads back different";
    CefInternalAddress::FromSchemeHost(CefInternalAddress::ToSchemeHost(original.url, "filedata"), "filedata");
    return "";
}
} // namespace KorvexFuzz
