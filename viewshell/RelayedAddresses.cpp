/*
 * Evaluates one script text in a frame's JavaScript context whenever that frame's window object is
 * set up anew. The script swaps the getters of two prototype properties for wrappers, which call
 * the engine's getter and translate only a result that begins with the internal prefix. Each
 * context has prototypes of its own, so the script has to run once for every new window object.
 */
#include "RelayedAddresses.h"

#include "platform/CefInternalAddress.h"

#include <webkit/webkit-web-process-extension.h>

#include <string>

namespace
{
// The address is the field the browser process adds after a redirect it followed, else the
// internal address's last parameter "url", escaped whole (CefInternalAddress::Make); any
// other address stays as it is. The getters keep their names and places, so the page sees
// the engine's own properties.
std::string Script()
{
    // The "?" belongs to the prefix, so the rest of an address starts at its first parameter. Both
    // constants go into the script between single quotes, so neither may hold a quote or a
    // backslash.
    const std::string prefix = std::string(CefInternalAddress::Scheme) + "://request/?";
    return "(function () {"
           "  var prefix = '" + prefix + "', field = '" + CefInternalAddress::FinalAddressHeader + "';"
           "  function asked(address, final) {"
           "    if (typeof address !== 'string' || address.lastIndexOf(prefix, 0) !== 0) return address;"
           "    if (final) return final;"
           "    var pairs = address.substring(prefix.length).split('&');"
           "    for (var i = 0; i < pairs.length; i++) {"
           "      if (pairs[i].lastIndexOf('url=', 0) === 0) {"
           "        try { return decodeURIComponent(pairs[i].substring(4)); } catch (e) { return address; }"
           "      }"
           "    }"
           "    return address;"
           "  }"
           "  function fieldOf(answer) {"
           "    try {"
           "      return answer instanceof self.XMLHttpRequest ? answer.getResponseHeader(field)"
           "                                                   : answer.headers.get(field);"
           "    } catch (e) { return null; }"
           "  }"
           "  [[self.Response, 'url'], [self.XMLHttpRequest, 'responseURL']].forEach(function (owner) {"
           "    if (!owner[0]) return;"
           "    var prototype = owner[0].prototype, name = owner[1];"
           "    var property = Object.getOwnPropertyDescriptor(prototype, name);"
           "    if (!property || !property.get) return;"
           "    var get = property.get;"
           "    var getter = {get [name]() {"
           "      var address = get.call(this);"
           "      return asked(address, address.lastIndexOf(prefix, 0) === 0 ? fieldOf(this) : null);"
           "    }};"
           "    property.get = Object.getOwnPropertyDescriptor(getter, name).get;"
           "    Object.defineProperty(prototype, name, property);"
           "  });"
           "})();";
}
} // namespace

namespace RelayedAddresses
{
void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, void*)
{
    // Built at the first call and reused for later frames, since the text depends on constants
    // alone.
    static const std::string script = Script();
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* result = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    // Both the value and the context come with a reference owned here; g_clear_object also accepts
    // a null result.
    g_clear_object(&result);
    g_object_unref(context);
}
} // namespace RelayedAddresses
