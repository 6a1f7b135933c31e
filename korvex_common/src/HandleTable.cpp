#include "HandleTable.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

static_assert(sizeof(void*) == sizeof(uint64_t), "a handle is a 64-bit value");

namespace
{
// Set in every handle: user-space addresses never have it.
constexpr uint64_t HandleBit = uint64_t(1) << 63;

struct Entry
{
    const std::type_info* kind;
    void* object;
    int uses = 0; // under the table's lock
};

struct Table
{
    std::mutex lock;
    std::condition_variable released;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> entries;
    uint64_t next = 1; // the next number; every smaller one was handed out
};

// Never destroyed: hosts use their handles while the process ends.
Table& TheTable()
{
    static Table* table = new Table();
    return *table;
}

// The uses the calling thread found inside its scopes, with their entries.
thread_local int t_scopeDepth = 0;
thread_local std::vector<std::pair<const Entry*, std::shared_ptr<void>>> t_pins;

uint64_t NumberOf(const void* handle)
{
    return reinterpret_cast<uintptr_t>(handle) & ~HandleBit;
}

int OwnPins(const Entry* entry)
{
    return static_cast<int>(std::count_if(t_pins.begin(), t_pins.end(),
                                          [entry](const auto& pin) { return pin.first == entry; }));
}
} // namespace

HandleTable::UseScope::UseScope() noexcept
{
    ++t_scopeDepth;
}

HandleTable::UseScope::~UseScope()
{
    if (--t_scopeDepth > 0)
        return;
    // Let go of outside the vector: a release takes the table's lock.
    std::vector<std::pair<const Entry*, std::shared_ptr<void>>> pins;
    pins.swap(t_pins);
}

bool HandleTable::IsHandle(const void* value)
{
    return (reinterpret_cast<uintptr_t>(value) & HandleBit) != 0;
}

void* HandleTable::Add(const std::type_info& kind, void* object)
{
    Table& table = TheTable();
    auto entry = std::make_shared<Entry>();
    entry->kind = &kind;
    entry->object = object;
    std::lock_guard<std::mutex> lock(table.lock);
    const uint64_t number = table.next++;
    table.entries.emplace(number, std::move(entry));
    return reinterpret_cast<void*>(static_cast<uintptr_t>(number | HandleBit));
}

HandleTable::Use HandleTable::Find(const void* handle, std::initializer_list<const std::type_info*> kinds, Miss* miss,
                                   const std::function<void(void*, const std::type_info&)>& enter)
{
    Use use;
    Miss why = Miss::Unknown;
    if (IsHandle(handle))
    {
        Table& table = TheTable();
        const uint64_t number = NumberOf(handle);
        std::unique_lock<std::mutex> lock(table.lock);
        const auto found = table.entries.find(number);
        if (found == table.entries.end())
            why = number < table.next ? Miss::Ended : Miss::Unknown;
        else if (std::any_of(kinds.begin(), kinds.end(),
                             [&](const std::type_info* kind) { return *kind == *found->second->kind; }))
        {
            std::shared_ptr<Entry> entry = found->second;
            if (enter)
                enter(entry->object, *entry->kind);
            ++entry->uses;
            use.m_object = entry->object;
            use.m_kind = entry->kind;
            use.m_pin = std::shared_ptr<void>(entry.get(),
                                              [entry](void*)
                                              {
                                                  Table& owner = TheTable();
                                                  {
                                                      std::lock_guard<std::mutex> released(owner.lock);
                                                      --entry->uses;
                                                  }
                                                  owner.released.notify_all();
                                              });
            lock.unlock();
            if (t_scopeDepth > 0)
                t_pins.emplace_back(entry.get(), use.m_pin);
        }
    }
    if (!use && miss != nullptr)
        *miss = why;
    return use;
}

void* HandleTable::Remove(const void* handle, const std::type_info& kind, bool waitForUses)
{
    if (!IsHandle(handle))
        return nullptr;
    Table& table = TheTable();
    std::unique_lock<std::mutex> lock(table.lock);
    const auto found = table.entries.find(NumberOf(handle));
    if (found == table.entries.end() || *found->second->kind != kind)
        return nullptr;
    const std::shared_ptr<Entry> entry = std::move(found->second);
    table.entries.erase(found);
    if (waitForUses)
    {
        const int own = OwnPins(entry.get());
        table.released.wait(lock, [&] { return entry->uses <= own; });
    }
    return entry->object;
}
