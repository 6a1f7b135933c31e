// CDocumentXMLParser: path data of "path" elements, the side files beside a drawing and
// cropped copies of a drawing.

#include "documents/XMLParser.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"
#include "streams/Reader.h"
#include "xml/KXXMLUtils.h"
#include "xml/XMLPrinter.h"

#include <cmath>
#include <set>
#include <unordered_set>


namespace
{

struct PathCommand
{
    int32_t type = ACPathSegmentNone;
    int count = 0; // numbers the command takes
    bool relative = false;
    char letter = 0;
};

// The command of a letter; false for any other character.
bool CommandOf(int c, PathCommand& command)
{
    struct Entry
    {
        char letter;
        int32_t type;
        int count;
    };
    static constexpr Entry kCommands[] = {
        {'M', ACPathSegmentMove, 2},  {'L', ACPathSegmentLine, 2},      {'H', ACPathSegmentLine, 1},
        {'V', ACPathSegmentLine, 1},  {'C', ACPathSegmentCubic, 6},     {'S', ACPathSegmentCubic, 4},
        {'Q', ACPathSegmentQuadratic, 4}, {'T', ACPathSegmentQuadratic, 2}, {'A', ACPathSegmentArc, 7},
        {'Z', ACPathSegmentClose, 0},
    };
    const bool lower = c >= 'a' && c <= 'z';
    const int upper = lower ? c - 'a' + 'A' : c;
    for (const Entry& entry : kCommands)
    {
        if (entry.letter == upper)
        {
            command = PathCommand{entry.type, entry.count, lower, entry.letter};
            return true;
        }
    }
    return false;
}

bool IsMove(int c)
{
    return c == 'M' || c == 'm';
}

// Reads the "d" data into the path; false when the data breaks off (a number missing, or
// data that does not start with a command).
bool ReadPathData(const char* data, CACPath& path, TACPattern* pattern)
{
    StringReader reader(data);
    reader.SetWhitespace(" ,\t\r\n");
    double currentX = 0.0;
    double currentY = 0.0;
    double startX = 0.0;
    double startY = 0.0;
    PathCommand command;
    bool haveCommand = false;
    while (reader.SkipWhitespace(true) != Reader::kEndOfData)
    {
        TACSubpath subpath;
        for (int c = reader.SkipWhitespace(true); c != Reader::kEndOfData; c = reader.SkipWhitespace(true))
        {
            PathCommand letter;
            if (CommandOf(c, letter))
            {
                if (IsMove(c) && !subpath.segments.empty())
                    break;
                reader.NextChar();
                command = letter;
                haveCommand = true;
            }
            else if (!haveCommand)
            {
                return false;
            }
            double numbers[7] = {};
            for (int i = 0; i < command.count; ++i)
            {
                // SVG has no NaN or infinity: such a number breaks the data like a missing one.
                if (reader.ReadDouble(numbers[i]) <= 0 || !std::isfinite(numbers[i]))
                    return false;
            }
            double x = currentX;
            double y = currentY;
            const double baseX = command.relative ? currentX : 0.0;
            const double baseY = command.relative ? currentY : 0.0;
            switch (command.letter)
            {
            case 'H':
                x = baseX + numbers[0];
                break;
            case 'V':
                y = baseY + numbers[0];
                break;
            case 'Z':
                x = startX;
                y = startY;
                break;
            default:
                x = baseX + numbers[command.count - 2];
                y = baseY + numbers[command.count - 1];
                break;
            }
            // Relative steps can add up past the largest double.
            if (!std::isfinite(x) || !std::isfinite(y))
                return false;
            TACPathSegment segment;
            segment.type = command.type;
            segment.x = x;
            segment.y = y;
            if (command.type == ACPathSegmentMove)
            {
                startX = x;
                startY = y;
            }
            else if (command.type == ACPathSegmentArc)
            {
                const TEllypticArc arc(currentX, currentY, x, y, numbers[0], numbers[1], numbers[2],
                                       numbers[3] == 1.0, numbers[4] == 1.0);
                segment.arcAngle = arc.GetArcAngle();
                ++path.arcCount;
            }
            if (subpath.segments.empty() && command.type != ACPathSegmentMove)
            {
                TACPathSegment implicitStart;
                implicitStart.type = ACPathSegmentMove;
                implicitStart.x = currentX;
                implicitStart.y = currentY;
                subpath.segments.push_back(implicitStart);
                ++path.segmentCount;
            }
            subpath.segments.push_back(segment);
            ++path.segmentCount;
            currentX = x;
            currentY = y;
            // Numbers after a move or a close draw lines.
            if (command.type == ACPathSegmentMove || command.type == ACPathSegmentClose)
                command = PathCommand{ACPathSegmentLine, 2, command.relative, 'L'};
        }
        if (!subpath.segments.empty() && currentX == startX && currentY == startY)
            subpath.segments.back().type = ACPathSegmentClose;
        if (pattern != nullptr)
            path.SetPattern(pattern);
        path.subpaths.push_back(std::move(subpath));
    }
    return true;
}

// The subpaths of "d" data, each from its "M" or "m" to the next (text before the first
// one dropped).
std::vector<std::string> CutSubpaths(const std::string& data)
{
    std::vector<std::string> subpaths;
    for (size_t at = data.find_first_of("Mm"); at != std::string::npos;)
    {
        const size_t next = data.find_first_of("Mm", at + 1);
        subpaths.push_back(data.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return subpaths;
}

void RemoveSubpaths(TiXmlElement& element, const std::string& indexList)
{
    TiXmlAttribute* data = CXMLParser::GetNamedAttribute(&element, "d", true);
    if (data == nullptr)
        return;
    std::set<int64_t> removed;
    for (const std::string& index : CUtils::Split(indexList, ';', false, false))
        removed.insert(CUtils::ToLongLong(index.c_str(), 10, 0));
    const std::vector<std::string> subpaths = CutSubpaths(data->Value());
    std::string kept;
    for (size_t i = 0; i < subpaths.size(); ++i)
    {
        if (removed.count(static_cast<int64_t>(i)) == 0)
            kept += subpaths[i];
    }
    data->SetValue(kept);
}

// Every node of the tree below and including root.
void CollectNodes(TiXmlNode* root, std::unordered_set<const TiXmlNode*>& nodes)
{
    std::vector<TiXmlNode*> pending{root};
    while (!pending.empty())
    {
        TiXmlNode* node = pending.back();
        pending.pop_back();
        nodes.insert(node);
        for (TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
}

// A drawing read as UTF-8 (no declaration naming another encoding) may carry bytes that
// are not UTF-8 in names, unquoted attribute values and text, which TinyXML takes byte by
// byte but then prints as text that it cannot read again.
bool ReadAsUtf8(const TiXmlDocument& document)
{
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
    {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (declaration == nullptr)
            continue;
        const std::string encoding = CUtils::ToLowerCase(declaration->Encoding());
        if (!encoding.empty() && encoding != "utf-8" && encoding != "utf8")
            return false;
    }
    return true;
}

void ForgetNodes(TiXmlNode* root, std::unordered_set<const TiXmlNode*>& nodes)
{
    std::unordered_set<const TiXmlNode*> subtree;
    CollectNodes(root, subtree);
    for (const TiXmlNode* node : subtree)
        nodes.erase(node);
}
} // namespace

void CDocumentXMLParser::ParsePath(TiXmlNode* node, std::vector<CACDocumentElement*>& elements,
                                   TACPattern* currentPattern, CACDocument& owner)
{
    // A path without data draws nothing, so nothing is built for it.
    const TiXmlAttribute* data = GetNamedAttribute(node->ToElement(), "d", true);
    if (data == nullptr)
        return;
    auto* path = new CACPath(owner);
    ParseCommonAttributes(node, *path);
    // Broken data leaves the path out of the drawing; the document still owns it.
    if (!ReadPathData(data->Value(), *path, currentPattern))
        return;
    path->SetParsedXMLNode(node);
    elements.push_back(path);
}

std::wstring CDocumentXMLParser::SideFilePath(const std::wstring& drawingPath, const std::wstring& word)
{
    const size_t nameStart = drawingPath.find_last_of(L"/\\");
    const size_t dot = drawingPath.rfind(L'.');
    if (dot == std::wstring::npos || (nameStart != std::wstring::npos && dot < nameStart))
        return drawingPath + word;
    return drawingPath.substr(0, dot + 1) + word;
}

std::string CDocumentXMLParser::SideFileText(const std::wstring& drawing, const std::wstring& word) const
{
    const std::wstring& beside = drawing.empty() ? path : drawing;
    // Before a drawing was read there is nothing beside it (not the working folder's files).
    if (beside.empty())
        return {};
    return CUtils::WstringToStringUTF8(CUtils::LoadFileToWString(SideFilePath(beside, word)));
}

TACBoundingBox CDocumentXMLParser::ParseClip(const std::wstring& drawing)
{
    TACBoundingBox box;
    const std::vector<std::string> parts = CUtils::Split(SideFileText(drawing, L"clip"), ',', true, true);
    if (parts.size() < 4)
        return box;
    auto part = [&](size_t index) {
        const double value = CUtils::ToDouble(parts[index].c_str(), false, 0.0);
        return std::isfinite(value) ? value : 0.0;
    };
    box.min.x = part(0);
    box.min.y = part(1);
    box.max.x = part(2);
    box.max.y = part(3);
    box.min.z = parts.size() >= 6 ? part(4) : 0.0;
    box.max.z = parts.size() >= 6 ? part(5) : 0.0;
    return box;
}

TACTransformation CDocumentXMLParser::ParseTransformation(const std::wstring& drawing)
{
    TACTransformation transformation;
    const std::vector<std::string> parts = CUtils::Split(SideFileText(drawing, L"transform"), ',', true, true);
    auto part = [&](size_t index) {
        const double value = CUtils::ToDouble(parts[index].c_str(), false, 0.0);
        return std::isfinite(value) ? value : 0.0;
    };
    if (parts.size() == 2)
    {
        transformation.e = part(0);
        transformation.f = part(1);
    }
    else if (parts.size() == 6)
    {
        transformation = TACTransformation{part(0), part(1), part(2), part(3), part(4), part(5)};
    }
    return transformation;
}

bool CDocumentXMLParser::SaveCopyWithoutNodes(TiXmlDocument* document, std::vector<TXMLRemoveInfo>& removeList,
                                              const std::wstring& outputPath)
{
    const std::string target = CUtils::WstringToStringUTF8(outputPath);
    if (document == nullptr)
    {
        KX_LOG_ERROR("No drawing to save as \"{0}\"", target);
        return false;
    }
    // Only nodes still in this document are touched: an entry listed twice, inside a node
    // removed before it or from another document would point at freed or foreign memory.
    std::unordered_set<const TiXmlNode*> live;
    CollectNodes(document, live);
    for (const TXMLRemoveInfo& entry : removeList)
    {
        if (entry.node == nullptr || entry.node == document || live.count(entry.node) == 0)
            continue;
        if (entry.subpathIndices.empty())
        {
            ForgetNodes(entry.node, live);
            entry.node->Parent()->RemoveChild(entry.node);
        }
        else if (TiXmlElement* element = entry.node->ToElement())
        {
            RemoveSubpaths(*element, entry.subpathIndices);
        }
    }
    // The copy gets U+FFFD for what is not UTF-8 in a drawing read as UTF-8.
    if (ReadAsUtf8(*document))
        KXXMLUtils::RepairUtf8(*document);
    else
        KXXMLUtils::RepairDeclarations(*document);
    // Laid out as TinyXML lays it out, but without the spaces a condensing reader needs:
    // the copy is for readers of XML as it is.
    XMLPrinter::Style style;
    style.indent = "    ";
    style.lineBreak = "\n";
    style.keepSpaces = false;
    const std::string copy = XMLPrinter::Print(*document, style);
    // A copy that would not read again is not written (a document built or changed by
    // hand may hold what no XML can).
    const std::string problem = KXXMLUtils::WellFormednessProblem(copy, DrawingRules());
    if (!problem.empty())
    {
        KX_LOG_ERROR("The drawing \"{0}\" would not read again, not saved: {1}", target, problem);
        return false;
    }
    const int error = FileSystem::ReplaceFile(target, copy, FileSystem::NewFile::Document);
    if (error != 0)
    {
        KX_LOG_ERROR("Failed to save the drawing \"{0}\", error {1}", target, error);
        return false;
    }
    return true;
}
