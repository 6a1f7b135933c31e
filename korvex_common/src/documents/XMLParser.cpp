/*
 * Loads XML files into TinyXML documents and turns the svg elements of a drawing into CACDocument
 * objects. Load reads the bytes, checks and if needed converts them, and has them parsed.
 * CDocumentXMLParser then walks the tree: ParseTag picks an object by tag name,
 * ParseCommonAttributes and the shape's own reader fill it, and ParseChildren leads back into
 * ParseTag for what lies below. The walk depends on currentDocument, set by ParseDocuments or
 * ParseNode before the first ParseTag, and image references depend on path, set by Parse before
 * the walk. Parsed elements point back to their XML nodes, so the loaded documents must outlive
 * them.
 */
#include "documents/XMLParser.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "text/CNumbers.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace
{
constexpr const char* kLogSource = "src/XMLParser";
constexpr double kPi = 3.141592653589793;

// The next node after node in document order, never leaving root's subtree (null at its
// end). Walks without recursion, whatever the depth.
TiXmlNode* NextInDocumentOrder(TiXmlNode* node, const TiXmlNode* root)
{
    // Children come before siblings: for a root holding a and c, with b inside a, repeated calls
    // give a, b, c and then null.
    if (node->FirstChild() != nullptr)
        return node->FirstChild();
    // A node without children has no way down, so the walk climbs until some node on the way up
    // has a next sibling. Root is tested before its sibling is looked at, which keeps the walk
    // from running into root's own siblings.
    while (node != root)
    {
        if (node->NextSibling() != nullptr)
            return node->NextSibling();
        node = node->Parent();
    }
    return nullptr;
}

// Root itself is not counted, because the walk starts at its successor, and neither are texts and
// comments. ParseDocuments adds these counts up as the maximum of its progress.
int CountElementsBelow(TiXmlNode* root)
{
    int count = 0;
    for (TiXmlNode* node = NextInDocumentOrder(root, root); node != nullptr; node = NextInDocumentOrder(node, root))
    {
        if (node->ToElement() != nullptr)
            ++count;
    }
    return count;
}

// Numbers of the drawing: a text that is not wholly a finite number reads as 0.0 (SVG has
// no NaN or infinity, and hosts must never receive them).
double ReadNumber(const char* text)
{
    // Blanks and line breaks around the number are the value's layout.
    const std::string number(KXXMLUtils::TrimXmlSpace(text != nullptr ? text : ""));
    const double value = CUtils::ToDouble(number.c_str(), false, 0.0);
    return std::isfinite(value) ? value : 0.0;
}

// The integer part, held to the 32-bit range (NaN gives 0).
int32_t IntegerPart(double value)
{
    // Only NaN differs from itself. It has to be caught before the cast below, since it would pass
    // both range tests and casting it to an integer is undefined.
    if (!(value == value))
        return 0;
    // The limits are compared as doubles before the cast, as casting a value outside the range is
    // undefined. Within it the cast drops the fraction: 127.5 gives 127 and -1.5 gives -1.
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Holds a component to one byte, so 300 gives 255 and -5 gives 0. ParseGroup needs this before it
// packs components by multiplication.
int32_t ColourComponent(int32_t value)
{
    return value < 0 ? 0 : (value > 255 ? 255 : value);
}

// Red lands in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, which holds for components
// between 0 and 1. Red 1.0, green 0.5 and blue 0 give 255 * 65536 + 127 * 256 = 16744192; the half
// step of 127.5 is dropped.
int32_t PackedColour(const ColorStruct& rgb)
{
    return IntegerPart(rgb.r * 255) * 65536 + IntegerPart(rgb.g * 255) * 256 + IntegerPart(rgb.b * 255);
}

// A text that is neither a known name nor a hexadecimal colour still gives a number here: that of
// a ColorStruct as constructed.
int32_t PackedColour(const std::string& text)
{
    return PackedColour(CDocumentXMLParser::RGBFromColorName(text));
}

// Compares the exact text. Where it holds, the callers skip the assignment, so a colour set by an
// earlier attribute stays.
bool IsNone(const std::string& value)
{
    return value == "none";
}

// Upper-case letters count as no digit, so the text must be lowered first, as RGBFromColorName
// does. 'c' gives 12, and -1 marks a character that is no digit.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Two lower-case hexadecimal digits; 0 when they are not both digits.
double HexComponent(const std::string& text, size_t at)
{
    // The caller must make sure that two characters exist at this position; RGBFromColorName does
    // so by testing for a length of seven. "80" gives 8 * 16 + 0 = 128, thus 128 / 255 or about
    // 0.502.
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    return high < 0 || low < 0 ? 0.0 : (high * 16 + low) / 255.0;
}

// The colour names a drawing may use, by lower-case name (built once, on first use).
const std::unordered_map<std::string, int32_t>& ColourNames()
{
    // The values are written as 0xRRGGBB, which RGBFromColorName takes apart again. New keys must
    // be lower-case, because the text looked up has been lowered and the map compares exactly.
    static const std::unordered_map<std::string, int32_t> names{
        {"black", 0x000000},   {"white", 0xFFFFFF},     {"red", 0xFF0000},    {"lime", 0x00FF00},
        {"blue", 0x0000FF},    {"yellow", 0xFFFF00},    {"cyan", 0x00FFFF},   {"aqua", 0x00FFFF},
        {"magenta", 0xFF00FF}, {"fuchsia", 0xFF00FF},   {"silver", 0xC0C0C0}, {"gray", 0x808080},
        {"grey", 0x808080},    {"maroon", 0x800000},    {"olive", 0x808000},  {"green", 0x008000},
        {"purple", 0x800080},  {"teal", 0x008080},      {"navy", 0x000080},   {"orange", 0xFFA500},
        {"pink", 0xFFC0CB},    {"brown", 0xA52A2A},     {"violet", 0xEE82EE}, {"gold", 0xFFD700},
        {"coral", 0xFF7F50},   {"plum", 0xDDA0DD},      {"indigo", 0x4B0082}, {"beige", 0xF5F5DC},
        {"salmon", 0xFA8072},  {"chocolate", 0xD2691E}, {"orchid", 0xDA70D6},
    };
    return names;
}

// Finds the attribute whatever the case of its name. Null means that it is absent or that node is
// no element, while an empty text means present but empty; callers treat the two differently. The
// text belongs to the attribute and must not be kept beyond it.
const char* AttributeText(TiXmlNode* node, const char* name)
{
    const TiXmlAttribute* attribute = CXMLParser::GetNamedAttribute(node->ToElement(), name, true);
    return attribute == nullptr ? nullptr : attribute->Value();
}

// A number read only from a present, non-empty attribute; otherwise the field keeps its value.
void ReadNumberAttribute(TiXmlNode* node, const char* name, double& field)
{
    const char* text = AttributeText(node, name);
    if (text != nullptr && *text != '\0')
        field = ReadNumber(text);
}

// Unlike ReadNumberAttribute, this lets a present but empty attribute overwrite the field with an
// empty text.
void ReadTextAttribute(TiXmlNode* node, const char* name, std::string& field)
{
    const char* text = AttributeText(node, name);
    if (text != nullptr)
        field = text;
}

// Creates the record on first need, so an element without drawing attributes keeps a null pointer
// here. The call alone has that effect, which the "ACpen" branch of ParseCommonAttributes relies
// on.
TACDrawAttributes& DrawAttributes(CACDocumentElement& element)
{
    if (element.drawAttributes == nullptr)
        element.drawAttributes = new TACDrawAttributes();
    return *element.drawAttributes;
}

bool IsPolylineSeparator(char c)
{
    return c == ',' || CXMLParser::IsBlankChar(c);
}

const char* const kBlanks = " \r\n\t";

// A drawing's text as the drawing shows it: unless xml:space="preserve" holds for it (on
// it or the nearest element above that says), its runs of white space show as one blank,
// and none at either end.
std::string ShownText(const TiXmlNode& node, const std::string& text)
{
    // The search starts at the node itself and goes up to the document, which is no element and is
    // passed over.
    for (const TiXmlNode* at = &node; at != nullptr; at = at->Parent())
    {
        const TiXmlElement* element = at->ToElement();
        const char* space = element != nullptr ? element->Attribute("xml:space") : nullptr;
        if (space != nullptr && std::strcmp(space, "preserve") == 0)
            return text;
        // Any other value, such as "default", ends the search too, so a nearer element overrides a
        // "preserve" farther up.
        if (space != nullptr)
            break;
    }
    std::string shown;
    // A run of blanks is only remembered, and written as one blank when another character follows.
    // Blanks at the end are therefore never written, and those at the start are held back by the
    // test for an empty result.
    bool blank = false;
    for (const char c : text)
    {
        if (CXMLParser::IsBlankChar(c))
        {
            blank = true;
            continue;
        }
        if (blank && !shown.empty())
            shown += ' ';
        blank = false;
        shown += c;
    }
    return shown;
}

// The text of a document that declares another encoding than UTF-8, converted from that
// encoding: TinyXML would take its bytes one by one as characters (letters beyond ASCII then
// read as U+FFFD), where XML readers read the encoding declared. False, with the reason, when
// the bytes are no text in that encoding. Untouched (false, no reason) when the document is
// UTF-8 (declared so, or by its byte-order mark).
bool ConvertDeclaredEncoding(const std::string& bytes, std::string& utf8, std::string& reason)
{
    const std::string encoding = KXXMLUtils::DeclaredEncoding(bytes);
    // The byte-order mark is tested as well as the declared name, so a text that starts with it is
    // taken as UTF-8 whatever it declares. The comparison copes with texts shorter than three
    // bytes.
    if (KXXMLUtils::IsUtf8EncodingName(encoding) || bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return false;
    if (!CodePages::EncodingToUtf8(encoding, bytes, utf8))
        reason = "No text in the encoding " + encoding + " it declares";
    // Both failure and "nothing to convert" return false at some point in this method, so the
    // caller has to look at reason to tell them apart.
    return reason.empty();
}

// ConvertDeclaredEncoding for a reader that takes any text TinyXML takes: a text declaring
// an encoding iconv does not know, or one of the UTF-16 and UTF-32 family (over bytes TinyXML
// reads, which a managed host's string writer declares so over UTF-8), is read as earlier
// versions read it: untouched.
bool ConvertKnownDeclaredEncoding(const std::string& bytes, std::string& utf8, std::string& reason)
{
    const std::string encoding = KXXMLUtils::DeclaredEncoding(bytes);
    std::string lower;
    // Lowers ASCII letters by arithmetic, so the result does not depend on the process's locale.
    for (const char c : encoding)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string probe;
    // Searching backwards from position 0 can match only at the start, which makes these prefix
    // tests: "utf-16le" and "utf-16be" both count as "utf-16". Converting an empty text serves
    // only to learn whether the encoding is known. UTF-8 names skip that probe and are settled by
    // ConvertDeclaredEncoding.
    if (lower.rfind("utf-16", 0) == 0 || lower.rfind("utf16", 0) == 0 || lower.rfind("utf-32", 0) == 0 ||
        lower.rfind("utf32", 0) == 0 || lower.rfind("ucs", 0) == 0 || lower == "unicode" ||
        (!KXXMLUtils::IsUtf8EncodingName(encoding) && !CodePages::EncodingToUtf8(encoding, std::string(), probe)))
        return false;
    return ConvertDeclaredEncoding(bytes, utf8, reason);
}

// Declarations of a document read in UTF-8 say so, so that a copy reads as it was read.
void DeclareUtf8(TiXmlDocument& document)
{
    // Looks at the document's direct children only, since an XML declaration stands at the top
    // level.
    for (TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
    {
        // The temporary takes its own copies of the version and standalone texts before the
        // assignment overwrites the declaration they come from.
        if (TiXmlDeclaration* declaration = node->ToDeclaration())
            *declaration = TiXmlDeclaration(declaration->Version(), "UTF-8", declaration->Standalone());
    }
}
} // namespace

// ---- CXMLParser ---------------------------------------------------------------------

CXMLParser::~CXMLParser() = default;

TiXmlDocument* CXMLParser::Parse(const std::wstring& path)
{
    // The tolerant way to load: white space is condensed and well-formedness is not tested
    // beforehand. CDocumentXMLParser::Parse loads with other rules and the strict test.
    KXXMLUtils::ReadRules rules;
    rules.space = KXXMLUtils::TextSpace::Condensed;
    return Load(path, rules, false);
}

// Appends a new document to loadedDocuments and points xmlDocument at it, even when the load then
// fails, so the error can be read there. Earlier documents stay in the list, and nodes taken from
// them stay valid. Returns the document, or null after logging the failure.
TiXmlDocument* CXMLParser::Load(const std::wstring& path, const KXXMLUtils::ReadRules& rules, bool wellFormedOnly)
{
    const std::string native = CUtils::WstringToStringUTF8(path);
    loadedDocuments.push_back(std::make_unique<TiXmlDocument>(native.c_str()));
    xmlDocument = loadedDocuments.back().get();
    std::string bytes;
    bool loaded = false;
    std::string reason;
    FileSystem::Status status;
    // An empty path, an unreadable status and a failed read all count as opening errors. A file
    // beyond maxFileSize skips the read, so its bytes never enter memory, and goes to the other
    // branch, which reports the size.
    if (native.empty() || FileSystem::GetStatus(native, status, true) != 0 ||
        (status.size <= maxFileSize && FileSystem::ReadWholeFile(native, bytes) != 0))
    {
        xmlDocument->SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    }
    else
    {
        // Measured before it is read and again after (it may have grown).
        if (status.size > maxFileSize || static_cast<int64_t>(bytes.size()) > maxFileSize)
            reason = "File longer than " + std::to_string(maxFileSize) + " bytes";
        else if (const std::string problem = wellFormedOnly ? KXXMLUtils::WellFormednessProblem(bytes, rules) : "";
                 !problem.empty())
            reason = "Not well-formed XML: " + problem;
        // From here on an empty reason means "go on". Size, well-formedness and encoding are
        // tested in that order, and the first to fail sets the reason and stops the later steps.
        std::string utf8;
        const bool converted =
            reason.empty() && (wellFormedOnly ? ConvertDeclaredEncoding(bytes, utf8, reason)
                                              : ConvertKnownDeclaredEncoding(bytes, utf8, reason));
        // The strict reader refuses bytes it cannot convert from the declared encoding, while the
        // tolerant one passes those of an unknown encoding on as they are.
        if (reason.empty())
        {
            try
            {
                // Converted text is UTF-8 although its declaration still names the old encoding,
                // so the encoding is passed explicitly. Unconverted bytes are parsed without that
                // argument.
                loaded = converted
                             ? KXXMLUtils::ParseDocument(*xmlDocument, utf8, rules, TIXML_ENCODING_UTF8)
                             : KXXMLUtils::ParseDocument(*xmlDocument, bytes, rules);
            }
            catch (const KXException& e)
            {
                // Turns the exception into a reason, so that a document refused while parsing
                // fails like any other: by a null result and a log entry.
                reason = e.what();
            }
            // Has to follow the parsing, because the declaration nodes do not exist before it.
            if (loaded && converted)
                DeclareUtf8(*xmlDocument);
        }
        // Refused before TinyXML saw it: the document says so like any parse error.
        if (!reason.empty())
            xmlDocument->SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    }
    if (loaded)
        return xmlDocument;
    // An empty reason means that the error was recorded on the document itself, by the opening
    // branch or during parsing, so its description is used.
    if (reason.empty())
        reason = xmlDocument->ErrorDesc();
    CKXLogger::Log(false, kLogSource, __LINE__, "CXMLParser::Parse",
                   TFormatPackage("Failed to load file \"{0}\"\n", native));
    CKXLogger::Log(true, kLogSource, __LINE__, "CXMLParser::Parse",
                   TFormatPackage("CXMLParser::Parse failed to load file: \"{0}\", err: {1}, msg: {2}", native,
                                  xmlDocument->ErrorId(), reason));
    return nullptr;
}

// Looks at direct children only and returns the first match, or null.
TiXmlNode* CXMLParser::FindChildByTagName(TiXmlNode& node, const std::string& name, bool caseInsensitive)
{
    for (TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling())
    {
        // For a text or comment node, Value() is its content, so the comparison is not limited to
        // elements.
        const char* value = child->Value();
        if (caseInsensitive ? CUtils::StringsEqualsCaseInsensitive(value, name.c_str()) : name == value)
            return child;
    }
    return nullptr;
}

// Appends the matches in document order without clearing nodes first, and root itself can be among
// them. The return value is 0 in every case; the result is in nodes.
int CXMLParser::FindNodesByTagName(TiXmlNode* root, std::string name, std::vector<TiXmlNode*>& nodes)
{
    for (TiXmlNode* node = root; node != nullptr; node = NextInDocumentOrder(node, root))
    {
        if (node->ToElement() != nullptr && name == node->Value())
            nodes.push_back(node);
    }
    return 0;
}

// Starts from the parent's first element, so siblings before node are found as well as those after
// it. A null node or one without a parent adds nothing, and the return value is 0 either way.
int CXMLParser::FindSiblingElementsByTagName(TiXmlNode* node, std::string name, std::vector<TiXmlNode*>& nodes)
{
    if (node == nullptr || node->Parent() == nullptr)
        return 0;
    for (TiXmlElement* sibling = node->Parent()->FirstChildElement(); sibling != nullptr;
         sibling = sibling->NextSiblingElement())
    {
        if (sibling != node && name == sibling->Value())
            nodes.push_back(sibling);
    }
    return 0;
}

// The first in document order, which may stand before node; null when there is none.
TiXmlNode* CXMLParser::FindFirstSiblingByTagName(TiXmlNode* node, std::string name)
{
    std::vector<TiXmlNode*> siblings;
    FindSiblingElementsByTagName(node, std::move(name), siblings);
    return siblings.empty() ? nullptr : siblings.front();
}

// Accepts a null element and gives null for it, so callers can pass the result of ToElement()
// unchecked. When several names match without regard to case, the first attribute wins.
TiXmlAttribute* CXMLParser::GetNamedAttribute(TiXmlElement* element, const std::string& name, bool caseInsensitive)
{
    if (element == nullptr)
        return nullptr;
    for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute != nullptr; attribute = attribute->Next())
    {
        if (caseInsensitive ? CUtils::StringsEqualsCaseInsensitive(attribute->Name(), name.c_str())
                            : name == attribute->Name())
            return attribute;
    }
    return nullptr;
}

// Considers the first child only: an element whose first child is another element or a comment
// gives the default, even if text follows. The result points into the node or is the default
// itself, so it must not be freed, nor used after the node is gone.
const char* CXMLParser::GetNodeTextValue(const TiXmlNode* node, const char* defaultValue)
{
    const char* fallback = defaultValue == nullptr ? "" : defaultValue;
    if (node == nullptr || node->ToElement() == nullptr)
        return fallback;
    const TiXmlNode* first = node->FirstChild();
    return first != nullptr && first->ToText() != nullptr ? first->Value() : fallback;
}

// Prints the numbers found among the attributes and returns how many attributes there are, numeric
// or not.
int CXMLParser::GetAttributes(TiXmlElement* element)
{
    if (element == nullptr)
        return 0;
    // Narrow output: wide output would switch the process's standard output to wide.
    int count = 0;
    for (const TiXmlAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next(), ++count)
    {
        int integer = 0;
        // TinyXML reads a leading integer here, so a value of 12.5 prints int=12 and can then
        // appear again as a decimal below.
        if (attribute->QueryIntValue(&integer) == TIXML_SUCCESS)
            std::printf(" int=%d", integer);
        // The number as it was meant, also one written with a decimal comma; written as the C
        // locale writes it, whatever the process's locale is. One that cannot be told is left
        // out.
        const CNumbers::DecimalReading number = CNumbers::LeadingDecimal(attribute->Value());
        if (number.read)
            std::printf(" d=%s", CNumbers::Fixed(number.value, 1).c_str());
    }
    return count;
}

// Covers root and everything below it. Texts and comments give a null element, which GetAttributes
// passes over.
void CXMLParser::ProcessNode(TiXmlNode* root)
{
    for (TiXmlNode* node = root; node != nullptr; node = NextInDocumentOrder(node, root))
        GetAttributes(node->ToElement());
}

// These are the four characters XML counts as white space. isspace would also take form feed and
// vertical tab and would follow the locale.
bool CXMLParser::IsBlankChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- CDocumentXMLParser: documents --------------------------------------------------

CDocumentXMLParser::CDocumentXMLParser(const std::wstring& drawingPath, MKXProgressListener& listener)
{
    // A drawing that fails to load still gives a usable object, with no documents in it.
    Parse(drawingPath, listener);
}

CDocumentXMLParser::~CDocumentXMLParser()
{
    // This body runs before the base class releases the loaded XML documents, so the nodes that
    // the drawings point to still exist while the drawings are deleted.
    for (CACDocument* document : documents)
        delete document;
    documents.clear();
}

KXXMLUtils::ReadRules CDocumentXMLParser::DrawingRules()
{
    KXXMLUtils::ReadRules rules;
    rules.maxAttributes = MaxDrawingAttributes;
    rules.anyValueSize = true;
    // A cropped copy must read again as the drawing was read.
    rules.refuseUndeclaredEntities = true;
    return rules;
}

TiXmlDocument* CDocumentXMLParser::Parse(const std::wstring& drawingPath, MKXProgressListener& listener)
{
    if (Load(drawingPath, DrawingRules(), true) != nullptr)
    {
        // Must be set before ParseDocuments, which hands it to every CACDocument, and before
        // ParseImage looks for files beside the drawing. After a failed load it keeps its former
        // value.
        path = drawingPath;
        ParseDocuments(xmlDocument, documents, listener);
    }
    // Not null even after a failed load, when it carries the error. Callers tell success by that
    // error state or by the documents, not by the pointer.
    return xmlDocument;
}

void CDocumentXMLParser::ParseDocuments(TiXmlDocument* document, std::vector<CACDocument*>& target,
                                        MKXProgressListener& listener)
{
    std::vector<TiXmlNode*> svgs;
    // Searches the whole document, so an svg at any depth gets a drawing, in document order.
    FindNodesByTagName(document, "svg", svgs);
    // The total is summed in a pass of its own, because the listener needs the maximum before the
    // first element is parsed.
    int maximum = 0;
    for (TiXmlNode* svg : svgs)
        maximum += CountElementsBelow(svg);
    // One counter runs through all the drawings, matching a maximum that is the sum over them.
    int counter = 0;
    // An svg without "origin" keeps the one before it.
    double originX = 0.0;
    double originY = 0.0;
    for (TiXmlNode* svg : svgs)
    {
        auto* drawing = new CACDocument(path);
        // ParseTag takes the owner of each new element from here, so this has to come before the
        // first call for this drawing.
        currentDocument = drawing;
        ParseXYOffset(svg, originX, originY);
        // The offset is the origin with its sign turned: an origin of "10 20" gives offsets of -10
        // and -20.
        drawing->offsetX = -originX;
        drawing->offsetY = -originY;
        const char* units = AttributeText(svg, "units");
        // An absent or empty value leaves the scale that the CACDocument was constructed with.
        if (units != nullptr && *units != '\0')
            drawing->scale = ReadNumber(units);
        drawing->xmlDocument = document;
        // Only the children go through ParseTag, not the svg itself, and each starts without a
        // pattern. The results go to the lists of this one drawing.
        for (TiXmlElement* child = svg->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
            ParseTag(child, child->Value(), drawing->blocks, drawing->elements, drawing->patterns, nullptr, &counter,
                     maximum, listener);
        target.push_back(drawing);
    }
}

// Parses one element, with all below it, into lists that the caller supplies. New elements belong
// to owner, which stays the current document after the call. The maximum of 0 tells the listener
// that no total is known.
void CDocumentXMLParser::ParseNode(TiXmlElement& element, std::map<std::string, CACBlock*>& blocks,
                                   std::vector<CACDocumentElement*>& elements, std::vector<TACPattern*>& patterns,
                                   MKXProgressListener& listener, CACDocument& owner)
{
    currentDocument = &owner;
    int counter = 0;
    ParseTag(&element, element.Value(), blocks, elements, patterns, nullptr, &counter, 0, listener);
}

// Tag names are compared exactly, case included. A shape is created, given its common and then its
// own attributes, and added by FinishElement. A tag without a branch creates nothing, but its
// children are still parsed. Symbols and groups return early because they deal with their children
// themselves.
void CDocumentXMLParser::ParseTag(TiXmlNode* node, std::string name, std::map<std::string, CACBlock*>& blocks,
                                  std::vector<CACDocumentElement*>& elements, std::vector<TACPattern*>& patterns,
                                  TACPattern* currentPattern, int* counter, int maximum,
                                  MKXProgressListener& listener)
{
    CACDocument& owner = *currentDocument;
    TACPattern* childPattern = currentPattern;
    if (name == "polyline")
    {
        auto* polyline = new CACPolyline(owner);
        ParseCommonAttributes(node, *polyline);
        ParsePolyline(node, *polyline);
        FinishElement(*polyline, node, elements, currentPattern);
    }
    else if (name == "symbol")
    {
        auto* block = new CACBlock(owner, false);
        ParseCommonAttributes(node, *block);
        // The block name has to be read before the block can be entered in the map below. The
        // symbol's shapes go into the block, while symbols nested in it enter the same map as the
        // outer one.
        ParseSymbol(node, blocks, *block, listener);
        // The first symbol of a name stays; a later one lives on in allElements only.
        blocks.emplace(block->blockName, block);
        // ParseSymbol has already parsed the children; going on to ParseChildren would add them to
        // the drawing's elements as well.
        return;
    }
    else if (name == "use")
    {
        auto* use = new CACUse(owner);
        ParseCommonAttributes(node, *use);
        ParseUse(node, *use);
        FinishElement(*use, node, elements, currentPattern);
    }
    else if (name == "line")
    {
        auto* line = new CACLine(owner);
        ParseCommonAttributes(node, *line);
        ParseLine(node, *line);
        FinishElement(*line, node, elements, currentPattern);
    }
    else if (name == "path")
    {
        ParsePath(node, elements, currentPattern, owner);
    }
    else if (name == "pattern")
    {
        auto* pattern = new TACPattern();
        ParsePattern(node, *pattern);
        patterns.push_back(pattern);
        // Shapes below the pattern are linked to it by FinishElement, though they join the same
        // elements list as any other shape. A pattern inside another replaces it for its own
        // children.
        childPattern = pattern;
    }
    else if (name == "circle")
    {
        auto* circle = new CACCircle(owner);
        ParseCommonAttributes(node, *circle);
        ParseCircle(node, *circle);
        FinishElement(*circle, node, elements, currentPattern);
    }
    else if (name == "text")
    {
        auto* text = new CACText(owner);
        ParseCommonAttributes(node, *text);
        ParseText(node, *text);
        FinishElement(*text, node, elements, currentPattern);
    }
    else if (name == "g")
    {
        auto* group = new CACGroup(owner);
        ParseCommonAttributes(node, *group);
        ParseGroup(node, *group);
        // Groups are kept as a flat list with markers: the group, its contents, then a
        // CACGroupEnd. A group holding one line gives group, line, end, so the group must be added
        // before its children are parsed.
        elements.push_back(group);
        // A group inside a pattern passes that pattern on to its contents.
        ParseChildren(node, blocks, elements, patterns, currentPattern, counter, maximum, listener);
        auto* end = new CACGroupEnd(owner);
        end->SetParsedXMLNode(node);
        elements.push_back(end);
        // The children already stand between the two markers; falling through would parse them a
        // second time, after the end.
        return;
    }
    else if (name == "image")
    {
        auto* image = new CACImage(owner);
        ParseCommonAttributes(node, *image);
        ParseImage(node, *image);
        FinishElement(*image, node, elements, currentPattern);
    }
    ParseChildren(node, blocks, elements, patterns, childPattern, counter, maximum, listener);
}

// Last step for a shape, called once its attributes are read. The shape keeps a pointer to its XML
// node and, inside a pattern, one to that pattern.
void CDocumentXMLParser::FinishElement(CACDocumentElement& element, TiXmlNode* node,
                                       std::vector<CACDocumentElement*>& elements, TACPattern* currentPattern)
{
    if (currentPattern != nullptr)
        element.SetPattern(currentPattern);
    element.SetParsedXMLNode(node);
    elements.push_back(&element);
}

void CDocumentXMLParser::ParseChildren(TiXmlNode* node, std::map<std::string, CACBlock*>& blocks,
                                       std::vector<CACDocumentElement*>& elements,
                                       std::vector<TACPattern*>& patterns, TACPattern* currentPattern, int* counter,
                                       int maximum, MKXProgressListener& listener)
{
    // Counts the node before its children, so the counter follows document order. Contents of
    // symbols are counted by ParseSymbol on a counter of its own, so the final value may stay
    // below maximum.
    ++*counter;
    // The listener hears of one node in every kProgressStep. From ParseNode and ParseSymbol the
    // maximum arrives as 0.
    if (*counter % kProgressStep == 0)
        listener.SetProgressValue(*counter, maximum, 0.0);
    for (TiXmlElement* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        ParseTag(child, child->Value(), blocks, elements, patterns, currentPattern, counter, maximum, listener);
}

// ---- Attributes -----------------------------------------------------------------------

void CDocumentXMLParser::ParseCommonAttributes(TiXmlNode* node, CACDocumentElement& element)
{
    // TinyXML counts rows and columns from 1 already.
    element.SetParsedPosition(node->Row(), node->Column());
    TiXmlElement* xml = node->ToElement();
    if (xml == nullptr)
        return;
    // The pen is held back and written after the loop, so when it is given, it is the last thing
    // set on the drawing attributes.
    bool penSeen = false;
    int64_t pen = 0;
    // Attributes are applied in the order of the file, so of "fill", "stroke" and "style" the
    // later one decides the colour. Names are compared exactly here, unlike in AttributeText.
    for (const TiXmlAttribute* attribute = xml->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
    {
        const std::string& name = attribute->NameTStr();
        const std::string& value = attribute->ValueStr();
        // Fill and stroke share the one color field; the fill alone also keeps its text, in
        // fillText.
        if (name == "fill")
        {
            if (!IsNone(value))
            {
                element.fillText = value;
                DrawAttributes(element).color = PackedColour(value);
            }
        }
        else if (name == "style")
        {
            // Within a style the stroke is applied after the fill: "fill:red;stroke:blue" leaves
            // fillText "red" and the colour 0x0000FF.
            const std::string fill = GetStyleParam(value, "fill");
            if (!fill.empty() && !IsNone(fill))
            {
                element.fillText = fill;
                DrawAttributes(element).color = PackedColour(fill);
            }
            const std::string stroke = GetStyleParam(value, "stroke");
            if (!stroke.empty() && !IsNone(stroke))
                DrawAttributes(element).color = PackedColour(stroke);
            const std::string width = GetStyleParam(value, "stroke-width");
            if (!width.empty())
                DrawAttributes(element).strokeWidth = ReadNumber(width.c_str());
        }
        else if (name == "ACpen")
        {
            if (!value.empty())
            {
                // Called for its effect alone: it makes sure that drawAttributes exists when the
                // pen is written after the loop.
                DrawAttributes(element);
                penSeen = true;
                pen = CUtils::ToLongLong(value.c_str(), 10, 0);
            }
        }
        else if (name == "stroke")
        {
            if (!IsNone(value))
                DrawAttributes(element).color = PackedColour(value);
        }
        else if (name == "stroke-width")
        {
            if (!value.empty())
                DrawAttributes(element).strokeWidth = ReadNumber(value.c_str());
        }
        else if (name == "ACline")
        {
            // Keeps the low 16 bits and reads them as a signed number, so 65535 becomes -1.
            if (!value.empty())
                DrawAttributes(element).lineType =
                    static_cast<int16_t>(static_cast<uint16_t>(CUtils::ToLongLong(value.c_str(), 10, 0)));
        }
        else if (name == "font-size")
        {
            if (!value.empty())
                DrawAttributes(element).size = ReadNumber(value.c_str());
        }
        else if (name == "font-family")
        {
            if (!value.empty())
                DrawAttributes(element).fontFamily = value;
        }
        else if (name == "transform")
        {
            ApplyTransformList(value, element);
        }
        else if (name != "d")
        {
            // Keeps what has no branch above, including attributes that the shape readers read
            // again, such as "x" or "id". The path data in "d" is neither handled nor stored here.
            element.attributes[name] = value;
        }
    }
    // penSeen guarantees that drawAttributes is not null. The low 32 bits are kept and read as
    // signed, so 4294967295 becomes -1.
    if (penSeen)
        element.drawAttributes->pen = static_cast<int32_t>(static_cast<uint32_t>(pen));
}

void CDocumentXMLParser::ApplyTransformList(const std::string& list, CACDocumentElement& element)
{
    // Walks the text by position: copying the rest for each entry would make a long list
    // cost its square.
    size_t position = 0;
    while (position < list.size())
    {
        const size_t open = list.find('(', position);
        const size_t close = list.find(')', position);
        // A missing parenthesis, or a closing one before the opening one, ends the reading.
        // Entries composed before it stay in effect.
        if (open == std::string::npos || close == std::string::npos || close < open)
            return;
        const std::string name = CUtils::Trim(list.substr(position, open - position), kBlanks);
        const std::vector<std::string> arguments =
            CUtils::Split(CUtils::Trim(list.substr(open + 1, close - open - 1), kBlanks), ' ', true, false);
        // Moves on to the next entry before this one is applied. With nothing left the position
        // becomes npos, which is beyond any size and ends the loop.
        position = list.find_first_not_of(kBlanks, close + 1);
        // An entry without arguments ends the whole list, not just itself.
        if (arguments.empty())
            return;
        // Created with the first entry that has arguments, so an element without any keeps a null
        // transformation. Later entries, or a second call, compose onto the same object.
        if (element.GetTranformation() == nullptr)
            element.SetTranformation(new TACTransformation());
        TACTransformation& t = *element.GetTranformation();
        auto argument = [&](size_t index, double fallback) {
            return index < arguments.size() ? ReadNumber(arguments[index].c_str()) : fallback;
        };
        if (name == "rotate")
        {
            // The angle is given in degrees and turned into radians: 90 becomes about 1.5708.
            const TACTransformation rotation = TACTransformation::Rotation(argument(0, 0.0) * kPi / 180.0);
            const double cx = argument(1, 0.0);
            const double cy = argument(2, 0.0);
            // SVG defines a turn about a centre as these three steps in this order, and changing
            // the order would move the centre. A centre of 0, 0 needs the rotation alone.
            if (cx != 0.0 || cy != 0.0)
                t.Compose(TACTransformation::Translation(cx, cy))
                    .Compose(rotation)
                    .Compose(TACTransformation::Translation(-cx, -cy));
            else
                t.Compose(rotation);
        }
        else if (name == "translate")
        {
            t.Compose(TACTransformation::Translation(argument(0, 0.0), argument(1, 0.0)));
        }
        else if (name == "scale")
        {
            // The first factor is also the fallback for the second, so "scale(2)" scales both axes
            // by 2. A missing second argument of "translate" counts as 0 instead.
            const double sx = argument(0, 0.0);
            t.Compose(TACTransformation::Scaling(sx, argument(1, sx)));
        }
    }
}

// Takes the text between the colon that follows the key and the next semicolon. In
// "fill:red;stroke-width:2" the key "stroke-width" is found at 9 and its colon at 21, which gives
// "2". Callers treat an empty result as "not given".
std::string CDocumentXMLParser::GetStyleParam(std::string style, std::string key)
{
    const size_t keyAt = style.find(key);
    if (keyAt == std::string::npos)
        return {};
    const size_t colon = style.find(':', keyAt);
    if (colon == std::string::npos)
        return {};
    // The last entry of a style needs no semicolon; its value then runs to the end of the text.
    size_t end = style.find(';', colon + 1);
    if (end == std::string::npos)
        end = style.size();
    return style.substr(colon + 1, end - colon - 1);
}

ColorStruct CDocumentXMLParser::RGBFromColorName(const std::string& name)
{
    const std::string text = CUtils::ToLowerCase(name);
    ColorStruct rgb;
    // Hexadecimal colours are read in the form of '#' and six digits only: "#FF8000" gives 1.0,
    // about 0.502 and 0. A digit pair that cannot be read makes its own component 0 and leaves the
    // others.
    if (text.size() == 7 && text[0] == '#')
    {
        rgb.r = HexComponent(text, 1);
        rgb.g = HexComponent(text, 3);
        rgb.b = HexComponent(text, 5);
        return rgb;
    }
    const auto& names = ColourNames();
    const auto found = names.find(text);
    if (found != names.end())
    {
        // Takes 0xRRGGBB apart into fractions: orange, 0xFFA500, gives 1.0, 165 / 255 or about
        // 0.647, and 0.
        rgb.r = ((found->second >> 16) & 0xFF) / 255.0;
        rgb.g = ((found->second >> 8) & 0xFF) / 255.0;
        rgb.b = (found->second & 0xFF) / 255.0;
    }
    // An unknown name returns the ColorStruct as constructed, without reporting it.
    return rgb;
}

// For "10 20" the blank closes the first token and sets x to 10, and the last digit closes the
// second and sets y to 20. Without the attribute both keep the values passed in.
void CDocumentXMLParser::ParseXYOffset(TiXmlNode* node, double& x, double& y)
{
    const char* origin = AttributeText(node, "origin");
    if (origin == nullptr)
        return;
    const std::string text = origin;
    size_t tokenStart = 0;
    bool numberSeen = true;
    int read = 0;
    // Reads text[tokenStart, end): the first number is x, the second y.
    auto readToken = [&](size_t end) {
        // Cleared at once, so that a run of separators after a number closes its token only once.
        // An empty token sets nothing and does not count as a number.
        numberSeen = false;
        if (end <= tokenStart)
            return false;
        const double value = ReadNumber(text.substr(tokenStart, end - tokenStart).c_str());
        (read++ == 0 ? x : y) = value;
        // True once both numbers are read, which lets the caller stop and ignore the rest of the
        // text.
        return read == 2;
    };
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        const bool last = i + 1 == text.size();
        // tokenStart is left alone, so the sign stays part of the number that follows: "-5,7" sets
        // x to -5.
        if (c == '-')
            continue;
        if ((c >= '0' && c <= '9') || c == '.')
        {
            numberSeen = true;
            // No separator follows the last character, so a number ending there is closed here,
            // with the size of the text as its end.
            if (last && readToken(text.size()))
                return;
            continue;
        }
        if ((IsBlankChar(c) || c == ',' || last) && numberSeen && readToken(i))
            return;
        tokenStart = i + 1;
    }
}

// ---- Shapes ---------------------------------------------------------------------------

void CDocumentXMLParser::ParsePolyline(TiXmlNode* node, CACPolyline& polyline)
{
    const char* points = AttributeText(node, "points");
    if (points == nullptr)
        return;
    const std::string text = points;
    size_t tokenStart = 0;
    // Alternates between x and y. "1,2 3,4" sets x to 1 at the comma, adds the point (1, 2) at the
    // blank, sets x to 3 at the second comma, and gets its last point (3, 4) from the rest after
    // the loop.
    bool expectingX = true;
    double x = 0.0;
    auto token = [&](size_t end) { return text.substr(tokenStart, end - tokenStart); };
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (!IsPolylineSeparator(c))
            continue;
        if (expectingX)
        {
            // Separators in a row give empty tokens, which are dropped without changing whether an
            // x or a y comes next.
            const std::string value = token(i);
            if (!value.empty())
            {
                x = ReadNumber(value.c_str());
                expectingX = false;
            }
        }
        else if (c != ',')
        {
            const std::string value = token(i);
            if (!value.empty())
            {
                polyline.points.push_back(Point3DKX{x, ReadNumber(value.c_str()), 0.0});
                expectingX = true;
            }
        }
        tokenStart = i + 1;
    }
    // The last y usually ends with the text and not with a separator, so it is picked up here.
    // After a trailing blank the rest is empty and no point is added.
    const std::string rest = token(text.size());
    if (!rest.empty())
        polyline.points.push_back(Point3DKX{x, ReadNumber(rest.c_str()), 0.0});
}

void CDocumentXMLParser::ParseLine(TiXmlNode* node, CACLine& line)
{
    ReadNumberAttribute(node, "x1", line.x1);
    ReadNumberAttribute(node, "y1", line.y1);
    ReadNumberAttribute(node, "x2", line.x2);
    ReadNumberAttribute(node, "y2", line.y2);
}

void CDocumentXMLParser::ParseCircle(TiXmlNode* node, CACCircle& circle)
{
    ReadNumberAttribute(node, "cx", circle.cx);
    ReadNumberAttribute(node, "cy", circle.cy);
    ReadNumberAttribute(node, "r", circle.radius);
}

void CDocumentXMLParser::ParseText(TiXmlNode* node, CACText& text)
{
    ReadNumberAttribute(node, "x", text.x);
    ReadNumberAttribute(node, "y", text.y);
    const char* baseline = AttributeText(node, "alignment-baseline");
    const char* anchor = AttributeText(node, "text-anchor");
    const std::string vertical = baseline == nullptr ? "" : baseline;
    const std::string horizontal = anchor == nullptr ? "" : anchor;
    const int row = vertical == "hanging" || vertical == "top" ? 0 : (vertical == "middle" || vertical == "center" ? 1 : 2);
    const int column = horizontal == "middle" ? 1 : (horizontal == "end" ? 2 : 0);
    // Numbers a grid of three by three from 1 to 9, row by row from the top. "middle" with an
    // anchor of "end" gives 1 * 3 + 2 + 1 = 6, and with neither attribute given the result is 2 *
    // 3 + 0 + 1 = 7.
    text.alignment = row * 3 + column + 1;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
    {
        // The search for xml:space starts at the text element itself, so its own setting comes
        // before those above it.
        if (child->ToText() != nullptr)
            text.text = CUtils::StringUTF8ToWstring(ShownText(*node, child->ValueStr()));
    }
}

void CDocumentXMLParser::ParseImage(TiXmlNode* node, CACImage& image)
{
    ReadNumberAttribute(node, "x", image.x);
    ReadNumberAttribute(node, "y", image.y);
    ReadNumberAttribute(node, "width", image.width);
    ReadNumberAttribute(node, "height", image.height);
    const char* reference = AttributeText(node, "xlink:href");
    if (reference == nullptr)
        return;
    image.imagePath = CUtils::StringUTF8ToWstring(reference);
    // The reference is tried as it stands first, and a file found that way takes precedence over
    // one beside the drawing.
    if (image.imagePath.empty() || CUtils::FileExists(image.imagePath))
        return;
    // A reference relative to the drawing's folder.
    const size_t slash = path.find_last_of(L"/\\");
    // A drawing path without a folder part leaves nothing to put before the reference.
    if (slash == std::wstring::npos)
        return;
    const std::wstring beside = path.substr(0, slash) + CUtils::GetPathSeparatorW() + image.imagePath;
    // For a drawing "plans/a.svg" the reference "b.png" becomes "b.png" in "plans". If no file is
    // there either, imagePath stays as written, so the reference is not lost.
    if (CUtils::FileExists(beside))
        image.imagePath = beside;
}

void CDocumentXMLParser::ParseGroup(TiXmlNode* node, CACGroup& group)
{
    ReadTextAttribute(node, "id", group.groupId);
    ReadTextAttribute(node, "inkscape:groupmode", group.groupMode);
    ReadTextAttribute(node, "inkscape:label", group.label);
    ReadTextAttribute(node, "layer", group.layer);
    // This attribute is read as a plain number, without the splitting into components done below.
    if (const char* colour = AttributeText(node, "inkscape:color"))
        group.groupColor = IntegerPart(ReadNumber(colour));
    // Both are read after "inkscape:color" and override it; "ADColor" comes last and so wins over
    // "ACColor".
    for (const char* name : {"ACColor", "ADColor"})
    {
        if (const char* colour = AttributeText(node, name))
        {
            // Components beyond 0..255 would spill into their neighbours.
            const CUtils::StructRGB rgb = CUtils::ToRGB(colour);
            // Components of 255, 128 and 0 give 255 * 65536 + 128 * 256 = 16744448.
            group.groupColor =
                ColourComponent(rgb.red) * 65536 + ColourComponent(rgb.green) * 256 + ColourComponent(rgb.blue);
        }
    }
}

void CDocumentXMLParser::ParseUse(TiXmlNode* node, CACUse& use)
{
    ReadNumberAttribute(node, "x", use.x);
    ReadNumberAttribute(node, "y", use.y);
    // Drops the leading '#', so "#door" gives "door", the form in which ParseSymbol stores a
    // symbol's id. The block is not looked up here, so a use may come before its symbol.
    if (const char* reference = AttributeText(node, "xlink:href"))
        use.blockName = reference[0] == '#' ? reference + 1 : reference;
}

void CDocumentXMLParser::ParseSymbol(TiXmlNode* node, std::map<std::string, CACBlock*>& blocks, CACBlock& block,
                                     MKXProgressListener& listener)
{
    ReadTextAttribute(node, "id", block.blockName);
    ReadTextAttribute(node, "description", block.description);
    int counter = 0;
    // The children fill the block's own lists and start without a pattern, even when the symbol
    // lies inside one. The local counter leaves the caller's progress untouched.
    for (TiXmlElement* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        ParseTag(child, child->Value(), blocks, block.elements, block.patterns, nullptr, &counter, 0, listener);
}

// Reads the pattern's own attributes only. The shapes below it are parsed afterwards, when
// ParseTag goes on to the children with this pattern as the current one.
void CDocumentXMLParser::ParsePattern(TiXmlNode* node, TACPattern& pattern)
{
    ReadTextAttribute(node, "id", pattern.id);
    ReadTextAttribute(node, "patternUnits", pattern.patternUnits);
    ReadNumberAttribute(node, "width", pattern.width);
    ReadNumberAttribute(node, "height", pattern.height);
}
