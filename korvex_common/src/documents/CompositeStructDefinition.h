#pragma once
// A composite as the materials database gives it, and one entry of its composite lists.

#include "KXExport.h"
#include "documents/BuildingMaterialStructDefinition.h"
#include "documents/CompositeStruct.h"

#include <string>
#include <vector>

struct KX_EXPORT CompositeStructDefinition : public CompositeStruct
{
    // The building material of each stored layer, in the order of skins.
    std::vector<BuildingMaterialStructDefinition> layerMaterials;
};

struct KX_EXPORT CompositeStructWrapper
{
    int id = 0; // the composite's row id
    std::string korvexId;
    std::string name;
};
