#pragma once
// The flat interface's own exports: the exception report callback, exceptions raised by
// the host, and the string vectors handed to host callbacks. Every export of the flat
// interface returns a failure value (null, false, 0, -1) instead of throwing, after
// reporting the failure to the callback registered here.

#include "DLLExport/ExportGuard.h"
#include "KXExport.h"

#include <cstdint>
#include <string>
#include <vector>

// An ordered list of UTF-8 texts that the library owns and lends to host callbacks.
using StringVector = std::vector<std::string>;

extern "C"
{
    // Replaces the report callback; null turns reports off.
    KX_EXPORT void RegisterExceptionHandler(FlatInterface::ExceptionHandler handler);
    // Raises the library's exception with the text and code. Inside a call of the library
    // into the host it is thrown when the host returns (a request handler's request is then
    // answered 500), unless the thread closes a streamed answer or completes a request next
    // within the call: that answer failed (FlatInterface::ClaimRaise). Anywhere else it names
    // no answer: it is reported at once and cuts nothing.
    KX_EXPORT void ThrowException(const char16_t* text, int32_t code);
    // Reports the exception "Test KXException" with code 0.
    KX_EXPORT void ExceptionTest();

    KX_EXPORT void StringVector_Append(StringVector* vector, const char16_t* text);
    // A new system string of the item, null for an empty item or an index outside the list.
    KX_EXPORT char16_t* StringVector_Get(StringVector* vector, int32_t index);
    // 0 for a null vector.
    KX_EXPORT int64_t StringVector_GetSize(StringVector* vector);
}
