#pragma once
// The browser's top-level windows as this process's toolkit holds them, by the X11 id the
// bridge reports: hidden when the add-on wants its tool window kept rather than closed,
// shown again with the next tool. On the UI thread.

namespace BrowserWindow
{
// Hides the window; false when this process shows no window of that id.
bool Hide(void* window);
// Shows a window hidden by Hide (or raises a shown one); false when there is none.
bool Show(void* window);

// From now on notes which window's page is asked to close: the engine asks the bridge
// whether it takes a close without naming the window, and only the tool's own window
// hides. Once the engine has made a page; false when the engine's pages cannot be watched.
bool WatchCloses();
// The window whose page was asked to close last (null before any).
void* Closing();
} // namespace BrowserWindow
