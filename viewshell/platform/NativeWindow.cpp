#include "platform/NativeWindow.h"

#include <gdk/x11/gdkx.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstring>
#include <map>

namespace
{
// Where a window not yet shown was asked to open: its outer top-left corner, and its outer
// size (outer) or the size of its inside.
struct Placement
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool outer = true;
};

struct Kept
{
    uint32_t style = NativeWindow::BrowserWindowStyle;
    bool styleSet = false;
    CefRefPtr<NativeWindow::Icon> small;
    CefRefPtr<NativeWindow::Icon> big;
    // Set until the window is shown and framed: the place it then takes.
    bool placing = false;
    Placement placement;
    // Its showing (MapNotify) has come while it was being placed.
    bool shown = false;
};

// Per window (by its X11 id): what the window system keeps beside the window itself.
std::map<unsigned long, Kept>& KeptWindows()
{
    static std::map<unsigned long, Kept> kept;
    return kept;
}

unsigned long XidOf(void* window)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window));
}

GdkSurface* SurfaceOf(GtkWindow* window)
{
    return gtk_native_get_surface(GTK_NATIVE(window));
}

// The GTK window of an X11 id (null for a window that is not ours or gone).
GtkWindow* FindWindow(void* handle)
{
    const unsigned long xid = XidOf(handle);
    if (xid == 0)
        return nullptr;
    GtkWindow* found = nullptr;
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows) && found == nullptr; ++i)
    {
        auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
        GdkSurface* surface = SurfaceOf(window);
        if (surface != nullptr && GDK_IS_X11_SURFACE(surface) && gdk_x11_surface_get_xid(surface) == xid)
            found = window;
        g_object_unref(window);
    }
    return found;
}

Display* XDisplayOf(GtkWindow* window)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    return display != nullptr && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// What a window manager's frame adds around the window (left, right, top, bottom), as the
// window manager reports it; all 0 and false while it reports none (no window manager, or
// a window it has not framed yet).
bool FrameExtents(Display* display, unsigned long xid, long extents[4])
{
    extents[0] = extents[1] = extents[2] = extents[3] = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
    if (property == None ||
        XGetWindowProperty(display, xid, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success)
        return false;
    const bool known = data != nullptr && type == XA_CARDINAL && format == 32 && count == 4;
    if (known)
        std::memcpy(extents, data, sizeof(long) * 4);
    if (data != nullptr)
        XFree(data);
    return known;
}

// Whether a window manager that follows the desktop conventions runs on the display.
bool WindowManagerRuns(Display* display)
{
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool runs = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                         &format, &count, &after, &data) == Success &&
                      type == XA_WINDOW && count == 1;
    if (data != nullptr)
        XFree(data);
    return runs;
}

// The size of the window's inside for the size asked for.
void InnerSize(const Placement& placement, const long extents[4], int& width, int& height)
{
    width = placement.width;
    height = placement.height;
    if (placement.outer)
    {
        width -= static_cast<int>(extents[0] + extents[1]);
        height -= static_cast<int>(extents[2] + extents[3]);
    }
    width = std::max(width, 1);
    height = std::max(height, 1);
}

// Moves the window's outer top-left corner to the placement's and sizes its inside. A
// window manager takes the move as one of the frame (the window's gravity is north-west);
// the size GTK keeps for the window follows (GTK 4 neither moves a window nor reads its
// place).
void MoveAndSize(GtkWindow* window, Display* display, unsigned long xid, const Placement& placement,
                 const long extents[4])
{
    int width = 0;
    int height = 0;
    InnerSize(placement, extents, width, height);
    gtk_window_set_default_size(window, width, height);
    XMoveResizeWindow(display, xid, placement.x, placement.y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
}

// Asks the window manager to open the window there and of that size (hints of the program,
// which it follows where it would place a window as it likes). GTK writes these hints
// anew when it lays the window out, maybe before the window manager reads them: the place
// is checked once the window is framed.
void AskPlacement(Display* display, unsigned long xid, const Placement& placement, const long extents[4])
{
    XSizeHints hints = {};
    long supplied = 0;
    XGetWMNormalHints(display, xid, &hints, &supplied);
    hints.flags |= PPosition | PSize | PWinGravity;
    hints.x = placement.x;
    hints.y = placement.y;
    InnerSize(placement, extents, hints.width, hints.height);
    hints.win_gravity = NorthWestGravity;
    XSetWMNormalHints(display, xid, &hints);
}

bool WatchFraming(Display* display);

// What the events received so far say of one window: whether it was configured (moved or
// resized) after it was shown.
struct ShownThenConfigured
{
    unsigned long xid;
    bool shown;
    bool configured;
};

Bool NoteShownThenConfigured(Display*, XEvent* event, XPointer argument)
{
    auto* seen = reinterpret_cast<ShownThenConfigured*>(argument);
    if (event->type == MapNotify && event->xmap.window == seen->xid)
        seen->shown = true;
    else if (event->type == ConfigureNotify && event->xconfigure.window == seen->xid && seen->shown)
        seen->configured = true;
    return False; // each event stays where it is
}

// Whether the window was moved or resized after it was shown, by the events the display sent
// before it answered the latest request (read with the answer), each left in the queue.
bool ConfiguredSinceShown(Display* display, unsigned long xid, bool shown)
{
    ShownThenConfigured seen{xid, shown, false};
    XEvent none;
    XCheckIfEvent(display, &none, &NoteShownThenConfigured, reinterpret_cast<XPointer>(&seen));
    return seen.configured;
}

// Once a window asked to open somewhere is shown and framed, it is moved there when the
// window manager put it elsewhere, and its inside sized by the frame now known. The window's
// place is read from the display as it is now, which a slow add-on reads late: when the
// window was moved or resized after it was shown (the user took it elsewhere meanwhile,
// through the window manager), that place is the user's and stays.
gboolean OnFramingXEvent(GdkX11Display*, const XEvent* event, gpointer)
{
    unsigned long xid = 0;
    if (event->type == MapNotify)
        xid = event->xmap.window;
    else if (event->type == PropertyNotify &&
             event->xproperty.atom == XInternAtom(event->xany.display, "_NET_FRAME_EXTENTS", True))
        xid = event->xproperty.window;
    auto kept = KeptWindows().find(xid);
    if (xid == 0 || kept == KeptWindows().end() || !kept->second.placing)
        return FALSE;
    if (event->type == MapNotify)
        kept->second.shown = true;
    Display* display = event->xany.display;
    XWindowAttributes attributes = {};
    if (XGetWindowAttributes(display, xid, &attributes) == 0 || attributes.map_state != IsViewable)
        return FALSE;
    long extents[4];
    if (!FrameExtents(display, xid, extents) && WindowManagerRuns(display))
        return FALSE; // its frame is still to come
    kept->second.placing = false;
    GtkWindow* window = FindWindow(reinterpret_cast<void*>(static_cast<uintptr_t>(xid)));
    if (window == nullptr)
        return FALSE;
    const Placement& placement = kept->second.placement;
    int width = 0;
    int height = 0;
    InnerSize(placement, extents, width, height);
    int x = 0;
    int y = 0;
    ::Window child = None;
    XTranslateCoordinates(display, xid, attributes.root, 0, 0, &x, &y, &child);
    if ((x - extents[0] != placement.x || y - extents[2] != placement.y || attributes.width != width ||
         attributes.height != height) &&
        !ConfiguredSinceShown(display, xid, kept->second.shown))
        MoveAndSize(window, display, xid, placement, extents);
    return FALSE;
}

// Watches the display's windows being shown and framed, from the first placement on.
bool WatchFraming(Display* display)
{
    static bool watching = false;
    GdkDisplay* gdk = gdk_display_get_default();
    if (watching || gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk) || gdk_x11_display_get_xdisplay(gdk) != display)
        return watching;
    g_signal_connect(gdk, "xevent", G_CALLBACK(&OnFramingXEvent), nullptr);
    watching = true;
    return true;
}

// Places the window (outer top-left corner at x, y; outer or inner size): a window already
// shown at once, one not yet shown by asking the window manager and checking once framed.
bool Place(void* handle, const Placement& placement)
{
    GtkWindow* window = FindWindow(handle);
    Display* display = window != nullptr ? XDisplayOf(window) : nullptr;
    if (display == nullptr)
        return false;
    const unsigned long xid = XidOf(handle);
    long extents[4];
    FrameExtents(display, xid, extents);
    MoveAndSize(window, display, xid, placement, extents);
    Kept& kept = KeptWindows()[xid];
    kept.placing = !gtk_widget_get_mapped(GTK_WIDGET(window)) && WatchFraming(display);
    kept.shown = false;
    kept.placement = placement;
    if (kept.placing)
        AskPlacement(display, xid, placement, extents);
    XFlush(display);
    return true;
}

void ApplyIcons(GtkWindow* window, const Kept& kept)
{
    GdkSurface* surface = SurfaceOf(window);
    if (surface == nullptr || !GDK_IS_TOPLEVEL(surface))
        return;
    GList* textures = nullptr;
    for (const auto& icon : {kept.small, kept.big})
    {
        if (icon)
            textures = g_list_append(textures, icon->Texture());
    }
    gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), textures);
    g_list_free(textures);
}

// An icon file of one image around the image of a directory entry: the form the image
// loaders read.
std::string SingleImageIconFile(const char* image, size_t size, int width, int height)
{
    std::string file(22, '\0');
    auto put16 = [&file](size_t at, uint32_t value) {
        file[at] = static_cast<char>(value & 0xFF);
        file[at + 1] = static_cast<char>(value >> 8 & 0xFF);
    };
    put16(2, 1); // type: icon
    put16(4, 1); // one image
    file[6] = static_cast<char>(width >= 256 ? 0 : width);
    file[7] = static_cast<char>(height >= 256 ? 0 : height);
    put16(10, 1); // planes
    // Bits per pixel from the image's own header (offset 14 of a BITMAPINFOHEADER).
    put16(12, size >= 16 ? static_cast<uint8_t>(image[14]) | static_cast<uint8_t>(image[15]) << 8 : 32);
    put16(14, static_cast<uint32_t>(size & 0xFFFF));
    put16(16, static_cast<uint32_t>(size >> 16 & 0xFFFF));
    put16(18, 22); // the image follows the directory
    file.append(image, size);
    return file;
}

GdkPixbuf* Decode(const std::string& bytes, const char* type)
{
    GError* error = nullptr;
    GdkPixbufLoader* loader = type != nullptr ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
    if (loader == nullptr)
    {
        g_clear_error(&error);
        return nullptr;
    }
    GdkPixbuf* pixbuf = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (written && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr)
        pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_clear_error(&error);
    g_object_unref(loader);
    return pixbuf;
}
} // namespace

bool NativeWindow::GetPrimaryScreen(Screen& screen)
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return false;
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0)
        return false;
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    GdkRectangle geometry = {};
    gdk_monitor_get_geometry(monitor, &geometry);
    g_object_unref(monitor);
    screen.width = geometry.width;
    screen.height = geometry.height;
    screen.dpiX = 96;
    // The monitor's own size ignores the X server's dpi; the X screen's millimetres carry it.
    if (GDK_IS_X11_DISPLAY(display))
    {
        Display* x = gdk_x11_display_get_xdisplay(display);
        const int number = DefaultScreen(x);
        const int millimetres = DisplayWidthMM(x, number);
        if (millimetres > 0)
            screen.dpiX = static_cast<int>(std::lround(DisplayWidth(x, number) * 25.4 / millimetres));
    }
    return screen.width > 0 && screen.height > 0;
}

bool NativeWindow::GetWindowRect(void* handle, Rect& rect)
{
    rect = Rect();
    GtkWindow* window = FindWindow(handle);
    Display* display = window != nullptr ? XDisplayOf(window) : nullptr;
    if (display == nullptr)
        return false;
    const unsigned long xid = XidOf(handle);
    XWindowAttributes attributes = {};
    if (XGetWindowAttributes(display, xid, &attributes) == 0)
        return false;
    int x = 0;
    int y = 0;
    ::Window child = None;
    XTranslateCoordinates(display, xid, attributes.root, 0, 0, &x, &y, &child);
    long extents[4];
    FrameExtents(display, xid, extents);
    rect.left = x - static_cast<int>(extents[0]);
    rect.top = y - static_cast<int>(extents[2]);
    rect.right = x + attributes.width + static_cast<int>(extents[1]);
    rect.bottom = y + attributes.height + static_cast<int>(extents[3]);
    return true;
}

bool NativeWindow::SetWindowPos(void* handle, int x, int y, int width, int height)
{
    return Place(handle, Placement{x, y, width, height, true});
}

bool NativeWindow::SetWindowPosInner(void* handle, int x, int y, int width, int height)
{
    return Place(handle, Placement{x, y, width, height, false});
}

bool NativeWindow::SetInnerSize(void* handle, int width, int height)
{
    GtkWindow* window = FindWindow(handle);
    Display* display = window != nullptr ? XDisplayOf(window) : nullptr;
    if (display == nullptr || width < 1 || height < 1)
        return false;
    // The size GTK keeps for the window follows, as in SetWindowPos; a place asked for
    // before is no longer this window's.
    KeptWindows()[XidOf(handle)].placing = false;
    gtk_window_set_default_size(window, width, height);
    XResizeWindow(display, XidOf(handle), static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display);
    return true;
}

uint32_t NativeWindow::GetStyle(void* handle)
{
    GtkWindow* window = FindWindow(handle);
    if (window == nullptr)
        return 0;
    const Kept& kept = KeptWindows()[XidOf(handle)];
    if (kept.styleSet)
        return kept.style;
    return gtk_window_get_resizable(window) ? BrowserWindowStyle : BrowserWindowStyle & ~SizingStyles;
}

void NativeWindow::SetStyle(void* handle, uint32_t style)
{
    GtkWindow* window = FindWindow(handle);
    if (window == nullptr)
        return;
    Kept& kept = KeptWindows()[XidOf(handle)];
    kept.style = style;
    kept.styleSet = true;
    gtk_window_set_resizable(window, (style & SizingStyles) == SizingStyles);
}

bool NativeWindow::SetText(void* handle, const std::string& text)
{
    GtkWindow* window = FindWindow(handle);
    if (window == nullptr)
        return false;
    gtk_window_set_title(window, text.c_str());
    return true;
}

std::string NativeWindow::GetText(void* handle)
{
    GtkWindow* window = FindWindow(handle);
    const char* title = window != nullptr ? gtk_window_get_title(window) : nullptr;
    return title != nullptr ? title : "";
}

NativeWindow::Icon::~Icon()
{
    g_object_unref(static_cast<GdkTexture*>(m_texture));
}

CefRefPtr<NativeWindow::Icon> NativeWindow::CreateIconFromImage(const char* image, size_t size, int width, int height)
{
    static const char PngSignature[] = "\x89PNG\r\n\x1a\n";
    if (image == nullptr || size == 0 || width <= 0 || height <= 0)
        return nullptr;
    const bool png = size >= 8 && std::memcmp(image, PngSignature, 8) == 0;
    GdkPixbuf* pixbuf = png ? Decode(std::string(image, size), "png")
                            : Decode(SingleImageIconFile(image, size, width, height), "ico");
    if (pixbuf == nullptr)
        return nullptr;
    if (gdk_pixbuf_get_width(pixbuf) != width || gdk_pixbuf_get_height(pixbuf) != height)
    {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, width, height, GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
        if (pixbuf == nullptr)
            return nullptr;
    }
    GdkTexture* texture = gdk_texture_new_for_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return new Icon(texture, width, height);
}

CefRefPtr<NativeWindow::Icon> NativeWindow::SetIcon(void* handle, IconKind kind, CefRefPtr<Icon> icon)
{
    GtkWindow* window = FindWindow(handle);
    if (window == nullptr)
        return nullptr;
    Kept& kept = KeptWindows()[XidOf(handle)];
    CefRefPtr<Icon>& slot = kind == IconKind::Small ? kept.small : kept.big;
    CefRefPtr<Icon> previous = slot;
    slot = icon;
    ApplyIcons(window, kept);
    return previous;
}

namespace
{
const char* const EscapeWatchKey = "viewshell-escape-watch";

// Escape pressed while a drag lasts cancels it. The drag's own window system layer grabs
// the key but never hears it here, so its key events are looked for among the display's.
struct EscapeWatch
{
    GdkDrag* drag;
    GdkDisplay* display;
    int inputOpcode;
    KeyCode escape;
    gulong handler = 0;
};

// The drag's own cancel: it lets the pointer go and leaves the drop target.
void CancelDrag(GdkDrag* drag, GdkDragCancelReason reason)
{
    g_object_ref(drag);
    g_signal_emit_by_name(drag, "cancel", reason);
    g_object_unref(drag);
}

gboolean OnDragXEvent(GdkX11Display*, const XEvent* event, gpointer data)
{
    const auto* watch = static_cast<const EscapeWatch*>(data);
    if (event->type != GenericEvent || event->xcookie.extension != watch->inputOpcode ||
        event->xcookie.evtype != XI_KeyPress || event->xcookie.data == nullptr)
        return FALSE;
    if (static_cast<const XIDeviceEvent*>(event->xcookie.data)->detail != watch->escape)
        return FALSE;
    CancelDrag(watch->drag, GDK_DRAG_CANCEL_USER_CANCELLED);
    return TRUE;
}

void WatchEscape(GdkDrag* drag, GdkDisplay* display)
{
    if (!GDK_IS_X11_DISPLAY(display))
        return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(x, "XInputExtension", &opcode, &firstEvent, &firstError))
        return;
    auto* watch = new EscapeWatch{GDK_DRAG(g_object_ref(drag)), GDK_DISPLAY(g_object_ref(display)), opcode,
                                  XKeysymToKeycode(x, XK_Escape)};
    watch->handler = g_signal_connect_data(
        display, "xevent", G_CALLBACK(&OnDragXEvent), watch,
        +[](gpointer data, GClosure*) {
            auto* ended = static_cast<EscapeWatch*>(data);
            g_object_unref(ended->drag);
            g_object_unref(ended->display);
            delete ended;
        },
        GConnectFlags(0));
    g_object_set_data(G_OBJECT(drag), EscapeWatchKey, watch);
}

// Whether a button that drags (the left or the right one) is down now, as the X server
// has it; the pointer's place in the surface besides.
bool DragButtonHeld(GdkSurface* surface, GdkDevice* pointer, double* x, double* y)
{
    GdkModifierType state = GdkModifierType(0);
    gdk_surface_get_device_position(surface, pointer, x, y, &state);
    return (state & (GDK_BUTTON1_MASK | GDK_BUTTON3_MASK)) != 0;
}

// The drag dropped, finished or was cancelled: Escape no longer concerns it.
void MarkDragEnded(GdkDrag* drag)
{
    auto* watch = static_cast<EscapeWatch*>(g_object_steal_data(G_OBJECT(drag), EscapeWatchKey));
    if (watch != nullptr)
        g_signal_handler_disconnect(watch->display, watch->handler);
}
} // namespace

bool NativeWindow::StartFileDrag(void* handle, const std::string& path)
{
    GtkWindow* window = FindWindow(handle);
    GdkSurface* surface = window != nullptr ? SurfaceOf(window) : nullptr;
    if (surface == nullptr)
        return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_surface_get_display(surface));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
        return false;
    double x = 0;
    double y = 0;
    // A press that has ended (a click) starts no drag: the drag would take the pointer
    // with no button down and drop the file at the next click, wherever it is.
    if (!DragButtonHeld(surface, pointer, &x, &y))
        return false;

    // One file, as a file list and as its text/uri-list.
    GFile* file = g_file_new_for_path(path.c_str());
    GdkFileList* files = gdk_file_list_new_from_array(&file, 1);
    char* uri = g_file_get_uri(file);
    const std::string uriList = std::string(uri) + "\r\n";
    g_free(uri);
    GBytes* uriBytes = g_bytes_new(uriList.data(), uriList.size());
    GdkContentProvider* providers[2] = {gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, files),
                                        gdk_content_provider_new_for_bytes("text/uri-list", uriBytes)};
    GdkContentProvider* content = gdk_content_provider_new_union(providers, 2);
    g_bytes_unref(uriBytes);
    g_boxed_free(GDK_TYPE_FILE_LIST, files);
    g_object_unref(file);

    GdkDrag* drag = gdk_drag_begin(surface, pointer, content, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK),
                                   x, y);
    g_object_unref(content);
    if (drag == nullptr)
        return false;
    // The drag holds itself until the drop or the cancel.
    auto release = +[](GdkDrag* finished, gpointer) {
        MarkDragEnded(finished);
        g_object_unref(finished);
    };
    g_signal_connect(drag, "dnd-finished", G_CALLBACK(release), nullptr);
    g_signal_connect(drag, "drop-performed", G_CALLBACK(+[](GdkDrag* dropped, gpointer) { MarkDragEnded(dropped); }),
                     nullptr);
    g_signal_connect(drag, "cancel", G_CALLBACK(+[](GdkDrag* cancelled, GdkDragCancelReason, gpointer) {
                         MarkDragEnded(cancelled);
                         g_object_unref(cancelled);
                     }),
                     nullptr);
    WatchEscape(drag, gdk_surface_get_display(surface));
    // The button may have come up before the drag took the pointer, unseen by the drag,
    // which would then wait for the next release anywhere: it ends now instead.
    if (!DragButtonHeld(surface, pointer, nullptr, nullptr))
    {
        CancelDrag(drag, GDK_DRAG_CANCEL_NO_TARGET);
        return false;
    }
    return true;
}

void NativeWindow::Forget(void* handle)
{
    KeptWindows().erase(XidOf(handle));
}
