/*
 * Gives a symbol fill's item list its ownership: copying clones each item, moving hands the
 * pointers over, and assignment and destruction free what the list held through DeleteAll.
 * DeleteItem and CopyItem choose the concrete kind from the item's type field, so that field has
 * to match the object it sits in.
 */
#include "documents/FillStruct.h"

#include <utility>

namespace
{
// Items have no virtual destructor: each is deleted as the kind its type names.
void DeleteItem(SymbolFillItem* item)
{
    if (item == nullptr)
        return;
    if (item->type == SymbolFillItem::TypeLine)
        delete static_cast<SymbolFillLine*>(item);
    else
        delete static_cast<SymbolFillArc*>(item);
}

SymbolFillItem* CopyItem(const SymbolFillItem* item)
{
    if (item == nullptr)
        return nullptr;
    if (item->type == SymbolFillItem::TypeLine)
        return new SymbolFillLine(*static_cast<const SymbolFillLine*>(item));
    return new SymbolFillArc(*static_cast<const SymbolFillArc*>(item));
}
} // namespace

SymbolFillItemList::SymbolFillItemList(const SymbolFillItemList& other) : std::vector<SymbolFillItem*>()
{
    // With the room reserved, push_back cannot fail after CopyItem has allocated, which would leak
    // that copy.
    reserve(other.size());
    try
    {
        for (const SymbolFillItem* item : other)
            push_back(CopyItem(item));
    }
    catch (...)
    {
        // A throwing constructor never reaches this class's destructor, so the copies made so far
        // are freed here.
        DeleteAll();
        throw;
    }
}

SymbolFillItemList::SymbolFillItemList(SymbolFillItemList&& other) noexcept
    : std::vector<SymbolFillItem*>(std::move(other))
{
    other.clear();
}

SymbolFillItemList& SymbolFillItemList::operator=(const SymbolFillItemList& other)
{
    // The copy is complete before the move assignment deletes the old items, so a failed copy
    // leaves this list unchanged.
    if (this != &other)
        *this = SymbolFillItemList(other);
    return *this;
}

SymbolFillItemList& SymbolFillItemList::operator=(SymbolFillItemList&& other) noexcept
{
    if (this != &other)
    {
        DeleteAll();
        std::vector<SymbolFillItem*>::operator=(std::move(other));
        other.clear();
    }
    return *this;
}

SymbolFillItemList::~SymbolFillItemList()
{
    DeleteAll();
}

void SymbolFillItemList::DeleteAll()
{
    for (SymbolFillItem* item : *this)
        DeleteItem(item);
    clear();
}
