#pragma once
// Flat exports through which a managed host answers the library later: each completes the
// pending call of its id (an id that is not pending is ignored). The HTTP completions
// answer the request handed to the host with that id.

#include "KXExport.h"
#include "streams/OutputStream.h"

#include <cstdint>

extern "C"
{
    KX_EXPORT void CompleteCallback_Int(int32_t id, int32_t code);
    // Null texts count as empty.
    KX_EXPORT void CompleteCallback_String(int32_t id, int32_t code, const char16_t* text);
    KX_EXPORT void CompleteCallback_Strings(int32_t id, int32_t code, const char16_t* first,
                                            const char16_t* second);
    // Answers with the body bytes, the content type ("text/html; charset=utf-8" unless both
    // a type and a body are given) and the status text (null: none). A status outside 100
    // to 599 is refused as no client could read it; the request is then answered 500.
    KX_EXPORT void CompleteHTTPRequest(int32_t id, int32_t status, const uint8_t* body, int32_t length,
                                       const char* contentType, const char* statusText);
    // Starts a chunked answer; its body is written to the stream returned, which
    // OutputStream_Close ends. Null for an id that is not pending or already answered.
    KX_EXPORT OutputStream* CompleteHTTPRequestDelayed(int32_t id, int32_t status, const char* statusText);
    // An interim answer (102) while the request is unanswered; the 300-second limit
    // starts again.
    KX_EXPORT void ProgressHTTPRequest(int32_t id, int32_t numerator, int32_t denominator,
                                       const char16_t* text);
}
