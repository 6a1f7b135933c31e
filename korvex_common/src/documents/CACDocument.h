#pragma once
// The in-memory model of a two-dimensional drawing: a document owning its drawing
// elements, the drawing sequence with group markers, symbol definitions (blocks) and fill
// patterns. The SVG drawing reader and the material-library reader fill it; hosts may
// build their own and hand them to a document creator, which tells the element kinds
// apart by dynamic cast.

#include "KXExport.h"
#include "documents/ACDrawingTypes.h"
#include "geometry/Point3DKX.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlNode;
class CACDocumentElement;
class CACBlock;

class KX_EXPORT CACDocument
{
public:
    // Room reserved up front so that drawings of ordinary size never regrow the list.
    static constexpr size_t kReservedElements = 8192;

    explicit CACDocument(const std::wstring& name);
    // Deletes every element and pattern; blocks are elements and go with them.
    ~CACDocument();
    CACDocument(const CACDocument&) = delete;
    CACDocument& operator=(const CACDocument&) = delete;

    // The path of the SVG file for a read drawing, "VectorImage" for a profile.
    std::wstring name;
    // Every element constructed for this document, in construction order; owning.
    std::vector<CACDocumentElement*> allElements;
    // The drawing sequence: top-level elements in file order, with group markers.
    std::vector<CACDocumentElement*> elements;
    // The negated origin of the drawing.
    double offsetX = 0.0;
    double offsetY = 0.0;
    double scale = 1.0;
    // The XML the drawing was read from; not owned.
    TiXmlDocument* xmlDocument = nullptr;
    std::vector<TACPattern*> patterns; // owned
    std::map<std::string, CACBlock*> blocks; // by symbol id; the blocks live in allElements
};

// Base of every drawing element. Constructing one registers it with its document, which
// owns it from then on.
class KX_EXPORT CACDocumentElement
{
public:
    explicit CACDocumentElement(CACDocument& document);
    virtual ~CACDocumentElement();
    CACDocumentElement(const CACDocumentElement&) = delete;
    CACDocumentElement& operator=(const CACDocumentElement&) = delete;

    virtual TACTransformation* GetTranformation() const;
    // The element owns the transformation from then on. One already held is not released:
    // callers set a transformation only where none is held.
    virtual void SetTranformation(TACTransformation* transformation);

    // The kept attribute of exactly that name, "" when absent.
    std::string GetAttribute(const std::string& name) const;
    // The kept value's leading base-10 integer cut to 32 bits; the default when absent,
    // without a leading number or outside the 64-bit range.
    int GetIntAttribute(const std::string& name, int defaultValue) const;

    int GetColor() const { return color; }
    bool IsColorSet() const { return colorSet; }
    void SetColor(int value)
    {
        color = value;
        colorSet = true;
    }
    int GetParsedPositionRow() const { return parsedRow; }
    int GetParsedPositionColumn() const { return parsedColumn; }
    void SetParsedPosition(int row, int column)
    {
        parsedRow = row;
        parsedColumn = column;
    }
    TiXmlNode* GetParsedXMLNode() const { return parsedNode; }
    void SetParsedXMLNode(TiXmlNode* node) { parsedNode = node; }
    TACPattern* GetPattern() const { return pattern; }
    void SetPattern(TACPattern* value) { pattern = value; }

    TACTransformation* transformation = nullptr; // owned
    int32_t parsedRow = -1;                      // 1-based place in the XML text
    int32_t parsedColumn = 0;
    int32_t color = -1;
    bool colorSet = false;
    TiXmlNode* parsedNode = nullptr; // not owned
    // Line types and weights are the hosts' business; the SVG reader leaves them unset.
    double lineTypeScale = -1.0;
    std::wstring lineTypeName;
    TACLineTypeDefinition* lineTypeDefinition = nullptr; // owned
    std::wstring auxText;
    double lineWeight = -1.0;
    std::string fillText; // the fill colour as written in the drawing
    TACDrawAttributes* drawAttributes = nullptr; // owned
    TACPattern* pattern = nullptr;               // not owned
    std::map<std::string, std::string> attributes;
    CACDocument* document;
};

class KX_EXPORT CACPolyline : public CACDocumentElement
{
public:
    explicit CACPolyline(CACDocument& document) : CACDocumentElement(document) {}
    std::vector<Point3DKX> points;
};

class KX_EXPORT CACPath : public CACDocumentElement
{
public:
    explicit CACPath(CACDocument& document) : CACDocumentElement(document) {}
    int32_t hostValue = 0; // hosts' own; the reader leaves it
    // Every segment of every subpath, implicit moves included.
    int32_t segmentCount = 0;
    int32_t arcCount = 0;
    std::vector<TACSubpath> subpaths;
};

class KX_EXPORT CACLine : public CACDocumentElement
{
public:
    explicit CACLine(CACDocument& document) : CACDocumentElement(document) {}
    double x1 = 0.0;
    double y1 = 0.0;
    double z1 = 0.0;
    double x2 = 0.0;
    double y2 = 0.0;
    double z2 = 0.0;
};

class KX_EXPORT CACCircle : public CACDocumentElement
{
public:
    explicit CACCircle(CACDocument& document) : CACDocumentElement(document) {}
    double cx = 0.0;
    double cy = 0.0;
    double radius = 0.0;
};

class KX_EXPORT CACText : public CACDocumentElement
{
public:
    // A text counts as coloured from the start, with the colour -1.
    explicit CACText(CACDocument& document);
    std::wstring text;
    int64_t hostValues[3] = {0, 0, 0}; // hosts' own
    // 1..9: rows top, middle, bottom; columns left, centre, right.
    int32_t alignment = 7;
    bool hostFlag = false;
    Point3DKX direction;
    double x = 0.0;
    double y = 0.0;
    bool hostFlags[4] = {false, false, false, true};
    std::string hostText;
    int32_t hostInteger = 1;
};

class KX_EXPORT CACImage : public CACDocumentElement
{
public:
    explicit CACImage(CACDocument& document) : CACDocumentElement(document) {}
    double x = 0.0;
    double y = 0.0;
    double height = 0.0;
    double width = 0.0;
    std::wstring imagePath;
};

class KX_EXPORT CACGroup : public CACDocumentElement
{
public:
    explicit CACGroup(CACDocument& document) : CACDocumentElement(document) {}
    std::string groupId;
    std::string groupMode;
    std::string label;
    std::string layer;
    int32_t groupColor = -1; // 0xRRGGBB, -1 when not set
};

// Ends the group opened by the nearest unmatched CACGroup before it in the same list.
class KX_EXPORT CACGroupEnd : public CACDocumentElement
{
public:
    explicit CACGroupEnd(CACDocument& document) : CACDocumentElement(document) {}
};

// A symbol definition. Elements read from a drawing are owned by the document, so the
// reader builds blocks that do not own them.
class KX_EXPORT CACBlock : public CACDocumentElement
{
public:
    CACBlock(CACDocument& document, bool ownsElements);
    ~CACBlock() override;
    std::vector<CACDocumentElement*> elements;
    std::string blockName;
    std::string description;
    std::vector<TACPattern*> patterns; // owned
    bool ownsElements;
};

// A placed symbol. Its transformation is its own; the base one serves until it has one.
class KX_EXPORT CACUse : public CACDocumentElement
{
public:
    explicit CACUse(CACDocument& document) : CACDocumentElement(document) {}
    ~CACUse() override;
    TACTransformation* GetTranformation() const override;
    void SetTranformation(TACTransformation* transformation) override;

    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::string blockName; // the symbol id, without "#"
    TACTransformation* ownTransformation = nullptr; // owned
};

// Kinds that only hosts construct; the document creator reads the members below.
class KX_EXPORT CACArc : public CACDocumentElement
{
public:
    explicit CACArc(CACDocument& document) : CACDocumentElement(document) {}
    double cx = 0.0;
    double cy = 0.0;
    double radius = 0.0;
    double startAngle = 0.0; // degrees
    double endAngle = 0.0;
};

class KX_EXPORT CACHatch : public CACDocumentElement
{
public:
    explicit CACHatch(CACDocument& document) : CACDocumentElement(document) {}
    CACPath* boundary = nullptr; // not owned: an element of the same document
};

class KX_EXPORT CACSpline : public CACDocumentElement
{
public:
    explicit CACSpline(CACDocument& document) : CACDocumentElement(document) {}
    std::vector<Point3DKX> points;
};

class KX_EXPORT CACDimension : public CACDocumentElement
{
public:
    explicit CACDimension(CACDocument& document) : CACDocumentElement(document) {}
    Point3DKX p1;
    Point3DKX p2;
    std::vector<Point3DKX> points;
};

class KX_EXPORT CACMultiLeader : public CACDocumentElement
{
public:
    explicit CACMultiLeader(CACDocument& document) : CACDocumentElement(document) {}
    std::wstring text;
    Point3DKX direction;
    double x = 0.0;
    double y = 0.0;
};
