#pragma once
// A profile with its drawing.

#include "KXExport.h"

#include <map>
#include <string>

class CACDocument;

struct KX_EXPORT ProfileStruct
{
    std::string name;
    int index = 0; // 16-bit value
    int flags = 0; // 1 hatch angle, 2 core, 32 finish, 64 hatch fit
    bool typeBit0 = false;
    bool typeBit2 = false;
    bool typeBit1 = false;
    std::map<std::string, std::string> attributes;
    // Not owned: the reader that made the record deletes the drawing, and copies of the
    // record share it.
    CACDocument* drawing = nullptr;
};
