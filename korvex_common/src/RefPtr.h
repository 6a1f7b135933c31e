#pragma once
// Shared ownership of a heap object: the object pointer and one separately allocated
// reference count shared by every copy; the last handle destroys the object.

#include "KXExport.h"
#include <cstdint>
#include <utility>

namespace RefPtrDetail
{
// Decrements the shared count and frees it when it reaches zero; true when that
// happened. Out of line so that the compiler does not mistake a shared count for
// one already freed.
KX_EXPORT bool DropReference(int32_t* count);
} // namespace RefPtrDetail

template <typename T> class KX_EXPORT RefPtr
{
public:
    RefPtr() = default;
    explicit RefPtr(T* object) : m_object(object), m_count(object != nullptr ? new int32_t(1) : nullptr) {}
    RefPtr(const RefPtr& other) : m_object(other.m_object), m_count(other.m_count) { AddRef(); }
    RefPtr(RefPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)), m_count(std::exchange(other.m_count, nullptr))
    {
    }
    ~RefPtr() { Release(); }

    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
        return *this;
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    int32_t UseCount() const { return m_count != nullptr ? *m_count : 0; }

    // Drops this handle's reference; the object goes when it was the last one.
    void Release()
    {
        T* object = std::exchange(m_object, nullptr);
        int32_t* count = std::exchange(m_count, nullptr);
        if (count != nullptr && RefPtrDetail::DropReference(count))
            delete object;
    }

private:
    void AddRef()
    {
        if (m_count != nullptr)
            ++*m_count;
    }

    T* m_object = nullptr;
    int32_t* m_count = nullptr;
};
