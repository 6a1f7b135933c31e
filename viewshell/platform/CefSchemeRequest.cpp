// Requests of the custom schemes: answered through the client of the view that asked.
#include "platform/CefEngineInternal.h"

void CefEngineDetail::HandleSchemeRequest(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(CefNetErrorQuark(), ERR_FILE_NOT_FOUND, "net::ERR_FILE_NOT_FOUND");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}
