/*
 * Moves the state of a conversion between JSON and the context's lists. Reading and writing go
 * through a few templates that leave the form of a record to its own FromJson and ToJson; cut
 * planes have neither and are handled field by field. Both directions add to what is already
 * there, so parsing twice into one context joins the lists.
 */
#include "geometry/GeometryConvertorContext.h"

#include "json/JsonUtils.h"

#include <json/value.h>

#include <utility>

namespace
{
// Calls read on each member of list (in array order, or key order for an object); a
// list that is neither gives nothing.
template <typename Read> void ForEachMember(const Json::Value& list, Read read)
{
    if (!list.isArray() && !list.isObject())
        return;
    for (auto member = list.begin(); member != list.end(); ++member)
        read(member);
}

// Appends a new T (default values) to records for each member of in[key], read by its
// FromJson.
template <typename T> void ReadList(const Json::Value& in, const char* key, std::vector<T>& records)
{
    ForEachMember(in[key],
                  [&records](const Json::ValueConstIterator& member)
                  {
                      // The record joins the list before it is read, so a reading that throws
                      // leaves it there partly filled.
                      records.emplace_back();
                      records.back().FromJson(*member);
                  });
}

// Appends each record, written by write, to out[key]; nothing at all for no records.
template <typename T, typename Write>
void WriteList(const std::vector<T>& records, const char* key, Json::Value& out, Write write)
{
    for (const T& record : records)
    {
        // Starting from an object makes a record that writes no keys appear as {} rather than
        // null.
        Json::Value value(Json::objectValue);
        write(record, value);
        // The first append turns a missing key into an array; an array already in out grows at its
        // end.
        out[key].append(std::move(value));
    }
}

template <typename T> void WriteList(const std::vector<T>& records, const char* key, Json::Value& out)
{
    WriteList(records, key, out, [](const T& record, Json::Value& value) { record.ToJson(value); });
}
} // namespace

void GeometryConvertorContext::ParseInput(const Json::Value& in)
{
    ReadList(in, "shapes", shapes);
    ReadList(in, "materials", materials);
    ForEachMember(in["cut_planes"],
                  [this](const Json::ValueConstIterator& member)
                  {
                      // Filled before it is appended, so a failed reading adds no half-read plane.
                      CutPlane plane;
                      plane.a.FromJson((*member)["a"]);
                      plane.normal.FromJson((*member)["normal"]);
                      cut_planes.push_back(plane);
                  });
    // Keyed, unlike the lists: a key read again replaces its earlier value.
    ForEachMember(in["thermal_properties"], [this](const Json::ValueConstIterator& member)
                  { thermal_properties[JsonUtils::MemberKey(member)] = member->asString(); });
    ReadList(in, "sandwich_properties", sandwich_properties);
    ReadList(in, "blocks", blocks);
    ReadList(in, "outside_boundaries", outside_boundaries);
    ReadList(in, "inside_boundaries", inside_boundaries);
    ReadList(in, "report", report);
    // A missing name reads as an empty string and replaces the current one, whereas the signer
    // keeps its default unless the member is present.
    project_name = in["project_name"].asString();
    if (in.isMember("signer"))
        signer = in["signer"].asString();
}

void GeometryConvertorContext::WriteOutput(Json::Value& out) const
{
    WriteList(blocks, "blocks", out);
    WriteList(outside_boundaries, "outside_boundaries", out);
    WriteList(inside_boundaries, "inside_boundaries", out);
    WriteList(report, "report", out);
    WriteList(shapes, "shapes", out,
              [](const Shape3DP& shape, Json::Value& value) { shape.ToJsonFull(value); });
    WriteList(materials, "materials", out);
    WriteList(cut_planes, "cut_planes", out,
              [](const CutPlane& plane, Json::Value& value)
              {
                  plane.a.ToJson(value["a"]);
                  plane.normal.ToJson(value["normal"]);
              });
    // Set one by one, so other properties already in out remain and only equal keys are
    // overwritten.
    for (const auto& property : thermal_properties)
        out["thermal_properties"][property.first] = property.second;
    WriteList(sandwich_properties, "sandwich_properties", out);
    out["project_name"] = project_name;
    out["signer"] = signer;
}

std::string GeometryConvertorContext::GetThermalProperty(const std::string& key,
                                                         const std::string& fallback) const
{
    // A lookup with find adds no entry, as a const method requires; a key stored with an empty
    // value returns that value, not the fallback.
    const auto found = thermal_properties.find(key);
    return found == thermal_properties.end() ? fallback : found->second;
}
