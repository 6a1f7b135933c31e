#pragma once
// Helpers over TinyXML's document tree: finding, counting, creating and removing child
// elements by name (exact, case-sensitive names), reading and writing element texts and
// attributes with defaults, copying or moving subtrees, UTF-8/wide conversion, valid
// element names, and the guarded parse of outside XML.

#include "KXExport.h"
#include <tinyxml.h>

#include <functional>
#include <string>
#include <string_view>

namespace KXXMLUtils
{
// Outside XML nested deeper than this is refused before TinyXML sees it: TinyXML parses
// (and deletes) nested elements recursively and runs out of stack on very deep nesting.
constexpr int MaxNestingDepth = 256;
// XML with an element of more attributes than this is refused before a parser sees it:
// TinyXML and libxml2 look every attribute up among those of its element before it, so an
// element's attributes cost time in proportion to their number squared. Readers with a
// tighter bound say so (the drawings' is CXMLParser::MaxDrawingAttributes); a writer whose
// documents a reader reads refuses more first.
constexpr int MaxAttributesPerElement = 1024;

// The text that references to the entities of a document type may add to a document, as
// XML readers bound it (libxml2's amplification bound): up to FreeEntityExpansion bytes
// whatever the document, beyond that EntityExpansionRatio times the document's own size.
constexpr size_t FreeEntityExpansion = 1000000;
constexpr size_t EntityExpansionRatio = 5;
// The bound for a document of that many bytes.
constexpr size_t MaxEntityExpansion(size_t documentSize)
{
    return documentSize > FreeEntityExpansion / EntityExpansionRatio ? documentSize * EntityExpansionRatio
                                                                      : FreeEntityExpansion;
}

// How a reader takes the white space of a document's texts.
enum class TextSpace
{
    // As XML readers read it: every text as written, its line ends as line feeds; white
    // space between elements is their layout. For documents the library and hosts store,
    // whose texts are kept as given.
    Kept,
    // As a value of a document laid out by any tool, and as earlier versions read documents
    // from outside: each text's runs of white space as one blank and none at either end, a
    // text of white space only as none; CDATA sections and texts under
    // xml:space="preserve" as written.
    Condensed,
};

// What a reader of a document bounds, and how it takes its texts.
struct ReadRules
{
    TextSpace space = TextSpace::Kept;
    // The most attributes of one element.
    int maxAttributes = MaxAttributesPerElement;
    // For WellFormednessProblem: values (texts, attribute values) of any size, the caller
    // bounding the document as a whole; otherwise the parser's bound of 10 MB on one value.
    // A text whose document type declares anything keeps the parser's bounds on entities.
    bool anyValueSize = false;
    // A reference, in a text with a document type, to an entity it does not declare (only
    // its external subset, never read, could) refuses the text, for readers whose copies
    // must read again as they were read (drawings). Otherwise it is read as earlier
    // versions read it, without its "&" ("Brick&nbsp;240" reads "Bricknbsp;240"), and
    // logged: one text changes, and the rest of the document is read.
    bool refuseUndeclaredEntities = false;
};

// Parses outside XML into document. Throws KXException "XML document nested deeper than
// 256 levels" when the elements nest deeper than MaxNestingDepth, "XML element with more
// than N attributes" past the rules' bound, and "XML document type with DETAIL not read:
// ..." for a document type whose declarations the text uses but TinyXML cannot apply (see
// below); otherwise returns false when TinyXML reports an error (see
// document.ErrorDesc()). With TIXML_ENCODING_UNKNOWN the text is read as UTF-8 unless its
// XML declaration names another encoding; any other encoding is used whatever the
// declaration says. When rest is given it receives the text after the last node TinyXML
// read (white space after that node skipped): TinyXML stops without an error at text it
// cannot take for a node.
//
// What TinyXML would lose is kept, so that the tree holds what an XML reader reads:
// processing instructions come back as they were written; texts keep their white space as
// the rules say (TinyXML condenses every text, and its switch for that is one for the whole
// process, which a host's own TinyXML shares); a text split by comments, processing
// instructions or CDATA sections is one text node (the comments and instructions after it,
// each with its place in the text: TextPlace); a text beginning with U+FEFF keeps it; tabs
// and line breaks written raw in an attribute value read as blanks (XML readers normalise
// them so; written as references they stay); a document type is kept whole as one unknown
// node, and the entities its internal subset declares with plain text are replaced where
// the document refers to them (an entity holding markup or references, an external or a
// parameter entity that the document refers to is refused; an undeclared one as the rules
// say).
KX_EXPORT bool ParseDocument(TiXmlDocument& document, const std::string& text,
                             TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN, std::string* rest = nullptr);
KX_EXPORT bool ParseDocument(TiXmlDocument& document, const std::string& text, const ReadRules& rules,
                             TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN, std::string* rest = nullptr);

// Throws KXException "XML element with more than 1024 attributes" when an element would
// have more attributes than MaxAttributesPerElement: a writer refuses them before a reader
// does.
KX_EXPORT void RequireAttributeCount(size_t count);

// The text without the white space XML allows around a value (blanks, tabs, line feeds,
// carriage returns) at either end: how a number, a boolean or a name from a fixed set is
// read from a text or an attribute value, as XML Schema's types read them.
KX_EXPORT std::string_view TrimXmlSpace(std::string_view text);

// The encoding the text's XML declaration names, as written; empty without one.
KX_EXPORT std::string DeclaredEncoding(std::string_view text);
// Where the text's XML declaration begins (after a byte-order mark and blanks) and the index
// just after its "?>"; npos for both without one (or with one never closed).
struct DeclarationPlace
{
    size_t begin = std::string_view::npos;
    size_t end = std::string_view::npos;
};
KX_EXPORT DeclarationPlace FindDeclaration(std::string_view text);
// Whether an encoding name (as a declaration names it) is UTF-8's; no name is UTF-8 too.
KX_EXPORT bool IsUtf8EncodingName(std::string_view name);

// Finding and counting child elements; a null node gives null or 0.
KX_EXPORT const TiXmlElement* FirstChildElement(const TiXmlNode* node, const char* name);
KX_EXPORT TiXmlElement* FirstChildElement(TiXmlNode* node, const char* name);
KX_EXPORT const TiXmlElement* NextSiblingElement(const TiXmlNode* node, const char* name);
KX_EXPORT TiXmlElement* NextSiblingElement(TiXmlNode* node, const char* name);
// The child element with that name at position index (0 or less: the first). When there
// are not that many and create is true, one new element is appended and returned;
// creating with a null or empty name throws KXException "XML Element with empty name is
// invalid".
KX_EXPORT TiXmlElement* FindChildElementByName(TiXmlNode* node, const char* name, int index, bool create);
KX_EXPORT const TiXmlElement* FindChildElementByName(const TiXmlNode* node, const char* name, int index);
TiXmlElement* FindChildElementByNameAndAttribute(TiXmlNode* node, const char* name, const char* attribute,
                                                 const char* value);
// 0 for a node that is not an element (a document node included).
KX_EXPORT int CountChildElementsByName(const TiXmlNode* node, const char* name);
KX_EXPORT TiXmlElement* NewChildElementByName(TiXmlNode& node, const char* name);
// Removes and deletes every child element with that name; true when one was removed.
KX_EXPORT bool RemoveChildElementsByName(TiXmlNode* node, const char* name);
// Moves child to the end of newParent's children and returns it there. TinyXML 2.6 cannot
// unlink a node without deleting it, so a node that has a parent travels as a deep copy:
// pointers to the old node and its subtree become invalid. A node without a parent (made
// with new) is appended itself.
KX_EXPORT TiXmlNode* MoveNodeToEnd(TiXmlNode* child, TiXmlNode& newParent);

// Readers: the default for a null element, an absent attribute or a text that is not a
// number (or lies outside the result's range). They never throw.
KX_EXPORT bool GetAttributeBoolValue(const TiXmlElement* element, const char* name, const bool& defaultValue);
KX_EXPORT int GetAttributeIntValue(const TiXmlElement* element, const char* name, const int& defaultValue);
KX_EXPORT long long GetAttributeLongValue(const TiXmlElement* element, const char* name, const long long& defaultValue);
KX_EXPORT double GetAttributeDoubleValue(const TiXmlElement* element, const char* name, const double& defaultValue);
KX_EXPORT int GetElementIntValue(const TiXmlElement* element, int defaultValue);
KX_EXPORT long long GetElementLongValue(const TiXmlElement* element, const long long& defaultValue);
KX_EXPORT double GetElementDoubleValue(const TiXmlElement* element, const double& defaultValue);
KX_EXPORT std::string GetElementTextValue(const TiXmlElement* element, const std::string& defaultValue);
KX_EXPORT std::wstring GetElementValue(const TiXmlElement* element, const std::wstring& defaultValue);

// Writers: set the element's first text node (or append one); false when it already
// held exactly that text. A changed text drops the places of the comments and
// instructions that stood inside the old one (TextPlace): they follow the new text.
KX_EXPORT bool SetElementText(TiXmlElement* element, const char* text, bool cdata);
KX_EXPORT bool SetElementTextValue(TiXmlElement* element, const std::string& text, bool cdata);
KX_EXPORT bool SetElementTextValue(TiXmlElement* element, const std::wstring& text);
KX_EXPORT bool SetElementIntValue(TiXmlElement* element, int value);
KX_EXPORT bool SetElementLongValue(TiXmlElement* element, long long value);
// 15 significant digits, or 17 where the 15 would read back as a range error: rounded,
// DBL_MAX goes beyond the largest double and DBL_MIN below the smallest normal one.
KX_EXPORT bool SetElementDoubleValue(TiXmlElement* element, double value);
// The text of SetElementDoubleValue.
KX_EXPORT std::string DoubleText(double value);

// Replace target's children by deep copies of source's (Clone) or by source's own
// children (Merge, which leaves source without children); between two elements the
// attributes of source are set on target as well.
KX_EXPORT void CloneNodeTree(TiXmlNode& target, TiXmlNode& source);
KX_EXPORT void MergeNodeTrees(TiXmlNode& target, TiXmlNode& source);

// A comment or an instruction (an unknown node "<?...?>"): what may stand inside a text.
bool StandsInText(const TiXmlNode& node);
// Where a comment or instruction the reader found inside a text stood in it: its place in
// the value of the text node it follows (in bytes), so that XMLPrinter writes it back there.
// It is kept as the node's TinyXML user data, which copies keep; npos without one. A place
// at or past the end of the text is its end, where any comment after a text stands.
size_t TextPlace(const TiXmlNode& node);
void SetTextPlace(TiXmlNode& node, size_t place);
// The comments and instructions after text that have places keep them no more: they follow
// the text whole (a text changed by its setter).
void ForgetTextPlaces(TiXmlNode& text);

// Calls visit for root and every node under it in document order, without recursion
// (outside documents nest deep). visit may change a node's value, not the tree.
KX_EXPORT void ForEachNode(TiXmlNode& root, const std::function<void(TiXmlNode&)>& visit);

// Declarations (anywhere under root, root included) whose version, encoding or
// standalone value TinyXML would print as something that reads differently (a quote or
// markup swallowed with a byte that is no UTF-8) get sound values: a version that is no
// number becomes "1.0", an encoding that is no encoding name and a standalone value other
// than "yes" or "no" are left out.
KX_EXPORT void RepairDeclarations(TiXmlNode& root);
// What TinyXML prints of root's subtree (root included) reads again as UTF-8: declarations
// as RepairDeclarations; bytes that are no UTF-8 in names, values and text, and characters
// XML cannot carry in values and text (a control character read from "&#x01;"), become U+FFFD;
// an attribute whose repaired name another attribute of its element has already gets
// "-2" (or the next free number) after it.
KX_EXPORT void RepairUtf8(TiXmlNode& root);

KX_EXPORT std::wstring Utf8ToWchar(const char* text);
KX_EXPORT std::string WcharToUtf8(const std::wstring& text);
// A text of the same length that XML accepts as an element name: an invalid first unit
// becomes ":", any later invalid unit ".".
KX_EXPORT std::wstring MakeValidElementName(const std::wstring& text);
// The longest element or attribute name written or read: what conforming parsers take
// by default.
constexpr size_t MaxXmlNameLength = 50000;
// True when TinyXML reads back an element or attribute of this UTF-8 name as written: it is
// UTF-8, begins with an ASCII letter, "_" or a non-ASCII character and goes on with those,
// digits, "-", "." or ":", and it is at most MaxXmlNameLength bytes long. A null or empty
// name is not valid. These are the names the library reads, as earlier versions wrote them:
// more than XML 1.0 allows ("Flaeche_m²"); WrittenXmlProblem reads them. Writers take only
// IsWritableXmlName's.
KX_EXPORT bool IsValidXmlName(const char* name);
// True when the text is UTF-8 whose every character XML 1.0 can carry, so that a document
// holding it reads again as written: no NUL, no control character but tab, line feed and
// carriage return, no U+FFFE or U+FFFF.
KX_EXPORT bool IsXmlText(std::string_view utf8);
// The character ("U+FEFF", "U+FFFE", "U+FFFF") a name begins with that TinyXML skips where it
// skips blanks, and so before a name: an element so named would not read back (its end tag
// no longer matches), an attribute would lose it. Empty when the name begins otherwise.
KX_EXPORT std::string_view SkippedNameStart(const char* name);
// The names a writer takes: IsValidXmlName's that are XML 1.0 names (its NameStartChar first,
// NameChar after), other than one beginning with a character that SkippedNameStart finds.
// The readers read a name stored earlier outside these ("a\xC3\x97b") as written all the same.
KX_EXPORT bool IsWritableXmlName(const char* name);
// Why a UTF-8 name is no XML 1.0 name by its characters ("U+00D7 is no XML name character",
// "U+0300 cannot begin an XML name"); empty when each character may stand where it stands.
KX_EXPORT std::string NameCharacterProblem(const char* name);
// Throws KXException "Invalid XML name: NAME" for a name IsWritableXmlName refuses ("Invalid
// XML name: longer than 50000 bytes" for a long one; "Invalid XML name: NAME (it begins with
// U+FEFF, which XML readers skip there)", "... (it begins with U+FFFE, which XML readers
// refuse)", "... (U+00D7 is no XML name character)"). A null or empty name passes: each
// caller has its own answer for a missing name.
KX_EXPORT void RequireXmlName(const char* name);

// Why the text is no well-formed XML document as a conforming parser sees it (libxml2, the
// parser xmllint runs, with its default limits unless the rules lift the one on values):
// its first error with the line ("line 1: StartTag: invalid element name"); empty when it
// is one. Nothing outside the text is read (no external entity or DTD, no network), and no
// tree is built. The check costs time in proportion to the text: a text that could give an
// element more attributes than the rules' bound (as many unquoted "=" in one tag, or in one
// entity's text) is refused before libxml2 reads it, or as soon as the entity is declared,
// with "line N: more than N attributes in one element", and one with more than 256
// namespace declarations in scope at once with "line N: more than 256 namespace
// declarations in scope"; attribute defaults of the document type are not applied.
KX_EXPORT std::string WellFormednessProblem(std::string_view text, const ReadRules& rules = ReadRules());
// The same judgement of XML as the library writes it, in UTF-8: element and attribute
// names are taken as IsValidXmlName takes them ("line 1: invalid name a\x7F" otherwise),
// elements may nest MaxNestingDepth levels deep, and everything else is judged as
// WellFormednessProblem judges it, with MaxAttributesPerElement and without a bound on the
// size of values (outside a text with a document type, whose entities keep the parser's
// bounds).
KX_EXPORT std::string WrittenXmlProblem(std::string_view text);

// The node and its subtree on one line, without indentation, so that it reads back as it
// is (XMLPrinter with its spaces kept).
KX_EXPORT std::string CompactText(const TiXmlNode& node);

// Why XML cannot carry the text as it is: "not UTF-8", or the first character it forbids
// ("U+0001"; control characters but tab and line breaks, U+FFFE, U+FFFF); empty when it can.
KX_EXPORT std::string XmlTextProblem(std::string_view text);
// Throws KXException "Invalid XML text: " and the problem for a text XML cannot carry.
KX_EXPORT void RequireXmlText(std::string_view text);
// The text with every character XML cannot carry replaced by U+FFFD.
KX_EXPORT std::string RepairXmlChars(std::string_view text);
// The first problem of the subtree's names, values and texts as XmlTextProblem and
// IsValidXmlName see them ("element name ...", "text of ...: U+0001"), its elements nested
// deeper than MaxNestingDepth, or an element of more than MaxAttributesPerElement
// attributes ("element NAME with more than 1024 attributes"); empty when the subtree
// prints as XML that reads back as it is.
KX_EXPORT std::string XmlTreeProblem(const TiXmlNode& root);

// For XML written as text. Character data and attribute values: markup characters and
// the double quote escaped, tabs and line breaks as references (so attribute values keep
// them); bytes that are no UTF-8, and control characters XML cannot carry, become U+FFFD.
KX_EXPORT std::string XmlText(std::string_view text);
// Comment text: as XmlText, except that markup characters and line breaks stay and a
// blank is put between two hyphens, which XML forbids inside a comment. The caller closes
// the comment after a character of its own, so that a final hyphen cannot meet "-->".
KX_EXPORT std::string XmlCommentText(std::string_view text);
} // namespace KXXMLUtils
