#pragma once
// System strings (BSTR): the text results of the flat interface. A block of the C heap
// holds a 32-bit byte length, the UTF-16 units and a terminating NUL unit; the string is
// the address of the first unit. The managed runtime reads the length in front of it and
// frees the block with free(), so these blocks come from malloc and never from the
// library's allocator hook.

#include "KXExport.h"

#include <cstdint>

using BSTR = char16_t*;

// A copy of the NUL-terminated text; null for null text or when no memory is left.
BSTR SysAllocString(const char16_t* text);
// length units of text (null text: that many zero units); null when no memory is left.
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
// Null is ignored. Exported: a host of the flat interface written in C frees the text
// results with it, as it would with the system's own on Windows.
extern "C" KX_EXPORT void SysFreeString(BSTR text);
// Units of the string (0 for null).
uint32_t SysStringLen(BSTR text);
