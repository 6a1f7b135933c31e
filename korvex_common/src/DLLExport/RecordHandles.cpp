#include "DLLExport/RecordHandles.h"

#include "Exceptions.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <typeindex>
#include <vector>

namespace FlatInterface
{
namespace
{
// The parts handed out, one handle per part of a living record. Entries of records that have
// gone are let go of once the table has doubled since it was last looked through, so that it
// stays about as large as the parts of the records still alive; their handles then name
// nothing (and failed before already, their record being gone).
class RecordPartTable
{
public:
    static RecordPartTable& Instance()
    {
        static RecordPartTable* table = new RecordPartTable(); // used by exports until the process ends
        return *table;
    }

    void* HandOut(TElementInfo& record, const std::type_info& kind, void* part)
    {
        std::shared_ptr<ViewAnchor::State> life = record.user_data.GetViewAnchor().Watch();
        std::vector<Listed> ended;
        void* handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const Key key{life.get(), std::type_index(kind), part};
            if (const auto found = m_parts.find(key); found != m_parts.end())
                return found->second.handle;
            auto entry = std::make_unique<RecordPart>(RecordPart{part, std::move(life)});
            handle = HandleTable::Add(kind, entry.get());
            m_parts.emplace(key, Listed{handle, &kind, entry.release()}); // the table's now
            if (m_parts.size() >= m_lookAt)
                TakeEnded(ended);
        }
        End(ended);
        return handle;
    }

private:
    using Key = std::tuple<const ViewAnchor::State*, std::type_index, const void*>;
    struct Listed
    {
        void* handle;
        const std::type_info* kind;
        RecordPart* entry;
    };

    void TakeEnded(std::vector<Listed>& ended)
    {
        for (auto part = m_parts.begin(); part != m_parts.end();)
        {
            if (part->second.entry->record->alive)
            {
                ++part;
                continue;
            }
            ended.push_back(part->second);
            part = m_parts.erase(part);
        }
        m_lookAt = std::max(MinimumLookAt, 2 * m_parts.size());
    }

    // Outside the lock: a use on another thread may be handing out a part meanwhile.
    static void End(const std::vector<Listed>& ended)
    {
        for (const Listed& part : ended)
        {
            HandleTable::Remove(part.handle, *part.kind, true);
            delete part.entry;
        }
    }

    // Entries are looked through again once the table has doubled since.
    static constexpr size_t MinimumLookAt = 1024;

    std::mutex m_mutex;
    std::map<Key, Listed> m_parts;
    size_t m_lookAt = MinimumLookAt;
};
} // namespace

TElementInfo& RecordNamed(const void* handle)
{
    return Named<TElementInfo>(handle, "element record", EndedRecordText);
}

void* HandOutRecordPart(TElementInfo& record, const std::type_info& kind, void* part)
{
    return part != nullptr ? RecordPartTable::Instance().HandOut(record, kind, part) : nullptr;
}

void* RecordPartObject(const HandleTable::Use& use)
{
    const auto* part = static_cast<const RecordPart*>(use.Get());
    if (!part->record->alive)
        throw KXException(ViewedObjectDeletedText);
    return part->object;
}
} // namespace FlatInterface
