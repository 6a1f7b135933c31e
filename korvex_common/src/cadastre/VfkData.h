#pragma once
// One cadastral map as the VFK reader fills it and the SVG writer draws it: a point list
// and, referring to it by index, the lines of parcels, soil units (BPEJ), buildings and
// inner drawings, with the texts and symbols placed on the map. Positions are drawing
// coordinates (x, y) = (-SOURADNICE_Y, -SOURADNICE_X); texts are UTF-8.

#include "KXExport.h"

#include <cfloat>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct VfkPoint
{
    double x = 0.0;
    double y = 0.0;
};

// Connection codes of a vertex, as the file's PARAMETRY_SPOJENI gives them.
enum VfkConnectionCode : int32_t
{
    VfkConnection_Line3 = 3,
    VfkConnection_Line4 = 4,
    VfkConnection_Line11 = 11,
    VfkConnection_Circle = 15,       // a circle through the line's first three points
    VfkConnection_Arc = 16,          // an arc through this point and its neighbours
    VfkConnection_Other = 17,        // anything else, also an empty value
    VfkConnection_RadiusCircle = 152 // "15 <radius>": a circle around the point
};

// One corner of a line. A point index of -1 is a filler standing for a point that the
// file did not give; Finalize removes fillers.
struct VfkVertex
{
    int32_t pointIndex = -1;
    int32_t code = VfkConnection_Other;
    double parameter = 0.0; // the radius of a code-152 circle
};

// A text or symbol placed on the map.
struct VfkLabel
{
    float angle = 0.0f;         // degrees
    int32_t referencePoint = 1; // 1..9: the text alignment
    std::string text;
    double x = 0.0;
    double y = 0.0;
    float size = 1.0f;
    int32_t code = 0; // the symbol number (TYPPPD_KOD); 0 = none
};

// A parcel or soil-unit boundary; the sides are the IDs of the parcels (or the codes of
// the soil units) it separates.
struct VfkBoundary
{
    std::vector<VfkVertex> vertices;
    std::string side1;
    std::string side2;
    int32_t type = 0; // TYPPPD_KOD of a parcel boundary; 0 for soil units
};

// One outline part of a building.
struct VfkPolyline
{
    std::vector<VfkVertex> vertices;
};

struct VfkMapLine
{
    std::vector<VfkVertex> vertices;
    int32_t type = 0;
};

struct VfkArrow
{
    float angle = 0.0f;
    double x = 0.0;
    double y = 0.0;
};

// Output of BuildOutline: the points of the outline in drawing order and, beside each,
// the vertex it comes from (for its connection code).
struct VfkOutline
{
    std::vector<const VfkPoint*> points;
    std::vector<VfkVertex> vertices;
};

class KX_EXPORT VfkParcel
{
public:
    std::string id;
    VfkLabel number;
    std::vector<VfkLabel> furtherNumbers;
    VfkLabel landUseSymbol;
    std::vector<VfkArrow> arrows;
    bool chainBroken = false; // the boundaries do not form one chain
    std::vector<int32_t> boundaryIndexes;

    void AddArrow(float angle, double x, double y);
    // Fills outline (emptied first) from the boundaries in their chain order; returns
    // the number of points placed.
    int64_t BuildOutline(const std::vector<VfkBoundary>& boundaries, const std::vector<VfkPoint>& points,
                         VfkOutline& outline) const;
};

class KX_EXPORT VfkBuilding
{
public:
    std::string id;
    VfkLabel number; // text: the house number; position from the building's OBDEBO row
    VfkLabel symbol;
    std::vector<int32_t> outlineIndexes;
    bool chainBroken = false;
    int32_t typeCode = 0; // key into the building types; 0 = none

    int64_t BuildOutline(const std::vector<VfkPolyline>& polylines, const std::vector<VfkPoint>& points,
                         VfkOutline& outline) const;
};

class KX_EXPORT VfkBpej
{
public:
    std::string code;
    std::vector<VfkLabel> labels;
    std::vector<int32_t> boundaryIndexes;
};

struct VfkBuildingType
{
    int32_t code = 0;
    std::string name;
    std::string abbreviation;
};

struct VfkBoundingBox
{
    double minX;
    double minY;
    double maxX;
    double maxY;

    // The initial extremes: min above max until a point is taken in.
    static VfkBoundingBox Empty() { return {DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX}; }
    bool IsEmpty() const { return minX > maxX || minY > maxY; }
};

class KX_EXPORT VfkData
{
public:
    VfkData();

    // Empties what one read fills and reserves parcel boundaries in proportion to the
    // file size (two per 1000 bytes).
    void Reset(int64_t fileSize);

    int32_t AddPoint(double x, double y);
    // Stores a copy of the line and attaches it to the parcels of both sides (an empty
    // side attaches nothing; a new ID creates its parcel). Returns the line's index.
    int32_t AddParcelBoundary(const std::vector<VfkVertex>& vertices, const std::string& parcelId1,
                              const std::string& parcelId2, int32_t type);
    int32_t AddBpejBoundary(const std::vector<VfkVertex>& vertices, const std::string& code1,
                            const std::string& code2);
    int32_t AddPolyline(const std::vector<VfkVertex>& vertices);
    void AddMapLine(const std::vector<VfkVertex>& vertices, int32_t type);
    void AddMapLabel(const VfkLabel& label);
    void AddBuildingType(int32_t code, const std::string& name, const std::string& abbreviation);
    VfkBuilding& GetOrAddBuilding(const std::string& id);
    VfkParcel* FindParcel(const std::string& id);
    VfkBpej* FindBpej(const std::string& code);

    // After reading: drops fillers (with a warning on the standard output for each),
    // puts the lines of every parcel and building into chain order, supplies the default
    // building types when the file gave none and computes the bounding box.
    void Finalize();

    const std::map<std::string, VfkParcel>& GetParcels() const { return m_parcels; }
    const std::map<std::string, VfkBpej>& GetBpejs() const { return m_bpejs; }
    const std::map<std::string, VfkBuilding>& GetBuildings() const { return m_buildings; }
    const std::map<int32_t, VfkBuildingType>& GetBuildingTypes() const { return m_buildingTypes; }
    const std::vector<VfkPoint>& GetPoints() const { return m_points; }
    const std::vector<VfkBoundary>& GetParcelBoundaries() const { return m_parcelBoundaries; }
    const std::vector<VfkBoundary>& GetBpejBoundaries() const { return m_bpejBoundaries; }
    const std::vector<VfkPolyline>& GetPolylines() const { return m_polylines; }
    const std::vector<VfkLabel>& GetMapLabels() const { return m_mapLabels; }
    const std::vector<VfkMapLine>& GetMapLines() const { return m_mapLines; }
    const VfkBoundingBox& GetBoundingBox() const { return m_box; }

private:
    void DropMissingPoints();
    void OrderChains();
    void AddDefaultBuildingTypes();
    void ComputeBoundingBox();

    std::map<std::string, VfkParcel> m_parcels;
    std::map<std::string, VfkBpej> m_bpejs;
    std::map<std::string, VfkBuilding> m_buildings;
    std::map<int32_t, VfkBuildingType> m_buildingTypes;
    std::vector<VfkPoint> m_points;
    std::vector<VfkBoundary> m_parcelBoundaries;
    std::vector<VfkBoundary> m_bpejBoundaries;
    std::vector<VfkPolyline> m_polylines;
    std::vector<VfkLabel> m_mapLabels;
    std::vector<VfkMapLine> m_mapLines;
    VfkBoundingBox m_box;
};
