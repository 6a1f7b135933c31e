#pragma once
// A context menu as the client sees it before it is shown: items with command ids and
// labels, and separators. The engine builds it from its own menu and shows what the client
// leaves; an emptied menu is not shown.

#include "platform/CefBase.h"

#include <vector>

enum cef_menu_item_type_t
{
    MENUITEMTYPE_NONE,
    MENUITEMTYPE_COMMAND,
    MENUITEMTYPE_SEPARATOR,
};

// The first command id free for the client's own items.
constexpr int MENU_ID_USER_FIRST = 26500;

class CefMenuModel : public CefBaseRefCounted
{
public:
    struct Item
    {
        cef_menu_item_type_t type = MENUITEMTYPE_NONE;
        int commandId = -1;
        CefString label;
        // The engine's own item this one stands for (null for the client's items).
        void* engineItem = nullptr;
    };

    static CefRefPtr<CefMenuModel> Create() { return new CefMenuModel(); }

    bool Clear();
    size_t GetCount() const { return m_items.size(); }
    bool AddSeparator();
    bool AddItem(int commandId, const CefString& label);
    int GetCommandIdAt(size_t index) const;
    cef_menu_item_type_t GetTypeAt(size_t index) const;
    CefString GetLabelAt(size_t index) const;

    // The engine's side: its own items, then what remains after the client.
    void AddEngineItem(int commandId, const CefString& label, void* engineItem);
    const std::vector<Item>& GetItems() const { return m_items; }

private:
    std::vector<Item> m_items;
};
