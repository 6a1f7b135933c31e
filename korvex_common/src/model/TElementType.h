#pragma once
// The kinds of host elements, with the words the web UI names them by.

#include "KXExport.h"

#include <cstdint>
#include <string>

enum TElementType : int32_t
{
    ElementTypeUnknown = 0,
    ElementTypeWall = 1,
    ElementTypeSlab = 2,
    ElementTypeColumn = 3,
    ElementTypeBeam = 4,
    ElementTypeRoof = 5,
    ElementTypeShell = 6,
    ElementTypeDoor = 7,
    ElementTypeWindow = 8,
    ElementTypeSkylight = 9,
    ElementTypeLamp = 10,
    ElementTypeObject = 11,
    ElementTypeOpening = 12,
    ElementTypeMesh = 13,
    ElementTypeMorph = 14,
    ElementTypeCurtainWall = 15,
    ElementTypeStair = 16,
    ElementTypeRailing = 17,
    ElementTypeZone = 18,
};

// "wall", "curtain_wall", ...; "error" for a value that names no type.
KX_EXPORT const char* ElementTypeToString(TElementType type);
// The type whose word equals text after ASCII lower-casing (the whole text, no
// trimming); ElementTypeUnknown when none does.
KX_EXPORT TElementType ElementTypeFromString(const std::string& text);
