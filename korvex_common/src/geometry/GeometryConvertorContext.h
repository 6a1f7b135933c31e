#pragma once
// The working state of one thermal-export conversion: the input shapes with their
// materials, cut planes and climate settings, and what the conversion makes of them
// (material blocks, boundary patches, one report entry per shape).

#include "KXExport.h"
#include "geometry/ConversionReport.h"
#include "geometry/CutPlane.h"
#include "geometry/FixedAABB.h"
#include "geometry/SandwichProperties.h"
#include "geometry/Shape3DP.h"
#include "geometry/ThermalMaterial.h"

#include <json/forwards.h>

#include <map>
#include <string>
#include <vector>

class KX_EXPORT GeometryConvertorContext
{
public:
    std::vector<Shape3DP> shapes;
    std::vector<ThermalMaterial> materials;
    std::vector<CutPlane> cut_planes;
    std::map<std::string, std::string> thermal_properties; // site and climate settings
    std::vector<SandwichProperties> sandwich_properties;   // boundary conditions per composite
    std::string project_name;
    std::string signer = "Korvex";
    std::vector<Block3D> blocks;
    std::vector<Boundary3D> outside_boundaries;
    std::vector<Boundary3D> inside_boundaries;
    std::vector<ConversionReport> report; // one entry per input shape

    // Appends every list of in to the context's lists and takes "project_name" and, when
    // present, "signer". Missing members read as empty; a member of a type the reading
    // cannot convert throws the JSON library's Json::LogicError.
    void ParseInput(const Json::Value& in);
    // Turns the shapes into blocks and boundary patches (appended, then merged, cleaned
    // and centred with those present) and one report entry per shape (the report is
    // rebuilt). Raises nothing of its own: what cannot be converted is marked in the
    // report and left out.
    void Compute();
    // Appends the lists to out's arrays (an empty list writes no key) and sets the
    // properties, "project_name" and "signer".
    void WriteOutput(Json::Value& out) const;
    // Appends the thermal-simulation document (root MeshBlock3D) to text and returns it;
    // the boundary-condition group only when exportBoundaryConditions is true.
    std::string& WriteXml(std::string& text, bool exportBoundaryConditions) const;

private:
    std::string GetThermalProperty(const std::string& key, const std::string& fallback) const;
};
