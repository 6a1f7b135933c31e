#pragma once
// The items of the host project whose versions the maker's add-on service keeps
// (composite structures and building materials), and the interface through which the
// item-version checker asks the host about them.

#include "KXExport.h"
#include "Addon/AttributeHandlerBase.h"

#include <json/value.h>
#include <string>
#include <vector>

// One versioned item of the project.
struct KX_EXPORT TProjectItem
{
    std::wstring name;
    std::string internalId; // the host's id of the attribute
    std::string guid;
    TAttributeType type = AttributeType_Unknown; // AttributeType_Sandwich or AttributeType_BuildingMaterial
    std::string version;
};

// An item the service reports as changed, with the host's details of it.
struct KX_EXPORT TProjectItemUpdate : public TProjectItem
{
    std::wstring note;    // not used by the library
    Json::Value details;  // null until the host fills it
};

class KX_EXPORT MProjectItemsVersionListener
{
public:
    virtual ~MProjectItemsVersionListener() = default;
    // Fills the list of the project's versioned items.
    virtual void GetProjectItems(std::vector<TProjectItem>& items) = 0;
    // Fills the details of each item; a nonzero result discards the list.
    virtual int GetItemsDetails(std::vector<TProjectItemUpdate>& items) = 0;
    // Tells the user about the items.
    virtual void NewItemsVersionsAvailable(std::vector<TProjectItemUpdate>& items) = 0;
};
