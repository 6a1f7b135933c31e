#pragma once
// A resource handler's body as the engine reads it: every read asks the handler for the
// bytes it has, and a read the handler cannot serve yet waits (holding no thread) until the
// handler continues. Reads are served on TID_UI.

#include "platform/CefResourceHandler.h"

#include <gio/gio.h>

namespace CefEngineDetail
{
// A new stream over the handler's body (one reference for the caller). Closing the stream
// before its end cancels the handler; a handler that cancels its read fails the read.
GInputStream* NewHandlerStream(CefRefPtr<CefResourceHandler> handler);
} // namespace CefEngineDetail
