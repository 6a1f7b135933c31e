#pragma once
// The checks of the drawing fuzz target, shared with the regression test that replays its
// findings. The input is up to three fields cut at the line "--": an SVG drawing (read
// from a file as hosts read it), "d" path data (read in a path element of its own) and the
// text of both side files. Whatever was read is then checked for what the model promises
// (segment counts, finite numbers), a cropped copy without every other node and without
// the first subpaths is saved, and the copy must be well-formed XML (as xmllint judges it)
// that TinyXML reads again. A drawing that is no well-formed XML must be refused.

#include "Exceptions.h"
#include "FuzzSupport.h"
#include "XmlInput.h"
#include "documents/XMLParser.h"
#include "platform/FileSystem.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <cmath>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckDrawingElements(const std::vector<CACDocumentElement*>& elements)
{
    for (const CACDocumentElement* element : elements)
    {
        if (const auto* path = dynamic_cast<const CACPath*>(element))
        {
            int segments = 0;
            for (const TACSubpath& subpath : path->subpaths)
            {
                segments += static_cast<int>(subpath.segments.size());
                for (const TACPathSegment& segment : subpath.segments)
                {
                    if (!std::isfinite(segment.x) || !std::isfinite(segment.y) || !std::isfinite(segment.arcAngle))
                        return "a path segment that is not finite";
                }
            }
            if (segments != path->segmentCount)
                return "segmentCount differs from the segments read";
        }
        if (element->GetParsedXMLNode() == nullptr && dynamic_cast<const CACGroup*>(element) == nullptr)
            return "an element of the drawing sequence without its node";
    }
    return "";
}

inline std::string CheckDrawingInput(const std::string& input, const std::string& folder)
{
    const std::vector<std::string> fields = SplitFields(input, 3);
    const std::string drawingPath = folder + "/drawing.svg";
    if (FileSystem::WriteFile(drawingPath, fields[0], false) != 0 ||
        FileSystem::WriteFile(folder + "/drawing.clip", fields[2], false) != 0 ||
        FileSystem::WriteFile(folder + "/drawing.transform", fields[2], false) != 0)
        return "the scratch files cannot be written";
    CKXDummyProgressListener listener;
    CDocumentXMLParser reader(CUtils::StringUTF8ToWstring(drawingPath), listener);

    // The path data alone, in an element of its own.
    TiXmlDocument pathXml;
    auto* pathElement = new TiXmlElement("path");
    pathElement->SetAttribute("d", fields[1].c_str());
    pathXml.LinkEndChild(pathElement);
    CACDocument pathDocument(L"path");
    reader.ParseNode(*pathElement, pathDocument.blocks, pathDocument.elements, pathDocument.patterns, listener,
                     pathDocument);
    std::string problem = CheckDrawingElements(pathDocument.elements);
    if (!problem.empty())
        return problem;

    std::vector<TXMLRemoveInfo> removeList;
    for (const CACDocument* document : reader.GetDocuments())
    {
        problem = CheckDrawingElements(document->elements);
        if (problem.empty())
        {
            for (const auto& block : document->blocks)
                problem = problem.empty() ? CheckDrawingElements(block.second->elements) : problem;
        }
        if (!problem.empty())
            return problem;
        for (size_t i = 0; i < document->elements.size(); ++i)
        {
            TiXmlNode* node = document->elements[i]->GetParsedXMLNode();
            removeList.push_back(TXMLRemoveInfo{node, i % 2 == 0 ? "" : "0;1;x;", true});
        }
    }
    const TACBoundingBox clip = reader.ParseClip();
    const TACTransformation base = reader.ParseTransformation();
    for (const double value : {clip.min.x, clip.max.z, base.a, base.f})
    {
        if (std::isnan(value))
            return "a side file gave NaN";
    }
    if (reader.GetDocuments().empty())
        return "";
    problem = ExpansionProblem(*reader.GetDocuments()[0]->xmlDocument, fields[0].size());
    if (!problem.empty())
        return problem;
    if (!KXXMLUtils::WellFormednessProblem(fields[0], CDocumentXMLParser::DrawingRules()).empty())
        return "a drawing that is no well-formed XML was read";
    const std::string copyPath = folder + "/copy.svg";
    if (!reader.SaveCopyWithoutNodes(reader.GetDocuments()[0]->xmlDocument, removeList,
                                     CUtils::StringUTF8ToWstring(copyPath)))
        return "the cropped copy was not saved";
    std::string copy;
    if (FileSystem::ReadWholeFile(copyPath, copy) != 0)
        return "the cropped copy cannot be read";
    problem = KXXMLUtils::WellFormednessProblem(copy, CDocumentXMLParser::DrawingRules());
    if (!problem.empty())
        return "the cropped copy is no well-formed XML: " + problem;
    TiXmlDocument again;
    try
    {
        if (!KXXMLUtils::ParseDocument(again, copy, CDocumentXMLParser::DrawingRules()))
            return std::string("the cropped copy is no XML: ") + again.ErrorDesc();
    }
    catch (const KXException&)
    {
        return "the cropped copy nests deeper than its drawing";
    }
    return "";
}
} // namespace KorvexFuzz
