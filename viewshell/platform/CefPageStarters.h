#pragma once
// What the web process tells the browser process of who could start a navigation of a page:
// the documents the page holds and held since its top document came, each with its security
// origin and the sandbox it runs in, and the last link followed to the top. The engine names
// no document that started a navigation; the browser process judges one by these (the
// engine's fetch metadata of the request besides), before it hands the host anything.
//
// A navigation of another site's document is requested from a process of its own, which
// knows nothing of the page that started it: the page tells the browser process as its
// documents change, before any navigation they start.
//
// Told as CefPageStartersMessage "(ts)": the page's id and a JSON object
//   {"documents": [{"origin": O, "top": T, "downloads": D}, ...],
//    "followed": {"url": U, "origin": O, "top": T, "downloads": D}}        (when one was)
// where O is the document's origin ("" when it cannot be seen: a document without scripts
// in a frame the page cannot look into), T whether its sandbox lets it navigate the top and
// D whether it lets it download. A document that left its frame (or whose frame is gone)
// since the top document came stays, with the origin it had.

typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;

#include <string>

namespace CefPageStarters
{
// A frame of the page has a new document (its window object, the page's own world).
void NoteDocument(WebKitWebPage* page, WebKitFrame* frame);
// A frame's document is being requested: its element is there, the document not yet.
void NoteFrameLoad(WebKitWebPage* page);
// A link that leads the top to the address was followed in the frame's document.
void NoteFollowedLink(WebKitWebPage* page, WebKitFrame* frame, const std::string& url);
} // namespace CefPageStarters
