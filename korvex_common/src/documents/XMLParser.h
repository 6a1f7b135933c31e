#pragma once
// Readers of XML files: CXMLParser loads a file into a TinyXML document that it owns and
// offers lookups over TinyXML nodes; CDocumentXMLParser reads SVG drawings of our dialect
// (plain shapes plus pens, line types and layer attributes) into CACDocument objects, one
// per "svg" element, reads the path data of "path" elements and the "clip" and
// "transform" side files beside a drawing, and writes cropped copies of a drawing.

#include "KXExport.h"
#include "documents/ACDrawingTypes.h"
#include "documents/CACDocument.h"
#include "xml/KXXMLUtils.h"

#include <tinyxml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MKXProgressListener;

class KX_EXPORT CXMLParser
{
public:
    CXMLParser() = default;
    virtual ~CXMLParser();
    CXMLParser(const CXMLParser&) = delete;
    CXMLParser& operator=(const CXMLParser&) = delete;

    // Loads the file (nesting deeper than KXXMLUtils::MaxNestingDepth, an element of more
    // than KXXMLUtils::MaxAttributesPerElement attributes and a file longer than the
    // parser's bound refused), its texts condensed as TinyXML reads them by default: the
    // values of a file laid out by any tool read as those of a compact one. Null on
    // failure, logged; the failed document is then the held one, with its error. Documents
    // held before stay alive with the parser. A file declaring another encoding than UTF-8
    // that iconv knows (windows-1250, ISO-8859-1) is read in it, and refused when it is no
    // text in it; one declaring an encoding of the UTF-16 family or one iconv does not know
    // is read as TinyXML reads it.
    TiXmlDocument* Parse(const std::wstring& path);

    // The longest file a parser reads, unless set otherwise: its tree takes several times
    // its length in memory.
    static constexpr int64_t DefaultMaxFileSize = int64_t{256} << 20;
    void SetMaxFileSize(int64_t bytes) { maxFileSize = bytes; }

    // The first child node (of any type) whose value is the name.
    static TiXmlNode* FindChildByTagName(TiXmlNode& node, const std::string& name, bool caseInsensitive);
    // The node itself and every element below it named exactly so, depth first in
    // document order; always 0.
    static int FindNodesByTagName(TiXmlNode* node, std::string name, std::vector<TiXmlNode*>& nodes);
    // The parent's other element children named exactly so; always 0.
    static int FindSiblingElementsByTagName(TiXmlNode* node, std::string name, std::vector<TiXmlNode*>& nodes);
    static TiXmlNode* FindFirstSiblingByTagName(TiXmlNode* node, std::string name);
    static TiXmlAttribute* GetNamedAttribute(TiXmlElement* element, const std::string& name, bool caseInsensitive);
    // An element's first child when that is text; otherwise the default ("" for null).
    static const char* GetNodeTextValue(const TiXmlNode* node, const char* defaultValue);
    // Debugging aid: prints the attributes that read as numbers; returns their count.
    static int GetAttributes(TiXmlElement* element);
    // Debugging aid: GetAttributes for every element of the subtree.
    static void ProcessNode(TiXmlNode* node);
    static bool IsBlankChar(char c);

protected:
    // Parse by the rules, and with wellFormedOnly as XML readers read: a file that is no
    // well-formed XML (as xmllint judges it; KXXMLUtils::WellFormednessProblem) refused with
    // that error, before TinyXML, which takes much that is not XML, sees it; one declaring
    // another encoding than UTF-8 read in that encoding (its declaration then says UTF-8),
    // refused when it is no text in it.
    TiXmlDocument* Load(const std::wstring& path, const KXXMLUtils::ReadRules& rules, bool wellFormedOnly);

    TiXmlDocument* xmlDocument = nullptr; // the document of the last load, one of loadedDocuments

private:
    // Every document this parser loaded: what was read from an earlier file (drawings,
    // profiles) keeps pointing into its own document after the next load.
    std::vector<std::unique_ptr<TiXmlDocument>> loadedDocuments;
    int64_t maxFileSize = DefaultMaxFileSize;
};

// RGB components in 0..1.
struct KX_EXPORT ColorStruct
{
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

// One node of a drawing for SaveCopyWithoutNodes; filled by the document creator.
struct KX_EXPORT TXMLRemoveInfo
{
    TiXmlNode* node = nullptr;
    // Zero-based subpath indices of the node's "d" data, each followed by ";"
    // ("0;3;"); empty removes the whole node.
    std::string subpathIndices;
    bool creatorFlag = false;
};

class KX_EXPORT CDocumentXMLParser : public CXMLParser
{
public:
    CDocumentXMLParser() = default;
    CDocumentXMLParser(const std::wstring& path, MKXProgressListener& listener);
    ~CDocumentXMLParser() override;

    // Loads the file and reads its drawings, appended to the documents read before. A file
    // that is no well-formed XML is refused (logged with the error xmllint would give), so
    // that a cropped copy of what was read always reads again. Returns the held XML
    // document: after a failed load the failed one, with its error.
    TiXmlDocument* Parse(const std::wstring& path, MKXProgressListener& listener);
    const std::vector<CACDocument*>& GetDocuments() const { return documents; }

    // Reads one element subtree into the containers; its elements belong to owner.
    void ParseNode(TiXmlElement& element, std::map<std::string, CACBlock*>& blocks,
                   std::vector<CACDocumentElement*>& elements, std::vector<TACPattern*>& patterns,
                   MKXProgressListener& listener, CACDocument& owner);

    // The side files beside the drawing read, or beside the drawing named (a drawing saved
    // under another name than its side files'): an empty box, the identity when missing.
    TACBoundingBox ParseClip(const std::wstring& drawing = std::wstring());
    TACTransformation ParseTransformation(const std::wstring& drawing = std::wstring());
    // Removes the listed nodes or subpaths from document and writes it to path (replacing
    // any file there as a whole); false, logged, when it cannot be written.
    bool SaveCopyWithoutNodes(TiXmlDocument* document, std::vector<TXMLRemoveInfo>& removeList,
                              const std::wstring& path);

    // Hex "#rrggbb" or one of 31 colour names, case-blind; black otherwise.
    static ColorStruct RGBFromColorName(const std::string& name);
    // The name with everything after the last "." of its file-name part replaced by the
    // word (appended directly when the file name has no ".").
    static std::wstring SideFilePath(const std::wstring& path, const std::wstring& word);

    // How often reading reports its progress, in elements.
    static constexpr int kProgressStep = 300;
    // A drawing with an element of more attributes than this is refused: reading an
    // element costs time by the square of its attributes, and drawings come from anywhere.
    static constexpr int MaxDrawingAttributes = 256;
    // How drawings are read: texts as written (a cropped copy keeps them), elements of at
    // most MaxDrawingAttributes attributes, values of any size (the file's bound holds).
    static KXXMLUtils::ReadRules DrawingRules();

protected:
    void ParseDocuments(TiXmlDocument* document, std::vector<CACDocument*>& target, MKXProgressListener& listener);
    void ParseTag(TiXmlNode* node, std::string name, std::map<std::string, CACBlock*>& blocks,
                  std::vector<CACDocumentElement*>& elements, std::vector<TACPattern*>& patterns,
                  TACPattern* currentPattern, int* counter, int maximum, MKXProgressListener& listener);
    void ParseCommonAttributes(TiXmlNode* node, CACDocumentElement& element);
    std::string GetStyleParam(std::string style, std::string key);
    static void ParseXYOffset(TiXmlNode* node, double& x, double& y);
    void ParsePolyline(TiXmlNode* node, CACPolyline& polyline);
    void ParseLine(TiXmlNode* node, CACLine& line);
    void ParseCircle(TiXmlNode* node, CACCircle& circle);
    void ParseText(TiXmlNode* node, CACText& text);
    void ParseImage(TiXmlNode* node, CACImage& image);
    void ParseGroup(TiXmlNode* node, CACGroup& group);
    void ParseUse(TiXmlNode* node, CACUse& use);
    void ParseSymbol(TiXmlNode* node, std::map<std::string, CACBlock*>& blocks, CACBlock& block,
                     MKXProgressListener& listener);
    void ParsePattern(TiXmlNode* node, TACPattern& pattern);
    void ParsePath(TiXmlNode* node, std::vector<CACDocumentElement*>& elements, TACPattern* currentPattern,
                   CACDocument& owner);

    std::vector<CACDocument*> documents; // owned
    std::wstring path;
    CACDocument* currentDocument = nullptr; // not owned

private:
    // Visits the node's element children with the same containers.
    void ParseChildren(TiXmlNode* node, std::map<std::string, CACBlock*>& blocks,
                       std::vector<CACDocumentElement*>& elements, std::vector<TACPattern*>& patterns,
                       TACPattern* currentPattern, int* counter, int maximum, MKXProgressListener& listener);
    void FinishElement(CACDocumentElement& element, TiXmlNode* node, std::vector<CACDocumentElement*>& elements,
                       TACPattern* currentPattern);
    void ApplyTransformList(const std::string& list, CACDocumentElement& element);
    std::string SideFileText(const std::wstring& drawing, const std::wstring& word) const;
};
