#include "HandleTable.h"

#include "CKXLogger.h"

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
    // What the last use runs once the handle was ended (End) while uses remained; under the
    // table's lock.
    std::function<void(void*)> end;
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

// A use the calling thread took inside a scope, with its entry.
struct Pin
{
    const Entry* entry;
    std::shared_ptr<void> use;
};

// The uses the calling thread took inside its open scopes, innermost last; where each open
// scope's own begin; and how many of them each entry has (what a Remove on this thread does
// not wait for). A scope lets go of its own uses when it ends, whatever encloses it: a host's
// call made inside a callback of an export keeps its handles only as long as that call.
thread_local std::vector<Pin> t_pins;
thread_local std::vector<size_t> t_scopeBegins;
thread_local std::unordered_map<const Entry*, int> t_ownUses;

uint64_t NumberOf(const void* handle)
{
    return reinterpret_cast<uintptr_t>(handle) & ~HandleBit;
}

int OwnUses(const Entry* entry)
{
    const auto found = t_ownUses.find(entry);
    return found != t_ownUses.end() ? found->second : 0;
}

// An object's end that the last use of its handle runs: that use's export has returned, so
// what the end throws has nobody to go to but the log.
void RunLateEnd(const std::function<void(void*)>& end, void* object) noexcept
{
    try
    {
        end(object);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("HandleTable: ending an object after its last use failed: {0}", e.what());
    }
    catch (...)
    {
        KX_LOG_ERROR("HandleTable: ending an object after its last use failed");
    }
}
} // namespace

HandleTable::UseScope::UseScope() noexcept
{
    t_scopeBegins.push_back(t_pins.size());
}

HandleTable::UseScope::~UseScope()
{
    const size_t begin = t_scopeBegins.back();
    t_scopeBegins.pop_back();
    while (t_pins.size() > begin)
    {
        // Let go of it off the list: a release takes the table's lock.
        const std::shared_ptr<void> use = std::move(t_pins.back().use);
        const auto own = t_ownUses.find(t_pins.back().entry);
        if (--own->second == 0)
            t_ownUses.erase(own);
        t_pins.pop_back();
    }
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
                                                  std::function<void(void*)> end;
                                                  {
                                                      std::lock_guard<std::mutex> released(owner.lock);
                                                      if (--entry->uses == 0 && entry->end)
                                                          end = std::move(entry->end);
                                                  }
                                                  owner.released.notify_all();
                                                  if (end)
                                                      RunLateEnd(end, entry->object);
                                              });
            lock.unlock();
            if (!t_scopeBegins.empty())
            {
                int& own = t_ownUses[entry.get()];
                try
                {
                    t_pins.push_back(Pin{entry.get(), use.m_pin});
                }
                catch (...)
                {
                    if (own == 0)
                        t_ownUses.erase(entry.get());
                    throw;
                }
                ++own;
            }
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
        const int own = OwnUses(entry.get());
        table.released.wait(lock, [&] { return entry->uses <= own; });
    }
    return entry->object;
}

bool HandleTable::End(const void* handle, const std::type_info& kind, std::function<void(void*)> end)
{
    if (!IsHandle(handle))
        return false;
    Table& table = TheTable();
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        const auto found = table.entries.find(NumberOf(handle));
        if (found == table.entries.end() || *found->second->kind != kind)
            return false;
        entry = std::move(found->second);
        table.entries.erase(found);
        if (entry->uses > OwnUses(entry.get()))
        {
            entry->end = std::move(end);
            return true;
        }
    }
    // Only this thread uses it (an export ending what it looked up): now, and what the end
    // throws goes to the caller.
    if (end)
        end(entry->object);
    return true;
}
