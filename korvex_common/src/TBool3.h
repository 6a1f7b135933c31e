#pragma once
// A bool that may also be unset.

#include "KXExport.h"
#include <cstdint>

enum TBool3Values : int32_t
{
    TBool3False = 0,
    TBool3True = 1,
    TBool3NotSet = 2,
};

class KX_EXPORT TBool3
{
public:
    TBool3() = default;
    TBool3(const TBool3&) = default;
    TBool3(TBool3Values value) : m_value(value) {}
    TBool3(bool value) : m_value(value ? TBool3True : TBool3False) {}
    TBool3& operator=(const TBool3&) = default;

    bool IsSet() const { return m_value != TBool3NotSet; }
    // An unset value reads as false.
    operator bool() const { return m_value == TBool3True; }
    TBool3Values GetValue() const { return m_value; }

private:
    TBool3Values m_value = TBool3NotSet;
};
