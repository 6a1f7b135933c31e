#pragma once

#include "KXExport.h"
// Base of objects that must not be copied (windows, listeners bound to one operation).

class KX_EXPORT NonCopyable
{
public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;

protected:
    NonCopyable() = default;
    ~NonCopyable() = default;
};
