#pragma once
// The checks of the VFK fuzz target, shared with the regression test that replays its
// findings: the reader over the bytes, the model's indexes, then the drawing written and
// read back as XML.

#include "CUtils.h"
#include "cadastre/VfkData.h"
#include "cadastre/VfkParser.h"
#include "xml/KXXMLUtils.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

namespace KorvexFuzz
{
// Swallows what the reader prints (its warnings about missing points) while it lives.
class QuietStandardOutput
{
public:
    QuietStandardOutput() : m_previous(std::cout.rdbuf(&m_sink)) {}
    ~QuietStandardOutput() { std::cout.rdbuf(m_previous); }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    struct Sink : std::streambuf
    {
        int overflow(int c) override { return traits_type::not_eof(c); }
    };
    Sink m_sink;
    std::streambuf* m_previous;
};

inline bool VerticesValid(const std::vector<VfkVertex>& vertices, size_t points)
{
    for (const VfkVertex& vertex : vertices)
    {
        if (vertex.pointIndex < 0 || static_cast<size_t>(vertex.pointIndex) >= points)
            return false;
    }
    return true;
}

template <typename Line> bool LinesValid(const std::vector<Line>& lines, size_t points)
{
    for (const Line& line : lines)
    {
        if (!VerticesValid(line.vertices, points))
            return false;
    }
    return true;
}

inline bool IndexesValid(const std::vector<int32_t>& indexes, size_t count)
{
    for (const int32_t index : indexes)
    {
        if (index < 0 || static_cast<size_t>(index) >= count)
            return false;
    }
    return true;
}

// What a finalized model promises: every index it holds points into its lists.
inline std::string CheckVfkModel(const VfkData& data)
{
    const size_t points = data.GetPoints().size();
    if (!LinesValid(data.GetParcelBoundaries(), points) || !LinesValid(data.GetBpejBoundaries(), points) ||
        !LinesValid(data.GetPolylines(), points) || !LinesValid(data.GetMapLines(), points))
        return "a line of the finalized model names a missing point";
    for (const auto& [id, parcel] : data.GetParcels())
    {
        if (!IndexesValid(parcel.boundaryIndexes, data.GetParcelBoundaries().size()))
            return "parcel " + id + " names a missing boundary";
    }
    for (const auto& [code, bpej] : data.GetBpejs())
    {
        if (!IndexesValid(bpej.boundaryIndexes, data.GetBpejBoundaries().size()))
            return "soil unit " + code + " names a missing boundary";
    }
    for (const auto& [id, building] : data.GetBuildings())
    {
        if (!IndexesValid(building.outlineIndexes, data.GetPolylines().size()))
            return "building " + id + " names a missing outline part";
    }
    return {};
}

// The bytes as a VFK file; a parsed model is drawn to svgPath and the drawing must be
// well-formed XML with the svg element and its nine layers.
inline std::string CheckVfkInput(const std::string& bytes, const std::string& svgPath)
{
    VfkData data;
    bool parsed = false;
    {
        QuietStandardOutput quiet;
        parsed = VfkParser::ParseBytes(bytes, data, nullptr);
    }
    if (!parsed)
        return {};
    if (std::string problem = CheckVfkModel(data); !problem.empty())
        return problem;
    if (!VfkParser::WriteSvg(data, CUtils::StringUTF8ToWstring(svgPath), 1, true, 0.0, 0.0))
        return "the drawing of a parsed model was not written";
    std::ifstream file(svgPath, std::ios::binary);
    const std::string svg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TiXmlDocument document;
    if (!KXXMLUtils::ParseDocument(document, svg))
        return "the drawing is not well-formed XML";
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr || std::string(root->Value()) != "svg")
        return "the drawing has no svg element";
    int layers = 0;
    for (const TiXmlElement* child = root->FirstChildElement("g"); child != nullptr;
         child = child->NextSiblingElement("g"))
        ++layers;
    if (layers != 9)
        return "the drawing has " + std::to_string(layers) + " layers, not 9";
    return {};
}
} // namespace KorvexFuzz
