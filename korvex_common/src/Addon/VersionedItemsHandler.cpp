/*
 * Turns the host's attribute listing into project items with a version each, and writes reported
 * versions back into the attributes' user data. CollectItems builds the list from JSON, and
 * GetProjectItems keeps it so that later calls copy it without asking the host. GetItemsDetails
 * changes the user data that list was read from, so it ends by dropping the list. The
 * "checked_version" it stores is the one CollectItems prefers on its next pass.
 */
#include "Addon/VersionedItemsHandler.h"

#include "Addon/AddonBase.h"
#include "Addon/AttributeHandlerBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "TFormatPackage.h"
#include "model/KorvexUserData.h"
#include "text/LocalizationManager.h"

#include <set>
#include <stdexcept>

namespace
{
// What the host is asked for: the details, the user data and the children of an item.
constexpr int DetailsFlags = AttributeHandlerBase::FlagDetails | AttributeHandlerBase::FlagUserData |
                             AttributeHandlerBase::FlagChildren;

// A member's text; empty for a missing member or one that is no scalar.
std::string Text(const Json::Value& object, const char* name)
{
    // The type is checked first because JsonCpp does not allow looking up a member by name in a
    // string, number or array.
    if (!object.isObject() || !object.isMember(name))
        return std::string();
    const Json::Value& value = object[name];
    // asString throws on an array or object, so those give empty text. A number is converted: an
    // integer 0 becomes "0", which lets callers compare text whichever way the value was stored.
    return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : std::string();
}

// The unique properties of an attribute's user data, or null.
const Json::Value* UniqueProperties(const Json::Value& attribute)
{
    // Goes down one level at a time and stops at the first one missing. The result points into the
    // attribute, so it is valid only while the listing that holds it lives.
    const Json::Value* node = &attribute;
    for (const char* name : {"user_data", "properties", "unique"})
    {
        if (!node->isObject() || !node->isMember(name))
            return nullptr;
        node = &(*node)[name];
    }
    return node->isObject() ? node : nullptr;
}
} // namespace

VersionedItemsHandler::VersionedItemsHandler(AttributeHandlerBase& attributes, AddonBase& addon)
    : m_attributes(attributes), m_addon(addon)
{
}

std::vector<TProjectItem> VersionedItemsHandler::CollectItems()
{
    std::vector<TProjectItem> items;
    std::set<TAttributeType> supported;
    m_attributes.GetSupportedTypes(supported);
    for (const TAttributeType type : {AttributeType_Sandwich, AttributeType_BuildingMaterial})
    {
        if (supported.count(type) == 0)
            continue;
        Json::Value list;
        // A type the host cannot list is skipped.
        if (m_attributes.ListAttributes(type, AttributeHandlerBase::FlagFilterUserData, list) != 0 ||
            !list.isObject() || !list["attributes"].isObject())
            continue;
        // Indexing the non-const list above adds a null "attributes" when there is none; null is
        // no object, so such a listing has been skipped by now.
        const Json::Value& attributes = list["attributes"];
        for (auto entry = attributes.begin(); entry != attributes.end(); ++entry)
        {
            const Json::Value& attribute = *entry;
            if (!attribute.isObject())
                continue;
            TProjectItem item;
            // The id is the member's key in the listing, not a field of the attribute.
            item.internalId = entry.name();
            item.type = type;
            // A header, when present, decides the name even if it has none; the attribute's own
            // "name" counts only without a header.
            item.name = CUtils::StringUTF8ToWstring(attribute.isMember("header") ? Text(attribute["header"], "name")
                                                                                  : Text(attribute, "name"));
            // An attribute without unique properties is still listed, with its version and guid
            // left as constructed.
            if (const Json::Value* unique = UniqueProperties(attribute))
            {
                if (unique->isMember("VersionedItem") && Text(*unique, "VersionedItem") != "0")
                    continue;
                // Presence decides, not content: with "version" 3 and "checked_version" 5 the item
                // carries "5".
                if (unique->isMember("checked_version"))
                    item.version = Text(*unique, "checked_version");
                else if (unique->isMember("version"))
                    item.version = Text(*unique, "version");
                item.guid = Text(*unique, "guid");
            }
            items.push_back(std::move(item));
        }
    }
    return items;
}

void VersionedItemsHandler::GetProjectItems(std::vector<TProjectItem>& items)
{
    if (!m_collected)
    {
        // The host is asked before the lock is taken, so a slow listing does not hold up a caller
        // copying the list. The block also ends the first lock before the second, as std::mutex
        // cannot be locked twice by one thread.
        std::vector<TProjectItem> collected = CollectItems();
        std::lock_guard<std::mutex> lock(m_lock);
        m_items = std::move(collected);
        // Set after the list is in place, so a caller that sees true does not copy a list still
        // unfilled.
        m_collected = true;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    items = m_items;
}

int VersionedItemsHandler::GetItemsDetails(std::vector<TProjectItemUpdate>& items)
{
    for (TProjectItemUpdate& item : items)
    {
        // An item the host gives no details of is not sent.
        try
        {
            // A failure code and an exception end alike, with null details, so nothing half filled
            // stays in the item.
            if (m_attributes.GetAttribute(item.type, item.internalId, DetailsFlags, item.details) != 0)
                item.details = Json::Value();
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("VersionedItemsHandler: no details of {0}: {1}", item.internalId, std::string(e.what()));
            item.details = Json::Value();
        }
        // The next versions request then sends the version the service reported.
        KorvexUserData userData;
        // The user data is read, changed in one property and written back, which keeps its other
        // properties. If the read fails, nothing is written.
        if (m_attributes.GetAttributeUserData(item.type, item.internalId, userData) == 0)
        {
            userData.GetProperties().SetUniquePropertyValue("checked_version", item.version);
            m_attributes.SetAttributeUserData(item.type, item.internalId, userData);
        }
    }
    DropCollectedItems();
    return 0;
}

void VersionedItemsHandler::NewItemsVersionsAvailable(std::vector<TProjectItemUpdate>& items)
{
    std::wstring names;
    // The line break goes before each name but the first: "A" and "B" give "A\nB", with none at
    // the end.
    for (size_t i = 0; i < items.size(); ++i)
        names += (i == 0 ? L"" : L"\n") + items[i].name;
    const std::wstring message = StringUtils::FormatWString(
        LocalizationManager::GetW(LocalizedStringCode::STR_NEW_VERSIONED_ITEMS_AVAILABLE), names);
    if (m_addon.ShowApproval(message, LocalizedStringCode::STR_MATERIAL_DIALOG_TITLE))
        m_addon.ExecuteAddonCommand(Korvec::CommandDataVerification);
}

void VersionedItemsHandler::DropCollectedItems()
{
    // Clears just the flag, which is atomic and needs no lock; the old items stay in memory until
    // the next collection replaces them.
    m_collected = false;
}
