// The library as the engine's web-process extension: the render side of the browser. The
// browser process sends its render-side state (program-data root, key folder, admitted
// origins, launch flags) at the start of every web process and again when it changes.
#include "RenderState.h"

#include "CKXLogger.h"

#include <webkit/webkit-web-process-extension.h>

#define VIEWSHELL_EXPORT_C extern "C" __attribute__((visibility("default")))

namespace
{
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
}
