#pragma once
// The handles the flat interface hands out into another object: views of a user-data
// document (its property values, its property sets, its IFC properties), views of IFC user
// data (sets, properties, value types, values) and the XML elements of a document. A host
// frees a view whenever it likes, often after the document (a managed wrapper returns a view
// from a using block around its document), so a view never reads through a pointer it
// cannot vouch for:
// - a document or IFC data the flat interface made (KorvexUserData_Create,
//   IFCUserData_Create) is shared: the host's _Delete drops its own hold, and the object
//   lives on while a view of it does;
// - one that belongs to something else (an element record's, handed to a host callback)
//   is watched: once it is gone, every call on a view of it fails and changes nothing;
// - a view whose elements were removed from a living document (a new content read, a
//   section cleared, a property's values replaced) fails the same way; the views of a
//   document's own parts (property values, property sets, IFC properties) follow the
//   document and never lose their part.
// XML element handles have no release, so they only watch their document, and an element
// handle the flat interface did not hand out is refused.

#include "DLLExport/FlatHandles.h"
#include "ViewAnchor.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataProperty.h"
#include "model/IFCUserDataPropertySet.h"
#include "model/IFCUserDataValue.h"
#include "model/IFCUserDataValueType.h"
#include "model/KorvexXMLProperties.h"
#include "model/KorvexXMLPropertySets.h"
#include "model/KorvexUserData.h"

#include <tinyxml.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_set>
#include <vector>

namespace FlatInterface
{
// The failures of a handle into something gone.
constexpr const char* ViewedObjectDeletedText = "The object this handle views was deleted";
constexpr const char* ViewedPartRemovedText = "What this handle views was removed from its document";
constexpr const char* UnknownElementHandleText = "Not an XML element handle the library handed out";
// A document handle after KorvexUserData_Delete (its views may keep the document).
constexpr const char* DeletedDocumentText = "The document this handle names was deleted";
// A view handle after its _Delete.
constexpr const char* ReleasedViewText = "The view this handle names was released";

// An element a handle names, with the mark it was given (in TinyXML's user data of the
// node, which the library uses for nothing else on elements) when the handle was made: an
// element made later at the same address is not taken for it.
struct MarkedPart
{
    const TiXmlNode* node;
    const void* mark;
};
MarkedPart Mark(TiXmlNode* node);

// What a handle holds of the document or IFC data it views into (its root).
class ViewHold
{
public:
    static ViewHold Of(KorvexUserData& document);
    static ViewHold Of(IFCUserData& data);

    // Throws ViewedObjectDeletedText when the root is gone.
    void RequireAlive() const;
    // RequireAlive, and ViewedPartRemovedText when one of the parts is no longer in the root
    // (checked only after a removal was noted, by address: a removed node is never read).
    template <typename Parts> void RequireParts(uint64_t& seen, const Parts& parts) const
    {
        RequireAlive();
        if (Removals() == seen)
            return;
        for (const MarkedPart& part : parts)
            RequirePart(part);
        seen = Removals();
    }
    void RequirePart(const MarkedPart& part) const;
    // The removals noted so far.
    uint64_t Removals() const { return m_watch->removals; }
    // A change through a handle that may have removed elements.
    void NoteRemoval() const { ++m_watch->removals; }
    // Whether the root holds node (compared by address).
    bool Holds(const TiXmlNode* node) const;
    // Every node the root holds, by address.
    std::unordered_set<const void*> Nodes() const;
    // What tells the root apart from others.
    const ViewAnchor::State& WatchState() const { return *m_watch; }

    // The root, once RequireAlive passed.
    KorvexUserData& Document() const;
    // The same hold without keeping the root alive.
    ViewHold WatchOnly() const;

private:
    const TiXmlNode* RootNode() const;

    std::shared_ptr<void> m_keep; // the root, where the flat interface made it
    std::shared_ptr<ViewAnchor::State> m_watch;
    KorvexUserData* m_document = nullptr; // the root is one of the two
    IFCUserData* m_ifc = nullptr;
};

// A document made by KorvexUserData_Create: the host holds it as one of its owners.
class CreatedUserData : public KorvexUserData, public std::enable_shared_from_this<CreatedUserData>
{
public:
    static CreatedUserData* Create();
    // The host's _Delete: the document goes with its last view.
    void ReleaseHostHold();

private:
    std::shared_ptr<CreatedUserData> m_hostHold;
};

// A document KorvexUserData_Create made, an element record's, or one lent to a callback.
KorvexUserData& DocumentOf(KorvexUserData* userData);
// Whether the handle names a document the host did not make (a record's, one lent to a
// callback), which no _Delete of the host's ends.
bool IsLentDocument(const void* userData);

// IFC data made by IFCUserData_Create, shared as a document is.
class CreatedIfcData : public IFCUserData, public std::enable_shared_from_this<CreatedIfcData>
{
public:
    static CreatedIfcData* Create();
    void ReleaseHostHold();

private:
    std::shared_ptr<CreatedIfcData> m_hostHold;
};

// The IFC properties of a document (KorvexUserData_GetIfcProperties): the document's section,
// found again after the document dropped it.
class DocumentIfcData : public IFCUserData
{
public:
    DocumentIfcData(const ViewHold& hold, TiXmlNode& section);
    // Throws when the document is gone; follows the document to its section.
    void Refresh();
    const ViewHold& Hold() const { return m_hold; }

private:
    ViewHold m_hold;
    uint64_t m_seen;
};

// The elements a view reads through; none for the views of a document's own parts, which
// find their part again at each call.
inline std::vector<TiXmlNode*> PartsOf(const KorvexXMLProperties&) { return {}; }
inline std::vector<TiXmlNode*> PartsOf(const KorvexXMLPropertySets&) { return {}; }
inline std::vector<TiXmlNode*> PartsOf(const IFCUserDataPropertySet& set) { return {set.GetSetNode()}; }
inline std::vector<TiXmlNode*> PartsOf(const IFCUserDataProperty& property) { return {property.GetPropertyNode()}; }
inline std::vector<TiXmlNode*> PartsOf(const IFCUserDataValueType& type) { return {type.GetTypeElement()}; }
inline std::vector<TiXmlNode*> PartsOf(const IFCUserDataValue& value)
{
    return {value.GetValueElement(), value.GetTextElement()};
}

// A view the flat interface hands out, with what it holds of its root.
template <class View> class HeldView : public View
{
public:
    HeldView(const View& view, const ViewHold& hold) : View(view), m_hold(hold), m_seen(hold.Removals())
    {
        for (TiXmlNode* node : PartsOf(view))
            m_parts.push_back(Mark(node));
    }

    const ViewHold& Hold() const { return m_hold; }
    // The hold, once the root lives and still holds the view's elements.
    const ViewHold& Require()
    {
        m_hold.RequireParts(m_seen, m_parts);
        return m_hold;
    }

private:
    ViewHold m_hold;
    uint64_t m_seen;
    std::vector<MarkedPart> m_parts;
};

// Records an element handed to the host, as part of the root of hold.
TiXmlElement* HandOutElement(const ViewHold& hold, TiXmlElement* element);
// The element of a handle handed out and still in its document, and that document's hold;
// throws otherwise.
TiXmlElement& ElementOf(TiXmlElement* handle, ViewHold* hold = nullptr);
} // namespace FlatInterface
