#pragma once
// The objects the library hands to a host and later looks up again (requests, views,
// streams, XML elements, servers, add-ons), each named by a number never used again in the
// process, not by its address: the allocator hands a freed block to the next object at
// once, so an address a host kept would name that next object. A handle is the number (its
// kind's number above a serial one), with the top bit set, as a pointer-sized value; no object
// lies at such an address, so a handle is never taken for an address, nor an address for a
// handle, and a handle of one kind is never taken for one of another, even once it has ended.
//
// An export looks a handle up (Find) inside a UseScope, which every export opens around its
// body: the object stays listed and is not removed from under the export until it returns,
// and no longer: an export the host calls inside a callback of another export lets go of its
// handles when it returns, not when the enclosing export does. Ending a handle (End) never
// waits: a use on another thread may itself wait for the thread that ends it (its lock, the
// host's main thread, a host's callback), so the object's end runs when the last use of
// another thread returns, or at once when there is none. Remove with waitForUses waits for
// those uses instead; it serves only objects that cannot outlive the call that lends them and
// whose uses never wait for anyone (a list lent to a callback).
// A C++ host (or a test) that holds a handle reaches the object through Find.

#include "KXExport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

class KX_EXPORT HandleTable
{
public:
    // What a Find holds: the object while it is listed, and a use that Remove waits for.
    class Use
    {
    public:
        Use() = default;
        explicit operator bool() const { return m_object != nullptr; }
        void* Get() const { return m_object; }
        const std::type_info& Kind() const { return *m_kind; }

    private:
        friend class HandleTable;
        void* m_object = nullptr;
        const std::type_info* m_kind = &typeid(void);
        std::shared_ptr<void> m_pin;
    };

    // The uses of the handles found inside the scope last until the scope ends, whatever
    // scopes enclose it (scopes nest; each lets go of its own uses only).
    class KX_EXPORT UseScope
    {
    public:
        UseScope() noexcept;
        ~UseScope();
        UseScope(const UseScope&) = delete;
        UseScope& operator=(const UseScope&) = delete;
    };

    // Why a handle names nothing now.
    enum class Miss
    {
        Ended,   // handed out as one of the kinds looked for, and its object has gone (or was released)
        Unknown, // never handed out, or of another kind (also one that has gone)
    };

    // Lists the object as one of kind under a new number; the handle the host gets.
    static void* Add(const std::type_info& kind, void* object);
    // The object the handle names when it is listed as one of the kinds; an empty Use and
    // why otherwise. enter, when given, runs under the table's lock with the object found and
    // its kind (so that a Remove cannot come between the look-up and what it starts).
    static Use Find(const void* handle, std::initializer_list<const std::type_info*> kinds, Miss* miss = nullptr,
                    const std::function<void(void*, const std::type_info&)>& enter = nullptr);
    // Unlists the handle (when listed as kind): later finds miss it as ended. With
    // waitForUses it returns once the uses of other threads have ended. The object, or null
    // when none was listed so.
    static void* Remove(const void* handle, const std::type_info& kind, bool waitForUses);

    // Unlists the handle (when listed as kind), so that later finds miss it as ended, and runs
    // end on its object once no other thread uses it: at once on the calling thread when none
    // does (what end throws goes to the caller), else on the thread whose use ends last, after
    // that use's export returned (what end throws then is logged). Never waits. False when
    // no handle of that kind was listed so (end is not run).
    static bool End(const void* handle, const std::type_info& kind, std::function<void(void*)> end);

    // Whether the value has the form of a handle (an address never has).
    static bool IsHandle(const void* value);

    // Typed forms.
    template <class T> static T* Add(T* object) { return static_cast<T*>(Add(typeid(T), object)); }
    template <class T> static T* Remove(const void* handle, bool waitForUses)
    {
        return static_cast<T*>(Remove(handle, typeid(T), waitForUses));
    }
};
