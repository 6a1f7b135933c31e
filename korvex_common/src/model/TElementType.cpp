/*
 * Maps element types to words and back through one table, so both directions agree.
 */
#include "model/TElementType.h"

#include "CUtils.h"
#include "model/ElementJson.h"

namespace
{
// Each word sits at its type's enum value, "wall" at 1 and "zone" at 18, so the order must follow
// TElementType.
const char* const ElementTypeWords[] = {"unknown", "wall",         "slab",    "column", "beam",   "roof", "shell",
                                        "door",    "window",       "skylight", "lamp",  "object", "opening",
                                        "mesh",    "morph",        "curtain_wall", "stair", "railing", "zone"};
} // namespace

const char* ElementTypeToString(TElementType type)
{
    return ElementJson::EnumText(ElementTypeWords, type, "error");
}

TElementType ElementTypeFromString(const std::string& text)
{
    // "Curtain_Wall" is lowered first to match.
    return static_cast<TElementType>(
        ElementJson::EnumValue(ElementTypeWords, CUtils::ToLowerCase(text), ElementTypeUnknown));
}
