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
} // namespace BrowserWindow
