#pragma once
// Keeps what TinyXML 2.6 would lose of an XML text through its parse, so that the tree
// holds what XML readers read:
// - processing instructions: TinyXML reads one whose target begins with "xml"
//   ("<?xml-stylesheet href='a.css'?>") as a second XML declaration and prints it as
//   "<?xml ?>", and cuts one that holds a ">" in two nodes;
// - a document type with an internal subset: TinyXML ends it at its first ">" and stops
//   reading there, without an error, so that the document reads as no element at all;
// - the white space of text: TinyXML condenses it ("  a  b  " reads "a b") and drops a
//   text of white space only, where XML readers read text as it was written (line ends as
//   line feeds). TinyXML's switch for this is one for the whole process, which a host's own
//   use of TinyXML shares, so it stays as it is;
// - a text split by comments or processing instructions, which XML readers read as one
//   ("a<!-- c -->b" reads "ab"), and U+FEFF at the start of a text, which TinyXML skips;
// - tabs and line breaks written raw in an attribute value, which XML readers read as
//   blanks (TinyXML keeps them);
// - the entities a document type declares, which TinyXML does not know;
// - a text of references to blanks only ("&#13;"), which TinyXML drops as white space;
// - U+FEFF, U+FFFE or U+FFFF at the start of an element or attribute name, which TinyXML
//   skips (so that the end tag no longer matches).
// Prepare rewrites the text for TinyXML: such an instruction or document type becomes a
// placeholder that TinyXML keeps as an unknown node, and so does such a text; the white
// space of text becomes
// character references, which TinyXML keeps as they are (a text of white space only that is
// all its element holds, or that stands beside a CDATA section, a CDATA section), unless
// texts are condensed, where TinyXML's own condensing is what is asked for (but under
// xml:space="preserve"); comments and instructions inside a text go after it, a mark in
// the text standing where each stood (RestorePlaces turns the marks into the places the
// printer puts them back at); a leading
// U+FEFF becomes a reference; an attribute value's raw tabs and line breaks become blanks;
// a reference to an entity declared with plain text becomes that text. White space between
// elements is their layout and stays out. Restore then puts the instructions, document
// types and texts back into the parsed tree, where a printer writes them out as they were.
//
// The text that references to declared entities add is bounded (KXXMLUtils::
// MaxEntityExpansion): the references after the document type are counted before any is
// replaced, so that a small document cannot make the reader allocate without end.

#include "xml/KXXMLUtils.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TiXmlNode;

class XMLMarkupKeeper
{
public:
    explicit XMLMarkupKeeper(const KXXMLUtils::ReadRules& rules = KXXMLUtils::ReadRules());

    // The text for TinyXML: text itself (the same object) when nothing needs keeping.
    // Throws KXException "XML document type not read: ..." when the text refers to an
    // entity its document type declares in a way TinyXML cannot be given (holding markup
    // or references, external, or declared through a parameter entity), to one it does not
    // declare (its external subset, which might, is never read) when the rules refuse
    // those, or when its references would add more text than the bound.
    const std::string& Prepare(const std::string& text);
    // Replaces the placeholders under root by the markup and texts they stand for.
    void Restore(TiXmlNode& root) const;
    // Once adjacent texts are one: takes the marks out of the texts under root, and gives
    // each comment or instruction that stood inside a text its place there
    // (KXXMLUtils::SetTextPlace). A text that held marks only goes.
    void RestorePlaces(TiXmlNode& root) const;
    // The text without the marks Prepare put in (for what TinyXML left unread).
    std::string Unmarked(std::string text) const;
    // The first entity the text referred to without declaring it, when the rules let such
    // references be read; empty when there was none.
    const std::string& UndeclaredEntity() const { return m_undeclared; }
    size_t UndeclaredReferences() const { return m_undeclaredReferences; }

private:
    // What a reference to a declared entity stands for.
    struct Entity
    {
        std::string text; // its replacement text, when plain
        const char* refusal = nullptr; // why it cannot be given to TinyXML; null when plain
    };

    void PrepareDocumentType(std::string_view declaration);
    // Refuses the text after the document type when its references would add more than
    // the bound, before any is replaced.
    void RequireExpansionWithinBound(std::string_view text) const;
    void DeclareEntity(std::string_view declaration);
    // From at, inside an element: text, comments, instructions and CDATA sections up to the
    // next tag; at ends after them.
    void PrepareContent(const std::string& text, size_t& at, bool afterStartTag, bool preserve);
    void PrepareStartTag(std::string_view tag);
    // A run of text inside an element; kept: it is the text of its element, or stands
    // beside a CDATA section, even when it is white space only. places: where in it the
    // comments and instructions it held stood (ascending); each gets a mark.
    void PrepareText(std::string_view text, const std::vector<size_t>& places, bool kept, bool preserve);
    // The text with its references to declared entities replaced (in an attribute value,
    // normalised and quoted as the value needs).
    std::string Expand(std::string_view text, bool attribute);
    // The markup (without "<" and ">"), or a text, as a placeholder for Restore.
    void Keep(std::string_view markup, bool text = false);
    void PrepareInstruction(std::string_view instruction);
    // Writes a first character of a name that TinyXML would skip (see NameEscape) escaped,
    // and steps at over it; false, writing nothing, when the name begins otherwise.
    bool EscapeNameStart(std::string_view text, size_t& at);
    void RestoreNames(TiXmlNode& root) const;

    struct Kept
    {
        std::string value; // markup as written, without "<" and ">"; or a text's value
        bool text;
    };

    KXXMLUtils::TextSpace m_space;
    bool m_refuseUndeclared;
    std::string m_undeclared;
    size_t m_undeclaredReferences = 0;
    // A name's first character was escaped: Restore renames.
    bool m_escapedNames = false;
    std::vector<Kept> m_kept;
    // Comments and instructions inside texts get marks: the text holds no character that
    // reads as one. m_placesMarked: some did.
    bool m_markPlaces = false;
    bool m_placesMarked = false;
    std::unordered_map<std::string, Entity> m_entities;
    // The text has a document type: references to entities are resolved against it.
    bool m_documentType = false;
    // The document type refers to parameter entities, which may declare what it does not
    // show.
    bool m_parameterEntities = false;
    // The text references have added so far, and how much they may.
    size_t m_expanded = 0;
    size_t m_expansionBound = 0;
    std::string m_prepared;
};
