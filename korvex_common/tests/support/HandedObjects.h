#pragma once
// The object a handle of the flat interface names (HandleTable), for a test that reaches its
// C++ side: a host never can, a handle being a number.

#include "HandleTable.h"

#include <stdexcept>

namespace KorvexTest
{
// Throws when the handle names no object of the class.
template <class Kind> Kind& HandedObject(const void* handle)
{
    const HandleTable::Use use = HandleTable::Find(handle, {&typeid(Kind)});
    if (!use)
        throw std::invalid_argument("the handle names no object of that class");
    return *static_cast<Kind*>(use.Get());
}
} // namespace KorvexTest
