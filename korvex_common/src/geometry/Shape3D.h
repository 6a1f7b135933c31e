#pragma once
// A shape of polygon faces and coloured edges: the geometry of an element record.

#include "KXExport.h"
#include "geometry/Edge3D.h"
#include "geometry/Poly3D.h"

#include <json/forwards.h>

#include <cstdint>
#include <vector>

// No virtual destructor: shapes (and the thermal export's shapes derived from them) are
// destroyed through their own type, which keeps the table of operations hosts see.
struct KX_EXPORT Shape3D
{
    static constexpr uint32_t FlagCurved = 1u << 0;
    static constexpr uint32_t FlagOpened = 1u << 1;

    std::vector<Poly3D> faces;
    std::vector<Edge3D> edges; // filled by hosts, written but never read back
    uint32_t flags = 0;
    int32_t color = -1;    // -1: no colour
    int32_t material = -1; // material index, -1: none

    // The axis operations of Poly3D on every face, in face order; edges, colour and
    // flags stay.
    virtual void SwapAxes(int first, int second);
    virtual void NegateAxis(int axis);
    virtual void Transform(const double* matrix);
    // Adds "faces", "edges", "flags", "is_curved", "is_opened", "color" and "material"
    // to target.
    virtual void ToJson(Json::Value& target) const;
    // Appends the faces of "faces" after the existing ones; nothing else is read back.
    virtual void FromJson(const Json::Value& source);
};
