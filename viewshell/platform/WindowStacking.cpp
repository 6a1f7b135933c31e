/*
 * Sends the stacking request as a client message to the root window, where the window manager
 * picks it up; true means it was sent, not that it was granted.
 */
#include "platform/WindowStacking.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>

namespace
{
// _NET_WM_STATE actions and the source of the request (a normal application).
constexpr long StateRemove = 0;
constexpr long StateAdd = 1;
constexpr long SourceApplication = 1;
} // namespace

bool WindowStacking::SetTopmost(void* window, bool topmost)
{
    const auto xid = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
    GdkDisplay* display = gdk_display_get_default();
    if (xid == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    if (topmost)
        XRaiseWindow(x, xid);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = topmost ? StateAdd : StateRemove;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_ABOVE", False));
    // One message can change two states; 0 says there is no second.
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = SourceApplication;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Xlib only queues the requests above; without the flush they could sit in its buffer until
    // some later call.
    XFlush(x);
    return true;
}
