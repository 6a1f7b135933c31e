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

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace HandlerCalls
{
class Call;
}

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

// Ends the handle of a T the host releases (a _Delete of what its family's _Create made):
// later calls find it ended at once, and end runs on the object once no export of another
// thread uses it (at once when none does, else when the last such use returns, on its
// thread). It never waits: such a use may be waiting for the caller (a lock the host holds,
// its main thread, a callback of the host). False for a null handle; a handle already ended
// fails with endedText and touches nothing.
template <class T, class End> bool Released(const void* handle, const char* endedText, End end)
{
    if (handle == nullptr)
        return false;
    if (HandleTable::End(handle, typeid(T), [end = std::move(end)](void* object) { end(*static_cast<T*>(object)); }))
        return true;
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    HandleTable::Find(handle, {&typeid(T)}, &miss);
    ThrowMiss(miss, endedText);
}

// Deleted as a T: a handle is listed under exactly the class of the object it names, so the
// delete is right also where the class has no virtual destructor.
template <class T> void DeleteAsListed(T& object)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete &object;
#pragma GCC diagnostic pop
}
template <class T> bool Released(const void* handle, const char* endedText)
{
    return Released<T>(handle, endedText, &DeleteAsListed<T>);
}

// A _Delete given what no _Create of its family made (a part of a record, a document lent
// to a callback).
constexpr const char* NotCreatedText = "Not a handle that this _Delete releases";

// An object the library lends a host for one call into it (a callback's argument): a handle
// while the call lasts, ended as it returns, once a use on another thread (a task the
// callback waits for) has ended. A host that kept it past the call is refused, never reaching
// the object, which may be gone by then or another's. The wait ends: what is lent so (a
// document, a record, a list of texts) lives in the lending call's frame, and the exports
// that use it only read or fill it, waiting for nobody.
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

// The element handler handed to a host's request function with a request: a handle for as
// long as the handling of that request lasts. A use of it on another thread (a task of the
// host answering the request) may wait for the add-on's main thread, which may be the thread
// the request ran on: the handle's end never waits for it. Such a use counts as a call of the
// handler on its add-on's server until it returns, so that a host deletes the handler only
// after it (HTTPServer::WaitForHandlerCalls, AfterHandlerCalls).
constexpr const char* EndedHandlerText = "The element handler this handle names was lent to a request that has ended";

class LentHandler
{
public:
    LentHandler(ElementHandlerBase& handler, const HTTPServer* server);
    // The call ends with the last use of the handle.
    ~LentHandler();
    LentHandler(const LentHandler&) = delete;
    LentHandler& operator=(const LentHandler&) = delete;
    ElementHandlerBase* Handle() const { return static_cast<ElementHandlerBase*>(m_handle); }

private:
    void* m_handle;
    std::shared_ptr<HandlerCalls::Call> m_call;
};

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
