#pragma once
// A composite structure (layered wall, slab, roof or shell build-up) with its skins,
// thermal data and ETICS insulation system.

#include "KXExport.h"
#include "documents/FreeAttributeDef.h"
#include "documents/MaterialStruct.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct KX_EXPORT SkinStruct
{
    int id = 0;                    // the database's layer row id
    int buildingMaterialIndex = 0; // index (or database row id) of its building material
    int16_t endFacePen = 0;
    float fillThickness = 0.0f;
    int16_t flagBits = 0; // 2 core, 32 finish
    int allpTrade = 0;
    int allpUnit = 0;
    int allpLayer = 0;
};

struct KX_EXPORT SkinLineStruct
{
    int lineType = 0;
    int16_t pen = 0;
    MaterialColor color;
};

// The thermal boundary condition of one side of a composite.
struct KX_EXPORT BoundaryCondition
{
    // period name -> quantity name -> value
    std::map<std::string, std::map<std::string, double>> periods;
    double safetyRhMargin = 0.0;
    double rhsicr = 0.0;
};

struct KX_EXPORT ThermalPropertiesStruct
{
    std::map<std::string, std::wstring> attributes;
    BoundaryCondition interior;
    BoundaryCondition exterior;
};

struct KX_EXPORT SandwichAnchor
{
    std::wstring name;
    std::string montage;
    std::string guid;
    double rPanel = 0.0;
    double rJoint = 0.0;
    double inSituForce = 0.0;
    std::map<std::string, std::wstring> extraAttributes; // any further attributes
};

// External thermal insulation composite system.
struct KX_EXPORT EticsStruct
{
    std::wstring usageCategory;
    std::wstring insulationType;
    std::wstring montageType;
    double panelWidth = 0.0;
    double panelHeight = 0.0;
    std::vector<SandwichAnchor> anchors;
    int selectedAnchor = 0;
};

struct KX_EXPORT CompositeStruct
{
    KXFreeAttributeHolder freeAttributes;
    int index = -1; // attribute index in the host (the database's row id)
    int replaceId = 0;
    int16_t type = 0; // bits: 1 wall, 2 slab, 4 roof, 8 shell
    double totalThickness = 0.0;
    std::string korvexId; // the maker's identifier of the composite
    std::string version;
    bool flagA = false;
    bool windLoad = false;
    bool flagB = false;
    std::map<std::string, std::wstring> flagBAttributes;
    std::string name;
    std::string category;
    std::vector<SkinStruct> skins; // in library order
    std::vector<SkinLineStruct> skinLines;
    ThermalPropertiesStruct thermalProperties;
    EticsStruct etics;
    std::string ifcXml; // IFC property XML
};
