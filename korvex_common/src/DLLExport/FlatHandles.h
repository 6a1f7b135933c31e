#pragma once
// Handles of the flat interface that name objects a host keeps and passes back (requests,
// views, streams, XML elements, servers, add-ons): numbers never used again (HandleTable),
// looked up at each call. A handle whose object has gone fails with its family's report,
// never reaching another object that took its place in memory.

#include "DLLExport/AddonCS.h"
#include "Addon/ElementHandlerBase.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "HandleTable.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace FlatInterface
{
// A handle the library never handed out, or one of another family.
constexpr const char* UnknownHandleText = "Not a handle the library handed out for this call";

[[noreturn]] inline void ThrowMiss(HandleTable::Miss miss, const char* endedText)
{
    throw KXException(miss == HandleTable::Miss::Ended ? endedText : UnknownHandleText);
}

// Whether the handle was handed out as one of kinds (listed now, or ended).
inline bool HandedOutAs(const void* handle, std::initializer_list<const std::type_info*> kinds)
{
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    return HandleTable::Find(handle, kinds, &miss) || miss == HandleTable::Miss::Ended;
}

// The handle the host gets for an object it will pass back, typed as the host's handle
// (never converted as a pointer: it is a number).
template <class Handle, class T> Handle* HandOutAs(T* object)
{
    return object != nullptr ? reinterpret_cast<Handle*>(HandleTable::Add(typeid(T), object)) : nullptr;
}

template <class T> T* HandOut(T* object)
{
    return HandOutAs<T>(object);
}

// A new T that the host owns from now on (its _Delete ends it), as its handle.
template <class T> T* HandOutNew()
{
    auto object = std::make_unique<T>();
    T* handle = HandOut(object.get());
    object.release(); // the handle's now
    return handle;
}

// The object of class T the handle names, held until the export returns; a null handle is
// refused as "Null " + what.
template <class T> T& Named(const void* handle, const char* what, const char* endedText)
{
    if (handle == nullptr)
        ThrowNull(what);
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    const HandleTable::Use use = HandleTable::Find(handle, {&typeid(T)}, &miss);
    if (!use)
        ThrowMiss(miss, endedText);
    return *static_cast<T*>(use.Get());
}

// Ends the handle of a T the host releases (a _Delete of what its family's _Create made), once
// the uses of other threads have ended: the object, for the caller to end, or null for a null
// handle. A second release fails with endedText and touches nothing.
template <class T> T* Released(const void* handle, const char* endedText)
{
    if (handle == nullptr)
        return nullptr;
    if (T* object = HandleTable::Remove<T>(handle, true))
        return object;
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    HandleTable::Find(handle, {&typeid(T)}, &miss);
    ThrowMiss(miss, endedText);
}

// A _Delete given what no _Create of its family made (a part of a record, a document lent
// to a callback).
constexpr const char* NotCreatedText = "Not a handle that this _Delete releases";

// An object the library lends a host for one call into it (a callback's argument): a handle
// while the call lasts, ended as it returns, once a use on another thread (a task the
// callback waits for) has ended. A host that kept it past the call is refused, never reaching
// the object, which may be gone by then or another's.
template <class T> class Lent
{
public:
    explicit Lent(T& object) : m_handle(HandleTable::Add(typeid(T), &object)) {}
    ~Lent() { HandleTable::Remove(m_handle, typeid(T), true); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    T* Handle() const { return static_cast<T*>(m_handle); }

private:
    void* m_handle;
};

// The lists of texts lent to a host callback (the ids a list callback fills, those a delete
// callback reads).
constexpr const char* EndedStringVectorText =
    "The string vector this handle names was lent to a call that has returned";
using LentStrings = Lent<std::vector<std::string>>;

// The element handler handed to a host's request function with a request, for as long as
// the handling of that request lasts.
constexpr const char* EndedHandlerText =
    "The element handler this handle names was lent to a request that has ended";
using LentHandler = Lent<ElementHandlerBase>;

// An add-on handle after AddonBase_Delete.
constexpr const char* DeletedAddonText = "The add-on this handle names was deleted";

// The add-on a handle names, in use (use) from the look-up on, so that a deletion asked
// meanwhile waits until the use ends (AddonBase::UseScope).
AddonCS& NamedAddon(const void* handle, std::optional<AddonBase::UseScope>& use);
// A host's delete of the add-on: now, or once the last thread inside it has left. A second
// delete does nothing, as does one of an ended handle of the other kinds of deleted (the
// servers HTTPServer_Delete deletes too).
void DeleteAddon(const void* handle,
                 std::initializer_list<const std::type_info*> deleted = {&typeid(AddonCS)});
} // namespace FlatInterface
