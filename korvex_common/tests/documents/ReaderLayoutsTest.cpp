// The readers of documents from outside (material libraries, drawings) read a document as
// other tools lay it out: indented, each value on a line of its own, with CR LF line ends,
// a byte-order mark or comments between and inside values, each form giving the values of
// the compact one. Drawings with a document type read whole or are refused with a reason.

#include "DrawingTestSupport.h"
#include "TestSupport.h"
#include "XmlLayouts.h"

#include "CKXLogger.h"
#include "DLLExport/FlatGeometry.h"
#include "JsonTestSupport.h"
#include "LoggerTestAccess.h"
#include "documents/CACDocument.h"
#include "documents/MaterialXMLParser.h"
#include "model/KorvexUserData.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

namespace
{
using DrawingTest::RecordingListener;
using KorvexTest::TempDir;
using KorvexTest::W;
using KorvexTest::XmlLayouts;

std::string Narrow(const std::wstring& text)
{
    return KorvexTest::N(text);
}

// A path as the flat interface takes it: UTF-16.
std::u16string U16(const std::string& path)
{
    const std::wstring wide = W(path);
    return std::u16string(wide.begin(), wide.end());
}

// What the library's records hold, one value a line.
std::string LibraryValues(const CMaterialXMLParser& library)
{
    std::ostringstream out;
    out.precision(17);
    for (const FillStruct* fill : library.GetFills())
        out << "fill " << fill->name << " " << fill->index << " " << fill->kind << "\n";
    for (const MaterialStruct& material : library.GetMaterials())
        out << "material " << material.name << "\n";
    for (const BuildingMaterialStruct& m : library.GetBuildingMaterials())
    {
        out << "building material " << m.name << "|" << m.korvexId << "|" << m.category << "|" << m.id << "|"
            << m.index << "|" << m.thermalConductivity << "|" << m.density << "|" << m.heatCapacity << "|"
            << m.cutFillPen << "|" << m.cutFillPenLineThickness << "|" << m.cutFillPenColor.r << "\n";
        for (const FreeAttributeValue& attribute : m.freeAttributes.attributes)
            out << "  free " << Narrow(attribute.name) << "=" << Narrow(attribute.value) << " " << attribute.guid
                << "\n";
    }
    for (const CompositeStruct& c : library.GetComposites())
    {
        out << "composite " << c.name << "|" << c.korvexId << "|" << c.type << "|" << c.totalThickness << "|"
            << c.version << "|" << c.windLoad << "\n";
        for (const SkinStruct& skin : c.skins)
            out << "  skin " << skin.buildingMaterialIndex << " " << skin.fillThickness << " " << skin.flagBits
                << "\n";
        // The user data made of it: its IFC and property-set XML as the reader reads them.
        KorvexUserData data;
        CMaterialXMLParser::FillCompositeStructUserData(c, data);
        Json::Value json;
        data.ToJson(json);
        out << "  user data " << KorvexTest::JsonText(json) << "\n";
    }
    for (const ProfileStruct& profile : library.GetProfiles())
        out << "profile " << profile.name << " " << profile.drawing->elements.size() << "\n";
    return out.str();
}

// What a drawing's model holds, one element a line (its place in the file aside).
std::string DrawingValues(const std::vector<CACDocument*>& documents)
{
    std::ostringstream out;
    out.precision(17);
    const auto element = [&out](const CACDocumentElement* e)
    {
        out << typeid(*e).name() << " " << e->fillText << " " << e->color;
        if (e->drawAttributes != nullptr)
            out << " pen " << e->drawAttributes->pen << " colour " << e->drawAttributes->color << " width "
                << e->drawAttributes->strokeWidth << " size " << e->drawAttributes->size;
        for (const auto& [name, value] : e->attributes)
            out << " " << name << "=" << value;
        if (const auto* text = dynamic_cast<const CACText*>(e))
            out << " text [" << Narrow(text->text) << "] " << text->x << "," << text->y;
        if (const auto* line = dynamic_cast<const CACPolyline*>(e))
            for (const Point3DKX& point : line->points)
                out << " " << point.x << "," << point.y;
        if (const auto* path = dynamic_cast<const CACPath*>(e))
            out << " segments " << path->segmentCount << " subpaths " << path->subpaths.size();
        if (const auto* group = dynamic_cast<const CACGroup*>(e))
            out << " group " << group->label << "|" << group->layer << "|" << group->groupColor;
        if (const auto* use = dynamic_cast<const CACUse*>(e))
            out << " use " << use->blockName << " " << use->x << "," << use->y;
        out << "\n";
    };
    for (const CACDocument* document : documents)
    {
        out << "document " << document->offsetX << "," << document->offsetY << " " << document->scale << "\n";
        for (const auto& [name, block] : document->blocks)
        {
            out << "block " << name << " " << block->description << "\n";
            for (const CACDocumentElement* e : block->elements)
                element(e);
        }
        for (const CACDocumentElement* e : document->elements)
            element(e);
    }
    return out.str();
}

std::string LibraryFileValues(const std::string& file)
{
    CMaterialXMLParser library;
    RecordingListener listener;
    EXPECT_NE(library.Parse(W(file), listener), nullptr) << file;
    return LibraryValues(library);
}
} // namespace

// A library laid out by an editor or a formatter imports what the compact one imports:
// names and ids without the layout, numbers as numbers (no 0 for a density on a line of its
// own), composites with the same user data. A library is read as earlier versions read one
// (TinyXML's own take on encodings, no judge of well-formedness): a declaration naming
// another encoding over UTF-8 bytes, as a string writer declares "utf-16", is read as the
// bytes are; a document type (with an entity for a value), namespaces and CDATA sections
// read as the compact form.
TEST(ReaderLayouts, MaterialLibraryReadsTheSameInEveryForm)
{
    TempDir dir;
    const std::string fixture = KorvexTest::ReadFileBytes(KorvexTest::DataFile("documents/material_library.xml"));
    std::string compact;
    for (const KorvexTest::XmlLayout& layout : XmlLayouts(fixture, KorvexTest::ValueLines::All))
    {
        SCOPED_TRACE(layout.name);
        const std::string file = dir.File("library.xml");
        KorvexTest::WriteFileBytes(file, layout.text);
        const std::string values = LibraryFileValues(file);
        if (compact.empty())
        {
            compact = values;
            EXPECT_NE(compact.find("building material Brick|bm-brick|Masonry|21|21|0.80000000000000004|1800|900"),
                      std::string::npos)
                << compact;
        }
        EXPECT_EQ(values, compact);
    }
    // The library as it is stored (indented, values inline) reads so too.
    EXPECT_EQ(LibraryFileValues(KorvexTest::DataFile("documents/material_library.xml")), compact);
}

// A drawing laid out otherwise shows the same drawing: its numbers, texts and attributes.
// A drawing is read as XML readers read it: one that declares "utf-16" over UTF-8 bytes is
// refused with the error xmllint gives, logged; "utf8" is UTF-8; a document type (with an
// entity for a value), namespaces and CDATA sections read as the compact form.
TEST(ReaderLayouts, DrawingReadsTheSameInEveryForm)
{
    TempDir dir;
    const std::string fixture =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("documents/layers_symbols_and_patterns.svg"));
    std::string compact;
    for (const KorvexTest::XmlLayout& layout : XmlLayouts(fixture, KorvexTest::ValueLines::All))
    {
        SCOPED_TRACE(layout.name);
        const std::string file = dir.File("plan.svg");
        KorvexTest::WriteFileBytes(file, layout.text);
        RecordingListener listener;
        LoggerTestAccess::CaptureConsole();
        CDocumentXMLParser drawing(W(file), listener);
        const std::string log = LoggerTestAccess::Console();
        if (layout.declaredEncoding == "utf-16")
        {
            EXPECT_TRUE(drawing.GetDocuments().empty());
            EXPECT_NE(log.find("Not well-formed XML: line 1: Document labelled UTF-16 but has UTF-8 content"),
                      std::string::npos)
                << log;
            continue;
        }
        const std::string values = DrawingValues(drawing.GetDocuments());
        if (compact.empty())
            compact = values;
        EXPECT_EQ(values, compact);
    }
    EXPECT_NE(compact.find("text [1234/5]"), std::string::npos) << compact;
}

// A drawing whose document type declares entities, as illustration programs write it,
// reads whole: its elements are there, the entities read as their text, and a cropped copy
// keeps the document type. One that refers to an entity that cannot be read is refused,
// logged with its reason, and no success is reported. A value may be larger than the 10 MB
// a parser takes by default: the drawing's own bound holds.
TEST(ReaderLayouts, DrawingsWithADocumentTypeReadWholeOrAreRefused)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    TempDir dir;
    const std::string doctype =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n"
        "\t<!ENTITY ns_extend \"http://ns.adobe.com/Extensibility/1.0/\">\n"
        "\t<!ENTITY ns_ai \"http://ns.adobe.com/AdobeIllustrator/10.0/\">\n"
        "\t<!ENTITY st0 \"fill:red\">\n"
        "]>\n";
    const std::string file = dir.File("plan.svg");
    KorvexTest::WriteFileBytes(file, doctype +
                                         "<svg xmlns:x=\"&ns_extend;\" xmlns:i=\"&ns_ai;\">\n"
                                         "  <line x1=\"1\" y1=\"2\" x2=\"3\" y2=\"4\" style=\"&st0;\"/>\n"
                                         "  <text x=\"5\" y=\"6\">&ns_ai;</text>\n"
                                         "</svg>\n");
    RecordingListener listener;
    CDocumentXMLParser drawing;
    TiXmlDocument* read = drawing.Parse(W(file), listener);
    ASSERT_EQ(drawing.GetDocuments().size(), 1u);
    const auto& elements = drawing.GetDocuments()[0]->elements;
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->drawAttributes->color, 0xFF0000);
    EXPECT_EQ(dynamic_cast<const CACText&>(*elements[1]).text, L"http://ns.adobe.com/AdobeIllustrator/10.0/");
    std::vector<TXMLRemoveInfo> none;
    ASSERT_TRUE(drawing.SaveCopyWithoutNodes(read, none, W(dir.File("copy.svg"))));
    const std::string copy = KorvexTest::ReadFileBytes(dir.File("copy.svg"));
    EXPECT_NE(copy.find("<!ENTITY ns_ai \"http://ns.adobe.com/AdobeIllustrator/10.0/\">"), std::string::npos) << copy;
    EXPECT_EQ(KorvexTest::XmlLintComplaint(dir.File("copy.svg")), "");
    EXPECT_EQ(KorvexTest::XPath(dir.File("copy.svg"), "string(//*[local-name()='text'])"),
              "http://ns.adobe.com/AdobeIllustrator/10.0/");

    // An entity only the external document type could declare (xmllint: "Entity 'nbsp' not
    // defined") is refused, not read as its name.
    const struct
    {
        std::string documentType;
        std::string use;
        std::string reason;
    } refused[] = {
        {"<!DOCTYPE svg [<!ENTITY group \"<g/>\">]>", "&group;", "the entity group holds markup or references"},
        {"<!DOCTYPE svg [<!ENTITY logo SYSTEM \"logo.svg\">]>", "&logo;", "the entity logo is external"},
        {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">",
         "Parcel&nbsp;12/3", "the entity nbsp is not declared"},
        {"<!DOCTYPE svg SYSTEM \"plan.dtd\" [<!ENTITY other \"x\">]>", "Parcel&nbsp;12/3",
         "the entity nbsp is not declared"},
    };
    for (const auto& c : refused)
    {
        KorvexTest::WriteFileBytes(file, c.documentType + "<svg><text>" + c.use + "</text><line x1=\"1\"/></svg>");
        LoggerTestAccess::CaptureConsole();
        CDocumentXMLParser refusing(W(file), listener);
        const std::string log = LoggerTestAccess::Console();
        EXPECT_TRUE(refusing.GetDocuments().empty()) << c.use;
        EXPECT_NE(log.find("XML document type not read: " + c.reason), std::string::npos) << log;
    }

    // A path of 12 MB, beyond the parser's default bound on a value.
    std::string data = "M0 0";
    while (data.size() < (12u << 20))
        data += " L1 1 L2 0";
    KorvexTest::WriteFileBytes(file, "<svg><path d=\"" + data + "\"/></svg>");
    CDocumentXMLParser large(W(file), listener);
    ASSERT_EQ(large.GetDocuments().size(), 1u);
    const auto* path = dynamic_cast<const CACPath*>(large.GetDocuments()[0]->elements.at(0));
    ASSERT_NE(path, nullptr);
    EXPECT_GT(path->segmentCount, 2000000);
}

// A drawing in the encoding its declaration names, as other programs write one
// (windows-1250, ISO-8859-1), reads its letters as written, references beyond ASCII
// included, as xmllint reads them; its cropped copy is UTF-8, declared so, and reads the
// same. Bytes that are no text in the declared encoding refuse the drawing, logged: no
// letter is read as U+FFFD and reported read.
TEST(ReaderLayouts, DrawingsReadInTheEncodingTheyDeclare)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    TempDir dir;
    const struct
    {
        std::string encoding;
        std::string text; // in that encoding
        std::wstring read;
    } cases[] = {
        {"windows-1250", "Parcela \xE8. 12/3 \x9Alu\x9Dou\xE8k\xFD &#x10D;",
         L"Parcela \u010D. 12/3 \u0161lu\u0165ou\u010Dk\u00FD \u010D"},
        {"ISO-8859-1", "Caf\xE9 cr\xE8me &#xE9;&#x10D;", L"Caf\u00E9 cr\u00E8me \u00E9\u010D"},
        {"iso-8859-2", "\xB9koda &#x161;", L"\u0161koda \u0161"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.encoding);
        const std::string file = dir.File("plan.svg");
        KorvexTest::WriteFileBytes(file, "<?xml version=\"1.0\" encoding=\"" + c.encoding +
                                             "\"?>\n<svg><text x=\"1\" y=\"2\">" + c.text + "</text></svg>\n");
        RecordingListener listener;
        CDocumentXMLParser drawing;
        TiXmlDocument* read = drawing.Parse(W(file), listener);
        ASSERT_EQ(drawing.GetDocuments().size(), 1u);
        ASSERT_EQ(drawing.GetDocuments()[0]->elements.size(), 1u);
        EXPECT_EQ(dynamic_cast<const CACText&>(*drawing.GetDocuments()[0]->elements[0]).text, c.read);
        EXPECT_EQ(KorvexTest::XPath(file, "string(//text)"), Narrow(c.read));
        std::vector<TXMLRemoveInfo> none;
        ASSERT_TRUE(drawing.SaveCopyWithoutNodes(read, none, W(dir.File("copy.svg"))));
        const std::string copy = KorvexTest::ReadFileBytes(dir.File("copy.svg"));
        EXPECT_NE(copy.find("encoding=\"UTF-8\""), std::string::npos) << copy;
        EXPECT_EQ(KorvexTest::XPath(dir.File("copy.svg"), "string(//text)"), Narrow(c.read));
    }

    // 0x81 is no character of windows-1250.
    const std::string file = dir.File("broken.svg");
    KorvexTest::WriteFileBytes(file, "<?xml version=\"1.0\" encoding=\"windows-1250\"?><svg><text>a\x81</text></svg>");
    RecordingListener listener;
    LoggerTestAccess::CaptureConsole();
    CDocumentXMLParser broken(W(file), listener);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_TRUE(broken.GetDocuments().empty());
    EXPECT_NE(log.find("CXMLParser::Parse failed to load file"), std::string::npos) << log;
}

// A library with a document type refers to an entity only its external subset could
// declare ("Brick&nbsp;240", as editors write one): it reads as earlier versions read it,
// whatever its layout, and as it reads without a document type: every material, composite
// and fill, that one text without its "&" (logged). The refusal of such a reference stays
// with drawings (DrawingsWithADocumentTypeReadWholeOrAreRefused). The flat interface reads
// the library too.
TEST(ReaderLayouts, LibrariesWithADocumentTypeReadAsEarlierVersionsRead)
{
    TempDir dir;
    const std::string fixture = KorvexTest::ReadFileBytes(KorvexTest::DataFile("documents/material_library.xml"));
    const std::string documentTypes[] = {
        "<!DOCTYPE AttributeSet SYSTEM \"library.dtd\">",
        "<!DOCTYPE AttributeSet SYSTEM \"library.dtd\" [<!ENTITY other \"x\">]>",
    };
    int forms = 0;
    for (const KorvexTest::XmlLayout& layout : XmlLayouts(fixture, KorvexTest::ValueLines::All))
    {
        // Forms whose texts are CDATA sections or split by markup hold no "Brick" to refer in.
        const size_t brick = layout.text.find("Brick");
        const size_t declarationEnd = layout.text.find("?>");
        if (layout.documentType || brick == std::string::npos || declarationEnd == std::string::npos ||
            layout.text.rfind("<![CDATA[", brick) != std::string::npos)
            continue;
        SCOPED_TRACE(layout.name);
        ++forms;
        std::string earlier = layout.text;
        earlier.replace(brick, 5, "Bricknbsp;240");
        const std::string file = dir.File("library.xml");
        KorvexTest::WriteFileBytes(file, earlier);
        const std::string expected = LibraryFileValues(file);
        EXPECT_NE(expected.find("Bricknbsp;240|bm-brick|Masonry|21"), std::string::npos) << expected;
        for (const std::string& documentType : documentTypes)
        {
            std::string text = layout.text;
            text.replace(brick, 5, "Brick&nbsp;240");
            text.insert(declarationEnd + 2, documentType);
            KorvexTest::WriteFileBytes(file, text);
            LoggerTestAccess::CaptureConsole();
            EXPECT_EQ(LibraryFileValues(file), expected) << documentType;
            const std::string log = LoggerTestAccess::Console();
            EXPECT_NE(log.find("XML entity nbsp is not declared"), std::string::npos) << log;
            EXPECT_EQ(log.find("document type not read"), std::string::npos) << log;

            CMaterialXMLParser* flat = CMaterialXMLParser_Create();
            ASSERT_NE(flat, nullptr);
            EXPECT_EQ(CMaterialXMLParser_Parse(flat, U16(file).c_str()), 0);
            CMaterialXMLParser_Delete(flat);
        }
    }
    EXPECT_GE(forms, 6);
}

// A library in the encoding its declaration names (windows-1250, ISO-8859-1), as other
// programs write one, reads its letters and references beyond ASCII as xmllint reads them,
// as drawings do; bytes that are no text in the encoding refuse it, logged. One declaring
// "utf-16" over UTF-8 bytes, or an encoding iconv does not know, reads as earlier versions
// read it (MaterialLibraryReadsTheSameInEveryForm).
TEST(ReaderLayouts, LibrariesReadInTheEncodingTheyDeclare)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    TempDir dir;
    const struct
    {
        std::string encoding;
        std::string name; // in that encoding
        std::string read; // UTF-8
    } cases[] = {
        {"windows-1250", "Cihla \xE8. 1 \x9Alu\x9Dou\xE8k\xFD &#x10D;",
         "Cihla \xC4\x8D. 1 \xC5\xA1lu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xC4\x8D"},
        {"ISO-8859-1", "Caf\xE9 cr\xE8me &#xE9;&#x10D;", "Caf\xC3\xA9 cr\xC3\xA8me \xC3\xA9\xC4\x8D"},
        {"UTF-8", "Cihla \xC4\x8D &#x10D;", "Cihla \xC4\x8D \xC4\x8D"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.encoding);
        const std::string file = dir.File("library.xml");
        KorvexTest::WriteFileBytes(file, "<?xml version=\"1.0\" encoding=\"" + c.encoding +
                                             "\"?>\n<AttributeSet><Materials><Material Name=\"" + c.name +
                                             "\"><Index>3</Index></Material></Materials></AttributeSet>\n");
        EXPECT_EQ(KorvexTest::XPath(file, "string(//Material/@Name)"), c.read);
        CMaterialXMLParser library;
        RecordingListener listener;
        ASSERT_NE(library.Parse(W(file), listener), nullptr);
        ASSERT_EQ(library.GetMaterials().size(), 1u);
        EXPECT_EQ(library.GetMaterials()[0].name, c.read);
    }

    // 0x81 is no character of windows-1250.
    const std::string file = dir.File("broken.xml");
    KorvexTest::WriteFileBytes(file, "<?xml version=\"1.0\" encoding=\"windows-1250\"?><AttributeSet><Materials>"
                                     "<Material Name=\"a\x81\"/></Materials></AttributeSet>");
    CMaterialXMLParser broken;
    RecordingListener listener;
    LoggerTestAccess::CaptureConsole();
    EXPECT_EQ(broken.Parse(W(file), listener), nullptr);
    const std::string log = LoggerTestAccess::Console();
    EXPECT_TRUE(broken.GetMaterials().empty());
    EXPECT_NE(log.find("No text in the encoding windows-1250 it declares"), std::string::npos) << log;
}

// A document whose entities would expand beyond their bound (the fuzz target's finding: 8 KB
// that expand to 5.2 MB) is refused by the library and drawing readers with their error,
// logged, before the text is made; nothing is read. Drawings and libraries that use
// entities within the bound read (above, and in every form of the layouts).
TEST(ReaderLayouts, EntitiesExpandingBeyondTheirBoundAreRefused)
{
    TempDir dir;
    const std::string amplifying =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("fuzz/xml/entity_text_expanding_beyond_the_bound.xml"));
    const std::string refusal = "XML document type not read: its entities expand to more than 1000000 bytes";
    const size_t root = amplifying.find("<r>");
    const size_t end = amplifying.rfind("</r>");
    ASSERT_TRUE(root != std::string::npos && end != std::string::npos);
    const std::string head = amplifying.substr(0, root);
    const std::string references = amplifying.substr(root + 3, end - root - 3);
    // As it was found, and as a drawing and a library that would be read.
    for (const std::string& text :
         {amplifying, head + "<svg><text>" + references + "</text></svg>",
          head + "<AttributeSet><Materials><Material Name=\"" + references + "\"/></Materials></AttributeSet>"})
    {
        const std::string file = dir.File("document.xml");
        KorvexTest::WriteFileBytes(file, text);
        RecordingListener listener;
        LoggerTestAccess::CaptureConsole();
        CDocumentXMLParser drawing(W(file), listener);
        EXPECT_TRUE(drawing.GetDocuments().empty());
        CMaterialXMLParser library;
        EXPECT_EQ(library.Parse(W(file), listener), nullptr);
        EXPECT_FALSE(library.HasData());
        const std::string log = LoggerTestAccess::Console();
        const size_t first = log.find(refusal);
        EXPECT_NE(first, std::string::npos) << log.substr(0, 2000);
        EXPECT_NE(log.find(refusal, first + 1), std::string::npos) << log.substr(0, 2000);
    }
}
