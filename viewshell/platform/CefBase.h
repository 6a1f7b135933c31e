#pragma once
// Reference counting as the browser engine's objects use it: the count lives in the object,
// every handle (CefRefPtr) holds one reference, and the last release deletes the object.
// Counts are atomic: tasks carry references across threads.

#include <atomic>
#include <string>
#include <cstddef>
#include <utility>

class CefBaseRefCounted
{
public:
    CefBaseRefCounted() = default;
    CefBaseRefCounted(const CefBaseRefCounted&) = delete;
    CefBaseRefCounted& operator=(const CefBaseRefCounted&) = delete;

    void AddRef() const { m_references.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference (the object is gone).
    bool Release() const
    {
        if (m_references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return false;
        delete this;
        return true;
    }
    bool HasOneRef() const { return m_references.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return m_references.load(std::memory_order_acquire) >= 1; }

protected:
    virtual ~CefBaseRefCounted() = default;

private:
    mutable std::atomic<int> m_references{0};
};

template <typename T> class CefRefPtr
{
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* object) : m_object(object)
    {
        if (m_object != nullptr)
            m_object->AddRef();
    }
    CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.m_object) {}
    template <typename U> CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}
    CefRefPtr(CefRefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~CefRefPtr()
    {
        if (m_object != nullptr)
            m_object->Release();
    }

    CefRefPtr& operator=(CefRefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const CefRefPtr& other) const { return m_object == other.m_object; }
    bool operator!=(const CefRefPtr& other) const { return m_object != other.m_object; }
    bool operator==(std::nullptr_t) const { return m_object == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// The engine's text type: UTF-8 here; the callers convert to and from wide text.
using CefString = std::string;
