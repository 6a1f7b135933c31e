// The library as the engine's web-process extension: the render side of the browser. The
// browser process sends its render-side state (program-data root, key folder, admitted
// origins, launch flags) at the start of every web process and again when it changes.
// Every new window object of the page's own script world gets the read-only object
// "korvex", whose "isCef" tells the page it runs in the add-on's browser.
#include "RenderState.h"

#include "CKXLogger.h"

#include <webkit/webkit-web-process-extension.h>

#include <string>

#define VIEWSHELL_EXPORT_C extern "C" __attribute__((visibility("default")))

namespace
{
void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* korvex = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* yes = jsc_value_new_boolean(context, TRUE);
    // Neither writable nor configurable: the page cannot replace them.
    jsc_value_object_define_property_data(korvex, "isCef", JSC_VALUE_PROPERTY_ENUMERABLE, yes);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, "korvex", JSC_VALUE_PROPERTY_ENUMERABLE, korvex);
    g_object_unref(global);
    g_object_unref(yes);
    g_object_unref(korvex);
    g_object_unref(context);
}

// The browser's own secure address of local files cannot be served under "https": it goes
// to the scheme that serves it, host and path unchanged.
gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer)
{
    static const std::string FileDataPrefix = "https://filedata/";
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && g_str_has_prefix(uri, FileDataPrefix.c_str()))
        webkit_uri_request_set_uri(request, ("filedata://filedata/" + std::string(uri + FileDataPrefix.size())).c_str());
    return FALSE;
}

void OnPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "send-request", G_CALLBACK(&OnSendRequest), nullptr);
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
    g_signal_connect(extension, "user-message-received", G_CALLBACK(&OnUserMessage), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&OnPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&OnWindowObjectCleared),
                     nullptr);
}
