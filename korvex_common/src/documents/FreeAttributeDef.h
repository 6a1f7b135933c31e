#pragma once
// Free attributes of building materials and composites: their definitions, their values
// and the holder that carries them with the property sets.

#include "KXExport.h"

#include <string>
#include <utility>
#include <vector>

struct KX_EXPORT FreeAttributeDef
{
    std::wstring name;
    int type = 0;
    std::string guid;
    std::string archicadId;
    std::string allplanId;

    FreeAttributeDef() = default;
    FreeAttributeDef(std::wstring name, int type, std::string archicadId, std::string allplanId)
        : name(std::move(name)), type(type), archicadId(std::move(archicadId)), allplanId(std::move(allplanId))
    {
    }
};

// One free attribute with its value. Type 3 asks the user-data writer to remove the
// property of that name instead of setting it.
struct KX_EXPORT FreeAttributeValue : public FreeAttributeDef
{
    std::wstring value;
};

struct KX_EXPORT KXFreeAttributeHolder
{
    std::vector<FreeAttributeValue> attributes;
    std::string psetsXml; // the property sets as compact XML text
};
