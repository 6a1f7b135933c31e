#pragma once
// A unit of model changes that the host may run as one undo step. Whoever performs an
// operation handed to AddonBase::ExecuteUndoableOperation deletes it afterwards.

#include "KXExport.h"
#include <string>

class KX_EXPORT UndoableOperation
{
public:
    // Applies the changes.
    virtual void Perform() = 0;
    // The text under which the host lists the undo step.
    virtual std::wstring GetName() = 0;
    virtual ~UndoableOperation() = default;
};
