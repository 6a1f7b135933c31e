/*
 * Collects the points, lines, parcels, buildings and labels of a map and turns loose lines into
 * ordered outlines. Lines refer to points by index, and parcels and buildings in turn hold lists
 * of line indexes, so a line shared by two parcels is stored once. Adding comes first; Finalize
 * then drops vertices without a point, reorders the index lists so that neighbouring lines meet,
 * and computes the bounding box. BuildOutline relies on that order: it walks the list once,
 * turning lines round where needed, and does no searching of its own.
 */
#include "VfkData.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <unordered_map>
#include <utility>

namespace
{
constexpr int32_t NoPoint = -1;

// First and last point index of a line; NoPoint for a line left without vertices.
int32_t FirstPoint(const std::vector<VfkVertex>& vertices)
{
    return vertices.empty() ? NoPoint : vertices.front().pointIndex;
}

int32_t LastPoint(const std::vector<VfkVertex>& vertices)
{
    return vertices.empty() ? NoPoint : vertices.back().pointIndex;
}

// Exact coordinates as a hashable key (-0 and +0 are one key; NaN matches nothing).
struct CoordinateKey
{
    uint64_t x;
    uint64_t y;
    bool operator==(const CoordinateKey& other) const { return x == other.x && y == other.y; }
};

// Unsigned overflow in the product merely wraps, so equal keys still give equal hashes.
struct CoordinateKeyHash
{
    size_t operator()(const CoordinateKey& key) const { return std::hash<uint64_t>()(key.x * 31 + key.y); }
};

// Compares by bit pattern, without any tolerance. Returns false for a point with a NaN coordinate;
// such a point can then be matched by its index only.
bool MakeCoordinateKey(const VfkPoint& point, CoordinateKey& key)
{
    if (std::isnan(point.x) || std::isnan(point.y))
        return false;
    const double x = point.x + 0.0; // turns -0 into +0
    const double y = point.y + 0.0;
    std::memcpy(&key.x, &x, sizeof x);
    std::memcpy(&key.y, &y, sizeof y);
    return true;
}

constexpr size_t NotFound = static_cast<size_t>(-1);

// The positions still to be placed, found by the point index and by the coordinates of
// their two ends, so a record of many lines is ordered without a quadratic search.
template <typename Key, typename Hash = std::hash<Key>> class PositionIndex
{
public:
    void Add(const Key& key, size_t position) { m_positions[key].insert(position); }
    void Remove(const Key& key, size_t position)
    {
        // A missing key is normal here: a line whose two ends are different points with equal
        // coordinates adds its position under one coordinate key twice but the set keeps it once,
        // so the second removal may find the key gone.
        const auto found = m_positions.find(key);
        if (found == m_positions.end())
            return;
        found->second.erase(position);
        // Lowest dereferences begin() without a check, so an empty set must not stay in the map.
        if (found->second.empty())
            m_positions.erase(found);
    }
    // The lowest position under the key: every position below the one being filled has
    // been removed already.
    size_t Lowest(const Key& key) const
    {
        const auto found = m_positions.find(key);
        return found == m_positions.end() ? NotFound : *found->second.begin();
    }

private:
    std::unordered_map<Key, std::set<size_t>, Hash> m_positions;
};

// Reorders a list of line indexes in place so that each line starts or ends where the previous one
// stopped; the lines themselves are not changed. For lines A (points 1-2), B (3-4) and C (2-3),
// the chain ends at 2 after A, so C is found and swapped with B; it then ends at 3, where B
// follows. The result is A, C, B and the chain is not broken.
template <typename Line> class ChainOrderer
{
public:
    ChainOrderer(std::vector<int32_t>& indexes, const std::vector<Line>& lines,
                 const std::vector<VfkPoint>& points)
        : m_indexes(indexes), m_lines(lines), m_points(points)
    {
    }

    // Returns whether the chain broke (a gap, or a return to the start before the end).
    bool Order()
    {
        const size_t n = m_indexes.size();
        if (n == 0)
            return false;
        // Position 0 is left out because it is the fixed beginning of the chain and must not be
        // found again as its own continuation.
        for (size_t position = 1; position < n; ++position)
            Register(position, true);
        bool broken = false;
        const int32_t start = First(0);
        int32_t end = Last(0);
        // At the top of each pass the indexes hold exactly the positions from i upwards. Each
        // branch therefore has to unregister the line it places at i, or Find could return a line
        // that is already placed.
        for (size_t i = 1; i < n; ++i)
        {
            int32_t farEnd = NoPoint;
            const size_t j = Find(end, farEnd);
            if (j == NotFound)
            {
                // Nothing continues the chain, so the line lying at i is taken as it is and the
                // search goes on from its last point.
                broken = true;
                Register(i, false);
                end = Last(i);
                continue;
            }
            Register(j, false);
            if (j != i)
            {
                // Register looks up the ends through m_indexes, so position i must be removed
                // before the swap and position j added after it. In another order the wrong points
                // would be removed and stale positions would remain.
                Register(i, false);
                std::swap(m_indexes[i], m_indexes[j]);
                Register(j, true);
            }
            end = farEnd;
            if (i >= 3 && i < n - 1 && end == start)
            {
                // Back at the start: the next line begins another ring where it lies.
                broken = true;
                ++i;
                Register(i, false);
                end = Last(i);
            }
        }
        return broken;
    }

private:
    const std::vector<VfkVertex>& Vertices(size_t position) const
    {
        return m_lines[m_indexes[position]].vertices;
    }
    int32_t First(size_t position) const { return FirstPoint(Vertices(position)); }
    int32_t Last(size_t position) const { return LastPoint(Vertices(position)); }

    void Register(size_t position, bool add)
    {
        const int32_t first = First(position);
        const int32_t last = Last(position);
        RegisterEnd(position, first, add);
        if (last != first)
            RegisterEnd(position, last, add);
    }

    void RegisterEnd(size_t position, int32_t point, bool add)
    {
        // A line without vertices is never registered, so Find cannot return it; it gets its place
        // only where a gap or a new ring takes the line lying there.
        if (point == NoPoint)
            return;
        CoordinateKey key{};
        const bool hasKey = MakeCoordinateKey(m_points[static_cast<size_t>(point)], key);
        if (add)
        {
            m_byPoint.Add(point, position);
            if (hasKey)
                m_byCoordinates.Add(key, position);
        }
        else
        {
            m_byPoint.Remove(point, position);
            if (hasKey)
                m_byCoordinates.Remove(key, position);
        }
    }

    // The first line (by position) that continues the chain at end: by point index, else
    // by the coordinates of the point. farEnd gets the line's other end.
    size_t Find(int32_t end, int32_t& farEnd) const
    {
        if (end == NoPoint)
            return NotFound;
        size_t j = m_byPoint.Lowest(end);
        if (j != NotFound)
        {
            farEnd = First(j) == end ? Last(j) : First(j);
            return j;
        }
        // No remaining line uses this point index, but the same spot may have been stored as a
        // second point. The shared index is preferred, so coordinates decide only when it gives
        // nothing.
        CoordinateKey key{};
        if (!MakeCoordinateKey(m_points[static_cast<size_t>(end)], key))
            return NotFound;
        j = m_byCoordinates.Lowest(key);
        if (j != NotFound)
        {
            CoordinateKey firstKey{};
            const bool firstMatches =
                MakeCoordinateKey(m_points[static_cast<size_t>(First(j))], firstKey) && firstKey == key;
            // The result is again a point index, the one at the far side of the found line, so the
            // next search can start with the index lookup.
            farEnd = firstMatches ? Last(j) : First(j);
        }
        return j;
    }

    std::vector<int32_t>& m_indexes;
    const std::vector<Line>& m_lines;
    const std::vector<VfkPoint>& m_points;
    PositionIndex<int32_t> m_byPoint;
    PositionIndex<CoordinateKey, CoordinateKeyHash> m_byCoordinates;
};

template <typename Line>
int64_t BuildChainOutline(const std::vector<int32_t>& indexes, const std::vector<Line>& lines,
                          const std::vector<VfkPoint>& points, VfkOutline& outline)
{
    // The outline is rebuilt from nothing, with points and vertices kept parallel. The stored
    // pointers lead into the caller's points vector and are valid only until that vector is
    // reallocated or cleared.
    outline.points.clear();
    outline.vertices.clear();
    const auto append = [&](const VfkVertex& vertex)
    {
        outline.points.push_back(&points[static_cast<size_t>(vertex.pointIndex)]);
        outline.vertices.push_back(vertex);
    };
    const size_t n = indexes.size();
    if (n == 0)
        return 0;
    const auto line = [&](size_t k) -> const std::vector<VfkVertex>& { return lines[indexes[k]].vertices; };
    const std::vector<VfkVertex>& line0 = line(0);
    int32_t current = NoPoint;
    if (n >= 2 && !line0.empty() &&
        (FirstPoint(line0) == FirstPoint(line(1)) || FirstPoint(line0) == LastPoint(line(1))))
    {
        std::for_each(line0.rbegin(), line0.rend(), append);
        current = FirstPoint(line0);
    }
    else
    {
        std::for_each(line0.begin(), line0.end(), append);
        current = LastPoint(line0);
    }
    for (size_t k = 1; k < n; ++k)
    {
        const std::vector<VfkVertex>& vertices = line(k);
        if (vertices.empty())
            continue;
        const int32_t first = FirstPoint(vertices);
        const int32_t last = LastPoint(vertices);
        // Only point indexes are compared here, so lines that Order joined by equal coordinates
        // also come this way, and the outline then holds both coinciding points.
        if (first != current && last != current)
        {
            // A new ring: start at the end that does not lead on to the next line.
            bool startAtLast = false;
            if (k + 1 < n)
            {
                const std::vector<VfkVertex>& next = line(k + 1);
                startAtLast = !next.empty() && (first == FirstPoint(next) || first == LastPoint(next));
            }
            const VfkVertex& start = startAtLast ? vertices.back() : vertices.front();
            append(start);
            current = start.pointIndex;
        }
        // The joint vertex is already in the outline, hence the + 1 in both directions. After 1,
        // 2, 3 a line stored as 5, 4, 3 is walked backwards and adds 4 and 5.
        if (first == current)
        {
            std::for_each(vertices.begin() + 1, vertices.end(), append);
            current = last;
        }
        else
        {
            std::for_each(vertices.rbegin() + 1, vertices.rend(), append);
            current = first;
        }
    }
    return static_cast<int64_t>(outline.points.size());
}

template <typename Line>
void DropFillers(std::vector<Line>& lines, const std::function<void(const Line&, size_t)>& warn)
{
    // Compacts each vertex list in place and keeps the order. Point indexes 4, -1, 7 become 4, 7,
    // and warn gets 1, the place in the list before anything was removed. An empty warn drops
    // fillers silently.
    for (Line& line : lines)
    {
        std::vector<VfkVertex>& vertices = line.vertices;
        size_t kept = 0;
        for (size_t index = 0; index < vertices.size(); ++index)
        {
            if (vertices[index].pointIndex < 0)
            {
                if (warn)
                    warn(line, index);
                continue;
            }
            vertices[kept++] = vertices[index];
        }
        vertices.resize(kept);
    }
}

struct DefaultBuildingType
{
    int32_t code;
    const char* name;
    const char* abbreviation;
};

constexpr DefaultBuildingType DefaultBuildingTypes[] = {
    {1, "budova s číslem popisným", "č.p."},
    {2, "budova s číslem evidenčním", "č.e."},
    {3, "budova bez čísla popisného nebo evidenčního", "bez čp/če"},
    {4, "rozestavěná budova", "rozestav."},
    {5, "poschoďová garáž", "posch.gar"},
    {6, "vodní dílo", "vod.dílo"},
};

// Parcel boundaries reserved per 1000 bytes of the file.
constexpr int64_t ReservedBoundariesPerKilobyte = 2;
} // namespace

void VfkParcel::AddArrow(float angle, double x, double y)
{
    arrows.push_back({angle, x, y});
}

int64_t VfkParcel::BuildOutline(const std::vector<VfkBoundary>& boundaries,
                                const std::vector<VfkPoint>& points, VfkOutline& outline) const
{
    return BuildChainOutline(boundaryIndexes, boundaries, points, outline);
}

int64_t VfkBuilding::BuildOutline(const std::vector<VfkPolyline>& polylines,
                                  const std::vector<VfkPoint>& points, VfkOutline& outline) const
{
    return BuildChainOutline(outlineIndexes, polylines, points, outline);
}

VfkData::VfkData() : m_box(VfkBoundingBox::Empty()) {}

void VfkData::Reset(int64_t fileSize)
{
    m_parcels.clear();
    m_buildings.clear();
    m_points.clear();
    m_parcelBoundaries.clear();
    m_polylines.clear();
    m_mapLabels.clear();
    // Only a reservation to spare reallocations, not a limit: a file of 50,000 bytes reserves room
    // for 100 boundaries.
    if (fileSize > 0)
        m_parcelBoundaries.reserve(static_cast<size_t>(ReservedBoundariesPerKilobyte * fileSize / 1000));
    // ComputeBoundingBox only widens the box, so it has to start from the empty one again.
    m_box = VfkBoundingBox::Empty();
}

// The returned index is what vertices store as pointIndex. Points are only appended, so it stays
// valid until Reset.
int32_t VfkData::AddPoint(double x, double y)
{
    m_points.push_back({x, y});
    return static_cast<int32_t>(m_points.size() - 1);
}

namespace
{
// Attaches a boundary to the record of a side, creating the record on first use.
template <typename Record>
void AttachBoundary(std::map<std::string, Record>& records, const std::string& id, int32_t index,
                    std::string Record::*key)
{
    // An empty id means that this side has no record: a boundary with the ids "12" and "" is
    // listed under "12" alone.
    if (id.empty())
        return;
    // The id is written into the record only on creation, through the member pointer, because
    // parcels and BPEJ records name that field differently.
    auto [found, created] = records.try_emplace(id);
    if (created)
        found->second.*key = id;
    found->second.boundaryIndexes.push_back(index);
}
} // namespace

int32_t VfkData::AddParcelBoundary(const std::vector<VfkVertex>& vertices, const std::string& parcelId1,
                                   const std::string& parcelId2, int32_t type)
{
    m_parcelBoundaries.push_back({vertices, parcelId1, parcelId2, type});
    const auto index = static_cast<int32_t>(m_parcelBoundaries.size() - 1);
    AttachBoundary(m_parcels, parcelId1, index, &VfkParcel::id);
    AttachBoundary(m_parcels, parcelId2, index, &VfkParcel::id);
    return index;
}

int32_t VfkData::AddBpejBoundary(const std::vector<VfkVertex>& vertices, const std::string& code1,
                                 const std::string& code2)
{
    m_bpejBoundaries.push_back({vertices, code1, code2, 0});
    const auto index = static_cast<int32_t>(m_bpejBoundaries.size() - 1);
    AttachBoundary(m_bpejs, code1, index, &VfkBpej::code);
    AttachBoundary(m_bpejs, code2, index, &VfkBpej::code);
    return index;
}

int32_t VfkData::AddPolyline(const std::vector<VfkVertex>& vertices)
{
    m_polylines.push_back({vertices});
    return static_cast<int32_t>(m_polylines.size() - 1);
}

void VfkData::AddMapLine(const std::vector<VfkVertex>& vertices, int32_t type)
{
    m_mapLines.push_back({vertices, type});
}

void VfkData::AddMapLabel(const VfkLabel& label)
{
    m_mapLabels.push_back(label);
}

void VfkData::AddBuildingType(int32_t code, const std::string& name, const std::string& abbreviation)
{
    // A code that is added again replaces the earlier name and abbreviation.
    m_buildingTypes[code] = {code, name, abbreviation};
}

VfkBuilding& VfkData::GetOrAddBuilding(const std::string& id)
{
    auto [found, created] = m_buildings.try_emplace(id);
    if (created)
        found->second.id = id;
    return found->second;
}

// Returns null for an unknown id and creates nothing. The pointer leads into the map and stays
// valid while further parcels are added, until Reset.
VfkParcel* VfkData::FindParcel(const std::string& id)
{
    const auto found = m_parcels.find(id);
    return found == m_parcels.end() ? nullptr : &found->second;
}

VfkBpej* VfkData::FindBpej(const std::string& code)
{
    const auto found = m_bpejs.find(code);
    return found == m_bpejs.end() ? nullptr : &found->second;
}

void VfkData::Finalize()
{
    // Must come before OrderChains, which uses the point indexes as subscripts into m_points and
    // would read outside it with a negative filler index.
    DropMissingPoints();
    OrderChains();
    AddDefaultBuildingTypes();
    ComputeBoundingBox();
}

void VfkData::DropMissingPoints()
{
    std::ostream& out = std::cout;
    DropFillers<VfkBoundary>(m_parcelBoundaries,
                             [&](const VfkBoundary& line, size_t index)
                             {
                                 out << "[Warning]: Parcel border polyline point missing (point index = "
                                     << index << ", parcel ID1 = " << line.side1
                                     << ", parcel ID2 = " << line.side2 << ")\n";
                             });
    DropFillers<VfkPolyline>(
        m_polylines, [&](const VfkPolyline&, size_t index)
        { out << "[Warning]: General polyline point missing (point index = " << index << ")\n"; });
    DropFillers<VfkBoundary>(
        m_bpejBoundaries, [&](const VfkBoundary&, size_t index)
        { out << "[Warning]: BPEJ polyline point missing (point index = " << index << ")\n"; });
    DropFillers<VfkMapLine>(m_mapLines, nullptr);
    out.flush();
}

void VfkData::OrderChains()
{
    // Only the index list of each record is permuted. The boundaries must stay where they are,
    // since the neighbouring parcel refers to them by the same indexes.
    for (auto& [id, parcel] : m_parcels)
    {
        if (ChainOrderer<VfkBoundary>(parcel.boundaryIndexes, m_parcelBoundaries, m_points).Order())
            parcel.chainBroken = true;
    }
    for (auto& [id, building] : m_buildings)
    {
        if (ChainOrderer<VfkPolyline>(building.outlineIndexes, m_polylines, m_points).Order())
            building.chainBroken = true;
    }
}

void VfkData::AddDefaultBuildingTypes()
{
    // The defaults are all or nothing: a single type added earlier keeps the whole built-in table
    // out.
    if (!m_buildingTypes.empty())
        return;
    for (const DefaultBuildingType& type : DefaultBuildingTypes)
        AddBuildingType(type.code, type.name, type.abbreviation);
}

void VfkData::ComputeBoundingBox()
{
    // Covers all points, including those no line uses; without points the box stays empty. The box
    // value is the first argument of min and max on purpose: a comparison with NaN is false, so
    // the first argument is returned and a NaN coordinate leaves the box unchanged.
    for (const VfkPoint& point : m_points)
    {
        m_box.minX = std::min(m_box.minX, point.x);
        m_box.minY = std::min(m_box.minY, point.y);
        m_box.maxX = std::max(m_box.maxX, point.x);
        m_box.maxY = std::max(m_box.maxY, point.y);
    }
}
