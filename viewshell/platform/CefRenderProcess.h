#pragma once
// Browsers and frames as a page's web process sees them: a browser is one page of the
// engine (found again by its id, so a closed page is never touched), a frame one of its
// frames. A frame's messages go to the browser process through its page, naming the frame.

#include "platform/CefBrowser.h"

typedef struct _WebKitWebProcessExtension WebKitWebProcessExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;

namespace CefRenderProcess
{
// The extension of this web process; set once at its start.
void SetExtension(WebKitWebProcessExtension* extension);
CefRefPtr<CefBrowser> GetBrowser(WebKitWebPage* page);
CefRefPtr<CefFrame> GetFrame(WebKitWebPage* page, WebKitFrame* frame);
} // namespace CefRenderProcess
