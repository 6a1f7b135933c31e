/*
 * Keeps the menu's items in one vector in the order they were added, with the client's and the
 * engine's additions going to the same end.
 */
#include "platform/CefMenuModel.h"

bool CefMenuModel::Clear()
{
    m_items.clear();
    return true;
}

bool CefMenuModel::AddSeparator()
{
    // The command id keeps its default of -1, which GetCommandIdAt also returns past the end;
    // GetTypeAt tells the two apart.
    Item item;
    item.type = MENUITEMTYPE_SEPARATOR;
    m_items.push_back(item);
    return true;
}

bool CefMenuModel::AddItem(int commandId, const CefString& label)
{
    m_items.push_back(Item{MENUITEMTYPE_COMMAND, commandId, label, nullptr});
    return true;
}

void CefMenuModel::AddEngineItem(int commandId, const CefString& label, void* engineItem)
{
    m_items.push_back(Item{MENUITEMTYPE_COMMAND, commandId, label, engineItem});
}

int CefMenuModel::GetCommandIdAt(size_t index) const
{
    return index < m_items.size() ? m_items[index].commandId : -1;
}

cef_menu_item_type_t CefMenuModel::GetTypeAt(size_t index) const
{
    return index < m_items.size() ? m_items[index].type : MENUITEMTYPE_NONE;
}

CefString CefMenuModel::GetLabelAt(size_t index) const
{
    return index < m_items.size() ? m_items[index].label : CefString();
}
