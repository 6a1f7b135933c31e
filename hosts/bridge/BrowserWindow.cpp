#include "BrowserWindow.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <map>

namespace
{
// Hidden windows by id: a hidden window may give its surface up, and with it the id.
std::map<uintptr_t, GWeakRef*>& HiddenWindows()
{
    static std::map<uintptr_t, GWeakRef*> hidden;
    return hidden;
}

uintptr_t Id(void* window)
{
    return reinterpret_cast<uintptr_t>(window);
}

// The toplevel of that X11 id (a new reference), or null.
GtkWindow* FindShown(void* window)
{
    GListModel* windows = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(windows); ++i)
    {
        auto* candidate = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(candidate));
        if (surface != nullptr && GDK_IS_X11_SURFACE(surface) && gdk_x11_surface_get_xid(surface) == Id(window))
            return candidate;
        g_object_unref(candidate);
    }
    return nullptr;
}

// The X11 id of the toplevel that holds the widget; 0 when it has none.
uintptr_t IdOf(GtkWidget* widget)
{
    GtkRoot* root = gtk_widget_get_root(widget);
    GdkSurface* surface = root != nullptr && GTK_IS_NATIVE(root) ? gtk_native_get_surface(GTK_NATIVE(root)) : nullptr;
    return surface != nullptr && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

uintptr_t g_closing = 0;

// Runs before the engine's own handlers of a page's "close", which ask the bridge.
gboolean NoteClosing(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count > 0 && G_VALUE_HOLDS_OBJECT(&values[0]) && GTK_IS_WIDGET(g_value_get_object(&values[0])))
        g_closing = IdOf(GTK_WIDGET(g_value_get_object(&values[0])));
    return TRUE; // stays installed
}

// A hidden window of that id (a new reference), or null; forgets it.
GtkWindow* TakeHidden(void* window)
{
    auto& hidden = HiddenWindows();
    const auto found = hidden.find(Id(window));
    if (found == hidden.end())
        return nullptr;
    auto* known = static_cast<GtkWindow*>(g_weak_ref_get(found->second));
    g_weak_ref_clear(found->second);
    delete found->second;
    hidden.erase(found);
    return known;
}
} // namespace

bool BrowserWindow::Hide(void* window)
{
    GtkWindow* shown = FindShown(window);
    if (shown == nullptr)
        return false;
    auto*& reference = HiddenWindows()[Id(window)];
    if (reference == nullptr)
    {
        reference = new GWeakRef;
        g_weak_ref_init(reference, shown);
    }
    else
        g_weak_ref_set(reference, shown);
    gtk_widget_set_visible(GTK_WIDGET(shown), FALSE);
    g_object_unref(shown);
    return true;
}

bool BrowserWindow::Show(void* window)
{
    GtkWindow* target = TakeHidden(window);
    if (target == nullptr)
        target = FindShown(window);
    if (target == nullptr)
        return false;
    gtk_window_present(target);
    g_object_unref(target);
    return true;
}

bool BrowserWindow::WatchCloses()
{
    static bool watching = false;
    if (watching)
        return true;
    // The engine's page widget, known by name: the bridge does not link the engine.
    const GType view = g_type_from_name("WebKitWebView");
    const guint signal = view != 0 ? g_signal_lookup("close", view) : 0;
    if (signal == 0)
        return false;
    GSignalQuery query;
    g_signal_query(signal, &query);
    if ((query.signal_flags & G_SIGNAL_NO_HOOKS) != 0)
        return false;
    g_signal_add_emission_hook(signal, 0, &NoteClosing, nullptr, nullptr);
    watching = true;
    return true;
}

void* BrowserWindow::Closing()
{
    return reinterpret_cast<void*>(g_closing);
}
