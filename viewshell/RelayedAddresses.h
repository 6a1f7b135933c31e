#pragma once
// What a page sees of the answers the browser process gives in place of the network: such a
// request leaves the web process under an internal address (CefInternalAddress), and the
// engine reports the answer's address as the address it fetched. In every frame of the page,
// before its own scripts run, the answer's address (Response.url, XMLHttpRequest.responseURL)
// reads as the address the page asked for; after a redirect, the final one.

typedef struct _WebKitScriptWorld WebKitScriptWorld;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;

namespace RelayedAddresses
{
// For the signal "window-object-cleared" of the page's own script world.
void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, void*);
} // namespace RelayedAddresses
