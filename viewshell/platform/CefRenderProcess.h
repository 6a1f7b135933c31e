#pragma once
// Browsers and frames as a page's web process sees them: a browser is one page of the
// engine (found again by its id, so a closed page is never touched), a frame one of its
// frames. A frame's messages go to the browser process through its page, naming the frame.

#include "platform/CefBrowser.h"

#include <string>
#include <vector>

typedef struct _WebKitWebProcessExtension WebKitWebProcessExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace CefRenderProcess
{
// The extension of this web process; set once at its start.
void SetExtension(WebKitWebProcessExtension* extension);
CefRefPtr<CefBrowser> GetBrowser(WebKitWebPage* page);
CefRefPtr<CefFrame> GetFrame(WebKitWebPage* page, WebKitFrame* frame);
// A frame of the page has a new window object: the frames of a page are known from it.
void NoteFrame(WebKitWebPage* page, WebKitFrame* frame);
// The browser process's own messages to the page (the layer's, not the client's); true
// when the message was one.
bool HandleLayerMessage(WebKitWebPage* page, WebKitUserMessage* message);
// For every new window object of the page's own world: each link to download that its
// frame follows is told to the browser process first (CefDownloadLinkMessage), and each link
// that leads the top elsewhere to CefPageStarters.
void WatchDownloadLinks(WebKitWebPage* page, WebKitFrame* frame);
// The frames of the page that have had a window object and are still there, each with a
// reference the caller drops.
std::vector<WebKitFrame*> Frames(WebKitWebPage* page);
// The security origin of the frame's document as the engine serializes it ("null": opaque),
// read where the page's scripts cannot change it; empty when it cannot be read.
std::string DocumentOrigin(WebKitFrame* frame);
} // namespace CefRenderProcess
