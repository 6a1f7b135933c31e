#pragma once
// A building material as the materials database holds it: the library record with the
// surface material of its cut and its surface file.

#include "KXExport.h"
#include "documents/BuildingMaterialStruct.h"
#include "documents/MaterialStruct.h"

#include <string>

struct KX_EXPORT BuildingMaterialStructDefinition : public BuildingMaterialStruct
{
    MaterialStruct cutSurface;
    std::wstring surfaceFile;
    bool callerFlag = false; // the caller's own mark; the database reads it as false
};
