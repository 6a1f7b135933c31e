#include "DLLExport/FlatViews.h"

#include "DLLExport/RecordHandles.h"

#include "Exceptions.h"
#include "HandleTable.h"
#include "MTUtils.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace FlatInterface
{
namespace
{
// Every node of the tree under root, by address.
template <typename Visit> void VisitTree(const TiXmlNode* root, Visit&& visit)
{
    std::vector<const TiXmlNode*> pending;
    if (root != nullptr)
        pending.push_back(root);
    while (!pending.empty())
    {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        if (!visit(node))
            return;
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
}

// The element handles handed out (numbers, HandleTable), with the document each is part of.
// An element handed out again while its entry lives gets the same handle. An entry goes when
// its document is gone or the element was removed (found so as the table grows), so the table
// stays as large as the elements still reachable; its handle then names nothing.
struct ElementEntry
{
    ViewHold hold;
    uint64_t seen;
    MarkedPart part;
    const void* handle = nullptr;
};

std::atomic<uintptr_t> g_marks{0};

class ElementTable
{
public:
    TiXmlElement* Add(TiXmlElement* element, const ViewHold& hold)
    {
        MTUtils::LockedSection lock(m_mutex);
        const MarkedPart part = Mark(element);
        const auto handed = m_byNode.find({part.node, part.mark});
        if (handed != m_byNode.end())
            return static_cast<TiXmlElement*>(const_cast<void*>(handed->second));
        auto entry = std::make_unique<ElementEntry>(ElementEntry{hold.WatchOnly(), hold.Removals(), part});
        entry->handle = HandleTable::Add(typeid(ElementEntry), entry.get());
        const void* handle = entry->handle;
        m_byNode.emplace(std::make_pair(part.node, part.mark), handle);
        m_entries.emplace(handle, std::move(entry));
        if (m_entries.size() >= m_purgeAt)
            Purge();
        return static_cast<TiXmlElement*>(const_cast<void*>(handle));
    }

    // The element of the handle and its entry's hold when the element is still in its
    // document. Looked up under the table's lock, which a purge takes too.
    TiXmlElement& Find(const TiXmlElement* handle, ViewHold& hold)
    {
        MTUtils::LockedSection lock(m_mutex);
        HandleTable::Miss miss = HandleTable::Miss::Unknown;
        const HandleTable::Use found = HandleTable::Find(handle, {&typeid(ElementEntry)}, &miss);
        if (!found)
            throw KXException(miss == HandleTable::Miss::Ended ? ViewedPartRemovedText : UnknownElementHandleText);
        ElementEntry& entry = *static_cast<ElementEntry*>(found.Get());
        entry.hold.RequireParts(entry.seen, std::vector<MarkedPart>{entry.part});
        hold = entry.hold;
        return *const_cast<TiXmlElement*>(entry.part.node->ToElement());
    }

private:
    // Lets go of entries whose document is gone or whose element was removed: each document
    // changed since is walked once, not once per entry.
    void Purge()
    {
        std::unordered_map<const ViewAnchor::State*, std::unordered_set<const void*>> nodes;
        for (auto entry = m_entries.begin(); entry != m_entries.end();)
        {
            const ElementEntry& held = *entry->second;
            bool keep = true;
            try
            {
                held.hold.RequireAlive();
                if (held.hold.Removals() != held.seen)
                {
                    const ViewAnchor::State* root = &held.hold.WatchState();
                    auto walked = nodes.find(root);
                    if (walked == nodes.end())
                        walked = nodes.emplace(root, held.hold.Nodes()).first;
                    keep = walked->second.count(held.part.node) != 0 && held.part.node->GetUserData() == held.part.mark;
                }
            }
            catch (const KXException&)
            {
                keep = false;
            }
            if (keep)
            {
                ++entry;
                continue;
            }
            HandleTable::Remove(held.handle, typeid(ElementEntry), false);
            m_byNode.erase({held.part.node, held.part.mark});
            entry = m_entries.erase(entry);
        }
        m_purgeAt = std::max<size_t>(MinimumPurgeSize, 2 * m_entries.size());
    }

    // Entries are looked at again once the table has doubled since.
    static constexpr size_t MinimumPurgeSize = 1024;

    MTUtils::Mutex m_mutex;
    std::unordered_map<const void*, std::unique_ptr<ElementEntry>> m_entries;
    std::map<std::pair<const TiXmlNode*, const void*>, const void*> m_byNode;
    size_t m_purgeAt = MinimumPurgeSize;
};

// Never destroyed: a host may use its handles while the process ends.
ElementTable& Elements()
{
    static ElementTable* table = new ElementTable();
    return *table;
}
} // namespace

// ---- ViewHold ---------------------------------------------------------------------------

ViewHold ViewHold::Of(KorvexUserData& document)
{
    ViewHold hold;
    if (auto* created = dynamic_cast<CreatedUserData*>(&document))
        hold.m_keep = created->shared_from_this();
    hold.m_watch = document.GetViewAnchor().Watch();
    hold.m_document = &document;
    return hold;
}

ViewHold ViewHold::Of(IFCUserData& data)
{
    if (auto* view = dynamic_cast<DocumentIfcData*>(&data))
    {
        view->Refresh();
        return view->Hold();
    }
    ViewHold hold;
    if (auto* created = dynamic_cast<CreatedIfcData*>(&data))
        hold.m_keep = created->shared_from_this();
    hold.m_watch = data.GetViewAnchor().Watch();
    hold.m_ifc = &data;
    return hold;
}

void ViewHold::RequireAlive() const
{
    if (!m_watch->alive)
        throw KXException(ViewedObjectDeletedText);
}

MarkedPart Mark(TiXmlNode* node)
{
    if (node->GetUserData() == nullptr)
        node->SetUserData(reinterpret_cast<void*>(++g_marks));
    return {node, node->GetUserData()};
}

void ViewHold::RequirePart(const MarkedPart& part) const
{
    // Read only once the root is known to hold the node.
    if (!Holds(part.node) || part.node->GetUserData() != part.mark)
        throw KXException(ViewedPartRemovedText);
}

bool ViewHold::Holds(const TiXmlNode* node) const
{
    bool found = false;
    VisitTree(RootNode(),
              [&](const TiXmlNode* visited)
              {
                  found = visited == node;
                  return !found;
              });
    return found;
}

std::unordered_set<const void*> ViewHold::Nodes() const
{
    std::unordered_set<const void*> nodes;
    VisitTree(RootNode(),
              [&](const TiXmlNode* visited)
              {
                  nodes.insert(visited);
                  return true;
              });
    return nodes;
}

KorvexUserData& ViewHold::Document() const
{
    RequireAlive();
    return *m_document;
}

ViewHold ViewHold::WatchOnly() const
{
    ViewHold hold = *this;
    hold.m_keep.reset();
    return hold;
}

const TiXmlNode* ViewHold::RootNode() const
{
    if (m_document != nullptr)
        return m_document->GetXmlDocument();
    return m_ifc->GetRootNode();
}

// ---- What the flat interface makes ------------------------------------------------------

CreatedUserData* CreatedUserData::Create()
{
    auto created = std::make_shared<CreatedUserData>();
    created->m_hostHold = created;
    return created.get();
}

KorvexUserData& DocumentOf(KorvexUserData* userData)
{
    if (userData == nullptr)
        ThrowNull("user data handle");
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    const HandleTable::Use use = HandleTable::Find(
        userData, {&typeid(CreatedUserData), &typeid(KorvexUserData), &RecordPartKind<KorvexUserData>()},
        &miss);
    if (!use)
        ThrowMiss(miss, HandedOutAs(userData, {&RecordPartKind<KorvexUserData>()}) ? ViewedObjectDeletedText
                                                                                   : DeletedDocumentText);
    if (use.Kind() == typeid(CreatedUserData))
        return *static_cast<CreatedUserData*>(use.Get());
    if (use.Kind() == typeid(KorvexUserData))
        return *static_cast<KorvexUserData*>(use.Get());
    return *static_cast<KorvexUserData*>(RecordPartObject(use));
}

bool IsLentDocument(const void* userData)
{
    return HandedOutAs(userData, {&typeid(KorvexUserData), &RecordPartKind<KorvexUserData>()});
}

void CreatedUserData::ReleaseHostHold()
{
    // Moved out first: the document may go with it.
    const std::shared_ptr<CreatedUserData> last = std::move(m_hostHold);
}

CreatedIfcData* CreatedIfcData::Create()
{
    auto created = std::make_shared<CreatedIfcData>();
    created->m_hostHold = created;
    return created.get();
}

void CreatedIfcData::ReleaseHostHold()
{
    const std::shared_ptr<CreatedIfcData> last = std::move(m_hostHold);
}

DocumentIfcData::DocumentIfcData(const ViewHold& hold, TiXmlNode& section)
    : IFCUserData(section), m_hold(hold), m_seen(hold.Removals())
{
}

void DocumentIfcData::Refresh()
{
    m_hold.RequireAlive();
    if (m_hold.Removals() == m_seen)
        return;
    // Found by address: a node is read only once it is known to be in the document.
    const TiXmlElement* section = m_hold.Holds(rootNode) ? rootNode->ToElement() : nullptr;
    if (section == nullptr || section->ValueStr() != KorvexUserData::IfcPropertiesDataName)
    {
        // The section the document holds now, merged data brought into place as when the
        // view was made (which moves nodes).
        m_hold.NoteRemoval();
        IFCUserData current(m_hold.Document().GetIfcPropertiesData());
        rootNode = current.GetRootNode();
    }
    m_seen = m_hold.Removals();
}

// ---- XML elements -----------------------------------------------------------------------

TiXmlElement* HandOutElement(const ViewHold& hold, TiXmlElement* element)
{
    return element != nullptr ? Elements().Add(element, hold) : nullptr;
}

TiXmlElement& ElementOf(TiXmlElement* handle, ViewHold* hold)
{
    if (handle == nullptr)
        throw KXException("Null XML element");
    ViewHold found;
    TiXmlElement& element = Elements().Find(handle, found);
    if (hold != nullptr)
        *hold = std::move(found);
    return element;
}
} // namespace FlatInterface
