#pragma once
// The web process's side of navigations and new windows: the main frame's XML and PDF
// documents are offered to the browser process before they are requested (and not
// requested), and sub-frames open no window (window.open, links and forms that target one).
// A link the engine downloads (its download attribute, the page's own bytes) is no
// navigation and is never offered, whatever its address holds.

#include <string>

typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitWebProcessExtension WebKitWebProcessExtension;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _WebKitScriptWorld WebKitScriptWorld;

namespace NavigationGuard
{
// The documents whose main-frame navigation goes elsewhere: XML to the host, PDF to the
// desktop's opener.
enum class DocumentKind
{
    Other,
    Xml,
    Pdf,
};
// What the address names by the extension of its file: the last segment of its path, else a
// value of its query (a viewer's "?file=plan.pdf"), compared as written. Only hierarchical
// addresses ("scheme://") name one: the page's own bytes (data:, blob:) and addresses that
// load nothing name none, whatever their text holds, and so do a host name or a folder.
DocumentKind KindOf(const std::string& url);
// Whether the browser process decides on a main-frame document of that address.
bool IsOfferedToBrowser(const std::string& url);
void Watch(WebKitWebProcessExtension* extension, WebKitWebPage* page);
// For every new window object: the main frame's clicked XML and PDF links are offered (and
// not followed); a sub-frame opens no window (window.open, links, forms), without a trace.
void GuardFrame(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
} // namespace NavigationGuard
