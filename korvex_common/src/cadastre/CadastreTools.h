#pragma once
// The flat export through which a host converts one VFK file into an SVG drawing beside it.

#include "KXExport.h"

#include <cstdint>

extern "C"
{
    // Reads the VFK file and writes the drawing beside it, named after the file with its own
    // extension replaced by ".svg" (".svg" appended to a name without one; a folder's "."
    // is never taken for it), with units as the drawing's units and as its origin the
    // centre of the map or (0, 0). False when the file could not be read or the drawing not
    // written; an older drawing is then left as it was.
    KX_EXPORT bool CadastreTools_ParseVfk(const char16_t* path, int32_t units, bool originAtCentre);
}
