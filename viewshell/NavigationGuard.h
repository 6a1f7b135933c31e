#pragma once
// The web process's side of navigations and new windows: the main frame's XML and PDF
// documents are offered to the browser process before they are requested (and not
// requested), and sub-frames open no window (window.open, links and forms that target one).

#include <string>

typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitWebProcessExtension WebKitWebProcessExtension;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _WebKitScriptWorld WebKitScriptWorld;

namespace NavigationGuard
{// Whether the browser process decides on a main-frame document of that address.
bool IsOfferedToBrowser(const std::string& url);
void Watch(WebKitWebProcessExtension* extension, WebKitWebPage* page);
// For every new window object: the main frame's clicked XML and PDF links are offered (and
// not followed); a sub-frame opens no window (window.open, links, forms), without a trace.
void GuardFrame(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
} // namespace NavigationGuard
