#pragma once
// The add-on's own item-version listener: the project's composite structures and
// building materials come from the attribute handler, their details and stored versions
// go through it, and the user is asked whether to open the data-verification tool.

#include "KXExport.h"
#include "Addon/MProjectItemsVersionListener.h"
#include "NonCopyable.h"

#include <atomic>
#include <mutex>
#include <vector>

class AddonBase;
class AttributeHandlerBase;

class KX_EXPORT VersionedItemsHandler : public MProjectItemsVersionListener, public NonCopyable
{
public:
    // Neither is owned; both outlive the handler.
    VersionedItemsHandler(AttributeHandlerBase& attributes, AddonBase& addon);

    // The items listed with their user data; an item whose unique property
    // "VersionedItem" is other than "0" is left out. Kept until DropCollectedItems.
    void GetProjectItems(std::vector<TProjectItem>& items) override;
    // Each item's details (empty when the host has none), and the version the service
    // reported stored in the item's user data as "checked_version". Always 0.
    int GetItemsDetails(std::vector<TProjectItemUpdate>& items) override;
    // Asks whether to open the data-verification tool, and opens it on yes.
    void NewItemsVersionsAvailable(std::vector<TProjectItemUpdate>& items) override;

    // The next GetProjectItems asks the host again.
    void DropCollectedItems();

private:
    std::vector<TProjectItem> CollectItems();

    AttributeHandlerBase& m_attributes;
    AddonBase& m_addon;
    // The listener runs on the checker's thread or the host's main thread; the main
    // thread drops the list.
    std::mutex m_lock;
    std::vector<TProjectItem> m_items;
    std::atomic<bool> m_collected{false};
};
