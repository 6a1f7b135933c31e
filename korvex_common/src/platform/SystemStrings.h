#pragma once
// System strings (BSTR): the text results of the flat interface. A block of the C heap
// holds a 32-bit byte length, the UTF-16 units and a terminating NUL unit; the string is
// the address of the first unit. The managed runtime reads the length in front of it and
// frees the block with free(), so these blocks come from malloc and never from the
// library's allocator hook.

#include "KXExport.h"

#include <cstdint>

using BSTR = char16_t*;

// Exported: a host of the flat interface written in C frees the text results with them and
// makes the texts it hands back (a JSON text it replaces), as it would with the system's
// own on Windows.
// A copy of the NUL-terminated text; null for null text or when no memory is left.
extern "C" KX_EXPORT BSTR SysAllocString(const char16_t* text);
// length units of text (null text: that many zero units); null when no memory is left.
extern "C" KX_EXPORT BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
// Null is ignored.
extern "C" KX_EXPORT void SysFreeString(BSTR text);
// Units of the string (0 for null).
extern "C" KX_EXPORT uint32_t SysStringLen(BSTR text);
