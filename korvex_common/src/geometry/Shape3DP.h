#pragma once
// The thermal export's shapes: a building element's shape with its exterior direction,
// its material layers and the faces that carry boundary conditions.

#include "KXExport.h"
#include "geometry/Point3DKX.h"
#include "geometry/Shape3D.h"

#include <json/forwards.h>

#include <cstdint>
#include <vector>

// One material layer across the element.
struct ShapeLayer
{
    double thickness = 0.0;
    int32_t material_index = 0; // the id of a thermal material
};

// A face of the shape that carries boundary conditions.
struct BoundaryFace
{
    int32_t face_index = 0;
    bool is_internal = false;
};

// No virtual destructor, as for Shape3D: destroyed through its own type.
struct KX_EXPORT Shape3DP : Shape3D
{
    Point3DKX outside_normal;
    std::vector<ShapeLayer> layers; // in input order
    std::vector<BoundaryFace> boundary_faces;
    double rotation = 0.0; // degrees
    bool has_conditions = false;
    bool inverted_conditions = false; // interior and exterior conditions swapped
    int32_t wall_id = 0;
    int32_t conditions_id = 0; // index into the sandwich properties

    // The outside normal follows the faces.
    void SwapAxes(int first, int second) override;
    void NegateAxis(int axis) override;
    // Faces and outside normal as row vectors times the matrix; the normal is not
    // renormalised.
    void Transform(const double* matrix) override;
    // The Shape3D keys, then the added ones; lists are appended to.
    void FromJson(const Json::Value& source) override;
    // The Shape3D keys (ToJson writes only those), then the added ones.
    virtual void ToJsonFull(Json::Value& target) const;
};

// A piece of an input shape made by the computation.
struct KX_EXPORT Shape3DPAux : Shape3DP
{
    int32_t source_index = 0; // the input shape (and report entry) it derives from
};
