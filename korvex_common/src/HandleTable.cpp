#include "HandleTable.h"

#include "CKXLogger.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

static_assert(sizeof(void*) == sizeof(uint64_t), "a handle is a 64-bit value");

namespace
{
// Set in every handle: user-space addresses never have it.
constexpr uint64_t HandleBit = uint64_t(1) << 63;
// A handle's number is its kind's number above a serial number, so that a handle whose object
// has gone still tells what it was: ended for a look-up of its kind, another family's for any
// other. 2^47 serials outlast any process; 2^16 kinds, the library's few dozen.
constexpr unsigned SerialBits = 47;
constexpr uint64_t SerialMask = (uint64_t(1) << SerialBits) - 1;
constexpr uint64_t KindLimit = uint64_t(1) << (63 - SerialBits);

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
    uint64_t next = 1; // the next serial number; every smaller one was handed out
    std::unordered_map<std::type_index, uint64_t> kinds; // each kind's number, from 1
};

// The number of kind, given on its first use; 0 for one never used (under the table's lock).
uint64_t KindNumber(Table& table, const std::type_info& kind, bool give)
{
    const auto found = table.kinds.find(std::type_index(kind));
    if (found != table.kinds.end())
        return found->second;
    if (!give)
        return 0;
    const uint64_t number = table.kinds.size() + 1;
    if (number >= KindLimit)
        throw std::length_error("Too many kinds of handles");
    table.kinds.emplace(std::type_index(kind), number);
    return number;
}

// Never destroyed: hosts use their handles while the process ends.
Table& TheTable()
{
    static Table* table = new Table();
    return *table;
}

// The uses the calling thread took inside its open scopes (each counted in its entry's uses),
// innermost last, and where each open scope's own begin. A scope lets go of its own uses when
// it ends, whatever encloses it: a host's call made inside a callback of an export keeps its
// handles only as long as that call. One thread-local object: every export reaches it, and
// each access of a library's thread-local costs a call.
struct ThreadUses
{
    std::vector<std::shared_ptr<Entry>> pins;
    std::vector<size_t> scopeBegins;
};
thread_local ThreadUses t_uses;

uint64_t NumberOf(const void* handle)
{
    return reinterpret_cast<uintptr_t>(handle) & ~HandleBit;
}

// The uses of entry the calling thread holds (what a Remove on this thread does not wait
// for): few, the pins of the exports it is inside.
int OwnUses(const Entry* entry)
{
    const std::vector<std::shared_ptr<Entry>>& pins = t_uses.pins;
    return static_cast<int>(std::count_if(
        pins.begin(), pins.end(), [&](const std::shared_ptr<Entry>& pin) { return pin.get() == entry; }));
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

// Lets go of one use of entry (under the table's lock): the end its last use is to run, when
// the handle was ended meanwhile.
std::function<void(void*)> LetGo(Entry& entry)
{
    if (--entry.uses == 0 && entry.end)
        return std::move(entry.end);
    return nullptr;
}
} // namespace

HandleTable::UseScope::UseScope() noexcept
{
    ThreadUses& uses = t_uses;
    uses.scopeBegins.push_back(uses.pins.size());
}

HandleTable::UseScope::~UseScope()
{
    ThreadUses& uses = t_uses;
    const size_t begin = uses.scopeBegins.back();
    uses.scopeBegins.pop_back();
    if (uses.pins.size() == begin)
        return;
    Table& table = TheTable();
    std::vector<std::pair<std::function<void(void*)>, void*>> ends;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        for (size_t pin = begin; pin < uses.pins.size(); ++pin)
            if (std::function<void(void*)> end = LetGo(*uses.pins[pin]))
                ends.emplace_back(std::move(end), uses.pins[pin]->object);
    }
    table.released.notify_all();
    // Off the lock: the ends of what was ended while in use, then the last hold of a removed
    // entry frees it.
    for (const auto& end : ends)
        RunLateEnd(end.first, end.second);
    uses.pins.resize(begin);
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
    const uint64_t number = (KindNumber(table, kind, true) << SerialBits) | table.next;
    table.entries.emplace(number, std::move(entry));
    ++table.next;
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
        {
            // Ended when it was handed out, as one of the kinds looked for.
            const uint64_t kindNumber = number >> SerialBits;
            if ((number & SerialMask) < table.next &&
                std::any_of(kinds.begin(), kinds.end(),
                            [&](const std::type_info* kind)
                            { return KindNumber(table, *kind, false) == kindNumber; }))
                why = Miss::Ended;
        }
        else if (std::any_of(kinds.begin(), kinds.end(),
                             [&](const std::type_info* kind) { return *kind == *found->second->kind; }))
        {
            const std::shared_ptr<Entry>& entry = found->second;
            ThreadUses& uses = t_uses;
            const bool scoped = !uses.scopeBegins.empty();
            if (scoped)
                uses.pins.push_back(entry); // first: nothing to undo when it throws
            if (enter)
            {
                try
                {
                    enter(entry->object, *entry->kind);
                }
                catch (...)
                {
                    if (scoped)
                        uses.pins.pop_back();
                    throw;
                }
            }
            ++entry->uses;
            // Inside a scope the scope's end lets go of the use (and of the entry it keeps).
            if (!scoped)
            {
                // A use outside every scope (a C++ caller's) lasts as long as the Use (also
                // when making the pin fails: its deleter runs then).
                std::shared_ptr<Entry> held = entry;
                use.m_pin = std::shared_ptr<void>(held.get(),
                                                  [held](void*)
                                                  {
                                                      Table& owner = TheTable();
                                                      std::function<void(void*)> end;
                                                      {
                                                          std::lock_guard<std::mutex> released(owner.lock);
                                                          end = LetGo(*held);
                                                      }
                                                      owner.released.notify_all();
                                                      if (end)
                                                          RunLateEnd(end, held->object);
                                                  });
            }
            use.m_object = entry->object;
            use.m_kind = entry->kind;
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
