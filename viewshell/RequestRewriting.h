#pragma once
// The web process's side of the resource routing: before a request of a page leaves, the
// routing decides on it with the settings the browser process mirrors here (client
// downloads, the hosts whose cross-origin rules the page lifted). Requests the browser
// process answers itself (signing jobs, local files, host downloads, relayed requests) are
// rewritten onto its schemes; all others leave as they are.

#include "ResourceRouting.h"

#include <string>
#include <vector>

typedef struct _WebKitWebPage WebKitWebPage;

namespace RequestRewriting
{
// The settings as the browser process last mirrored them, with this process's own lifts.
ResourceRouting::Settings CurrentSettings();
// A page's disableCors in this process: its hosts are lifted here at once, before the
// browser process (which the same call tells) mirrors its table back.
void LiftHere(const std::string& sourceOrigin, const std::vector<std::string>& targets);
// The address a request leaves under: the URL itself when the network answers it.
std::string Rewrite(const ResourceRouting::Request& request, const std::string& documentUrl,
                    const ResourceRouting::Settings& settings);
// Rewrites every request of the page from now on.
void Watch(WebKitWebPage* page);
} // namespace RequestRewriting
