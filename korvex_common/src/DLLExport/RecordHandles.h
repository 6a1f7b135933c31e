#pragma once
// The handles of element records and of their parts, as a host gets them: numbers like every
// other handle (HandleTable), never addresses. A number a host mixes up with another (a
// user-data handle passed as a record), one kept too long, or a made-up value is refused with
// its report; none of them is ever followed. Records are recycled in place (a new record takes
// the memory of the last), so an address kept from an earlier record would name the next.
// - A record is lent to the host callback it is handed to, for that call (LentRecord).
// - The parts a host reaches from it (the list owners its structures carry: placement,
//   per-layer quantities, segments, parameters, zone placement; its user data and IFC data)
//   are handles for as long as the record lives: one number per part, given again while the
//   record lives, failing once it has gone.

#include "DLLExport/FlatHandles.h"
#include "DLLExport/FlatViews.h"
#include "HandleTable.h"
#include "ViewAnchor.h"
#include "model/TElementInfo.h"

#include <memory>
#include <typeinfo>

namespace FlatInterface
{
// A record handle kept past the callback it was handed to.
constexpr const char* EndedRecordText =
    "The element record this handle names was lent to a call that has returned";

using LentRecord = Lent<TElementInfo>;

// The record a handle names, held until the export returns.
TElementInfo& RecordNamed(const void* handle);

// A part of a record handed out, with the life of the record.
struct RecordPart
{
    void* object;
    std::shared_ptr<ViewAnchor::State> record;
};

// What a part's handle is listed as: one kind per class of part, so that a handle of one part
// passed for another is refused.
template <class Part> struct RecordPartOf
{
};
template <class Part> const std::type_info& RecordPartKind()
{
    return typeid(RecordPartOf<Part>);
}

// The handle of part (null stays null), which belongs to record.
void* HandOutRecordPart(TElementInfo& record, const std::type_info& kind, void* part);
template <class Part> Part* HandOutRecordPart(TElementInfo& record, Part* part)
{
    return static_cast<Part*>(HandOutRecordPart(record, RecordPartKind<Part>(), part));
}

// The part a found use of a part's handle names, once its record is known to live; throws
// ViewedObjectDeletedText otherwise.
void* RecordPartObject(const HandleTable::Use& use);

// The part a handle names; a null one is refused as "Null " + what.
template <class Part> Part& RecordPartNamed(const void* handle, const char* what)
{
    if (handle == nullptr)
        ThrowNull(what);
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    const HandleTable::Use use = HandleTable::Find(handle, {&RecordPartKind<Part>()}, &miss);
    if (!use)
        ThrowMiss(miss, ViewedObjectDeletedText);
    return *static_cast<Part*>(RecordPartObject(use));
}
} // namespace FlatInterface
