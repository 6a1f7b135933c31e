// The library as the engine's web-process extension: the render side of the browser. The
// browser process sends its render-side state (program-data root, key folder, admitted
// origins, launch flags) at the start of every web process and again when it changes.
// Every new window object of the page's own script world goes to the render half of
// BrowserApp, which installs "korvex"; the browser process's answers to a page arrive
// through the page. Navigations of the main frame and new windows are guarded by
// NavigationGuard.
#include "BrowserApp.h"
#include "NavigationGuard.h"
#include "platform/CefPageStarters.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefRenderProcess.h"
#include "RelayedAddresses.h"
#include "RenderState.h"
#include "RequestRewriting.h"

#include "CKXLogger.h"

#include <webkit/webkit-web-process-extension.h>

#include <string>

#define VIEWSHELL_EXPORT_C extern "C" __attribute__((visibility("default")))

namespace
{
void OnWindowObjectClearedGuard(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    NavigationGuard::GuardFrame(world, page, frame);
}

void OnPageCreatedGuard(WebKitWebProcessExtension* extension, WebKitWebPage* page, gpointer)
{
    NavigationGuard::Watch(extension, page);
}

gboolean OnPageMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer)
{
    if (CefRenderProcess::HandleLayerMessage(page, message))
        return TRUE;
    CefFrameAddress address;
    CefRefPtr<CefProcessMessage> received = CefProcessMessage::FromWire(
        webkit_user_message_get_name(message), webkit_user_message_get_parameters(message), address);
    return BrowserApp::OnProcessMessageReceived(CefRenderProcess::GetBrowser(page),
                                                CefRenderProcess::GetFrame(page, nullptr), PID_BROWSER, received)
               ? TRUE
               : FALSE;
}

void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    // The page's answers are received once its first window object is there.
    if (g_object_get_data(G_OBJECT(page), "viewshell-answers") == nullptr)
    {
        g_object_set_data(G_OBJECT(page), "viewshell-answers", page);
        g_signal_connect(page, "user-message-received", G_CALLBACK(&OnPageMessage), nullptr);
    }
    CefRenderProcess::NoteFrame(page, frame);
    if (world == webkit_script_world_get_default())
    {
        CefRenderProcess::WatchDownloadLinks(page, frame);
        // A new document: the browser process hears who could now start a navigation.
        CefPageStarters::NoteDocument(page, frame);
    }
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    CefRefPtr<CefBrowser> browser = CefRenderProcess::GetBrowser(page);
    CefRefPtr<CefFrame> cefFrame = CefRenderProcess::GetFrame(page, frame);
    BrowserApp::OnContextCreated(browser, cefFrame, CefV8Context::Create(context, browser, cefFrame));
    g_object_unref(context);
}

void OnPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer)
{
    RequestRewriting::Watch(page);
}

gboolean OnUserMessage(WebKitWebProcessExtension*, WebKitUserMessage* message, gpointer)
{
    if (g_strcmp0(webkit_user_message_get_name(message), "render-state") != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        RenderState::Update(g_variant_get_string(parameters, nullptr));
    return TRUE;
}
} // namespace

VIEWSHELL_EXPORT_C void webkit_web_process_extension_initialize_with_user_data(WebKitWebProcessExtension* extension,
                                                                               const GVariant* userData)
{
    auto* data = const_cast<GVariant*>(userData);
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING))
        RenderState::Update(g_variant_get_string(data, nullptr));
    CefRenderProcess::SetExtension(extension);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(&OnUserMessage), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&OnPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&OnWindowObjectCleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&OnPageCreatedGuard), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(&OnWindowObjectClearedGuard), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(&RelayedAddresses::OnWindowObjectCleared), nullptr);
}
