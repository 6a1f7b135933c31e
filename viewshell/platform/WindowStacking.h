#pragma once
// A top-level window's place in the stacking order, by its X11 window id (the handle the
// bridge holds). GTK 4 has no keep-above: the window manager is asked through the EWMH
// _NET_WM_STATE_ABOVE request, as every X11 window manager understands it. On TID_UI.

namespace WindowStacking
{
// Raises the window and asks to keep it above other windows, or asks to stop keeping it
// there; false without an X11 display or window.
bool SetTopmost(void* window, bool topmost);
} // namespace WindowStacking
