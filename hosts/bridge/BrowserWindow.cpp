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
