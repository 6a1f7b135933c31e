#include "Exceptions.h"
#include "JsonTestSupport.h"
#include "TestSupport.h"
#include "xml/KXXMLUtils.h"
#include "xml/XMLNestingScanner.h"

// ElementDepth: the tree depth walk the XML fuzz target checks the guard with.
#include "../../../fuzz/XmlInput.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace KXXMLUtils;

std::string Print(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// A document parsed from text; the test fails when it does not parse.
struct Doc
{
    explicit Doc(const std::string& text) { EXPECT_TRUE(ParseDocument(document, text)) << text; }
    TiXmlElement* Root() { return document.RootElement(); }
    TiXmlDocument document;
};

// The text with bytes outside printable ASCII as \xNN, for failure messages.
std::string Escape(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : text)
    {
        if (c >= 0x20 && c < 0x7F)
            escaped += static_cast<char>(c);
        else
            escaped += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
    return escaped;
}

std::string Repeat(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(XMLUtils, FindsAndCreatesChildElementsByName)
{
    Doc doc("<r><a id='1'/><b/><a id='2'/><A/></r>");
    TiXmlElement* root = doc.Root();
    EXPECT_STREQ(FindChildElementByName(root, "a", 0, false)->Attribute("id"), "1");
    EXPECT_STREQ(FindChildElementByName(root, "a", -3, false)->Attribute("id"), "1");
    EXPECT_STREQ(FindChildElementByName(root, "a", 1, false)->Attribute("id"), "2");
    EXPECT_EQ(FindChildElementByName(root, "a", 2, false), nullptr);
    EXPECT_EQ(FindChildElementByName(static_cast<const TiXmlNode*>(root), "b", 1), nullptr);
    EXPECT_EQ(FindChildElementByName(nullptr, "a", 0, true), nullptr);

    TiXmlElement* created = FindChildElementByName(root, "b", 2, true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(root->LastChild(), created);
    EXPECT_EQ(CountChildElementsByName(root, "b"), 2);

    for (const char* name : {"", static_cast<const char*>(nullptr)})
    {
        try
        {
            FindChildElementByName(root, name, 0, true);
            ADD_FAILURE() << "an element without name was created";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "XML Element with empty name is invalid");
        }
    }
    EXPECT_STREQ(NewChildElementByName(*root, "")->Value(), "");

    EXPECT_STREQ(FindChildElementByNameAndAttribute(root, "a", "id", "2")->Attribute("id"), "2");
    EXPECT_EQ(FindChildElementByNameAndAttribute(root, "a", "id", "3"), nullptr);
    EXPECT_EQ(FindChildElementByNameAndAttribute(root, "b", "id", "1"), nullptr);

    const TiXmlElement* first = FirstChildElement(static_cast<const TiXmlNode*>(root), "a");
    EXPECT_STREQ(NextSiblingElement(first, "a")->Attribute("id"), "2");
    EXPECT_EQ(NextSiblingElement(NextSiblingElement(first, "a"), "a"), nullptr);
    EXPECT_EQ(FirstChildElement(static_cast<TiXmlNode*>(nullptr), "a"), nullptr);
    EXPECT_EQ(NextSiblingElement(static_cast<const TiXmlNode*>(nullptr), "a"), nullptr);
}

TEST(XMLUtils, CountsAndRemovesChildElements)
{
    Doc doc("<r><a/>text<a><a/></a><!--a--><b/></r>");
    EXPECT_EQ(CountChildElementsByName(&doc.document, "r"), 0);
    EXPECT_EQ(CountChildElementsByName(doc.Root(), "a"), 2);
    EXPECT_EQ(CountChildElementsByName(doc.Root(), "A"), 0);
    EXPECT_EQ(CountChildElementsByName(nullptr, "a"), 0);

    const std::string before = Print(doc.document);
    EXPECT_FALSE(RemoveChildElementsByName(doc.Root(), "c"));
    EXPECT_EQ(Print(doc.document), before);
    EXPECT_TRUE(RemoveChildElementsByName(doc.Root(), "a"));
    EXPECT_EQ(Print(*doc.Root()), "<r>text<!--a--><b /></r>");
}

TEST(XMLUtils, AttributeReaders)
{
    Doc doc(
        "<r t1='1' t2='true' t3='TRUE' t4='True' f1='yes' f2='0' f3='' max='2147483647' min='-2147483648' "
        "below='2147483646' above='-2147483647' mixed='12abc' huge='99999999999999999999' word='abc' "
        "long='9000000000' lead=' 5' comma='1,5' point='2.5' blank='2.5 ' both='1,000.5' t5=' true\n' "
        "lined='\n\t 1,5\r\n' trail='7 ' inner='1 5'/>");
    const TiXmlElement* e = doc.Root();

    // The blanks and line breaks XML allows around a value are passed over.
    for (const char* name : {"t1", "t2", "t3", "t4", "t5"})
        EXPECT_TRUE(GetAttributeBoolValue(e, name, false)) << name;
    for (const char* name : {"f1", "f2", "f3"})
        EXPECT_FALSE(GetAttributeBoolValue(e, name, true)) << name;
    EXPECT_TRUE(GetAttributeBoolValue(e, "absent", true));
    EXPECT_FALSE(GetAttributeBoolValue(e, "absent", false));
    EXPECT_TRUE(GetAttributeBoolValue(nullptr, "t1", true));

    struct IntCase
    {
        const char* name;
        int expected; // -9 is the default
    };
    const IntCase ints[] = {{"max", -9},
                            {"min", -9},
                            {"below", 2147483646},
                            {"above", -2147483647},
                            {"mixed", 12},
                            {"huge", -9},
                            {"word", -9},
                            {"f3", -9},
                            {"absent", -9},
                            {"lead", 5},
                            {"trail", 7},
                            {"t1", 1}};
    for (const IntCase& c : ints)
        EXPECT_EQ(GetAttributeIntValue(e, c.name, -9), c.expected) << c.name;
    EXPECT_EQ(GetAttributeIntValue(nullptr, "t1", -9), -9);

    EXPECT_EQ(GetAttributeLongValue(e, "long", -9), 9000000000LL);
    EXPECT_EQ(GetAttributeLongValue(e, "min", -9), -2147483648LL);
    EXPECT_EQ(GetAttributeLongValue(e, "huge", -9), -9);
    EXPECT_EQ(GetAttributeLongValue(e, "word", -9), -9);
    EXPECT_EQ(GetAttributeLongValue(nullptr, "long", -9), -9);

    struct DoubleCase
    {
        const char* name;
        double expected; // -9 is the default
    };
    const DoubleCase doubles[] = {{"comma", 1.5}, {"point", 2.5},  {"blank", 2.5},  {"lined", 1.5},
                                  {"both", -9},   {"word", -9},    {"f3", -9},      {"absent", -9},
                                  {"mixed", -9},  {"inner", -9}};
    for (const DoubleCase& c : doubles)
        EXPECT_EQ(GetAttributeDoubleValue(e, c.name, -9), c.expected) << c.name;
    EXPECT_EQ(GetAttributeDoubleValue(nullptr, "point", -9), -9);
}

TEST(XMLUtils, ElementReaders)
{
    Doc doc("<r><i>42</i><big>99999999999</big><cdata><![CDATA[7]]></cdata><nested><x/>5</nested><empty/>"
            "<d>3,25</d><word>abc</word><amp>a&amp;b</amp><wide>\xC5\xA0"
            "e</wide><neg> -12x</neg><laid>\n    0.5\r\n  </laid><tabbed>\t7\t</tabbed>"
            "<cd><![CDATA[ 2.5 ]]></cd><split>1<!-- c -->5</split><inner>1 5</inner></r>");
    TiXmlElement* r = doc.Root();
    auto child = [r](const char* name) { return FindChildElementByName(r, name, 0, false); };
    // Numbers laid out on lines of their own, or between blanks, read as numbers; a comment
    // inside a text does not end it.
    EXPECT_EQ(GetElementDoubleValue(child("laid"), -9), 0.5);
    EXPECT_EQ(GetElementDoubleValue(child("cd"), -9), 2.5);
    EXPECT_EQ(GetElementDoubleValue(child("split"), -9), 15);
    EXPECT_EQ(GetElementDoubleValue(child("inner"), -9), -9);
    EXPECT_EQ(GetElementIntValue(child("tabbed"), -9), 7);
    EXPECT_EQ(GetElementLongValue(child("laid"), -9), 0);
    EXPECT_EQ(GetElementTextValue(child("laid"), ""), "\n    0.5\n  ");

    struct IntCase
    {
        const char* name;
        int expected; // -9 is the default
    };
    const IntCase ints[] = {{"i", 42},     {"big", -9},  {"cdata", 7}, {"nested", -9},
                            {"empty", -9}, {"word", -9}, {"neg", -12}, {"absent", -9}};
    for (const IntCase& c : ints)
        EXPECT_EQ(GetElementIntValue(child(c.name), -9), c.expected) << c.name;

    EXPECT_EQ(GetElementLongValue(child("big"), -9), 99999999999LL);
    EXPECT_EQ(GetElementLongValue(child("word"), -9), -9);
    EXPECT_EQ(GetElementLongValue(nullptr, -9), -9);
    EXPECT_EQ(GetElementDoubleValue(child("d"), -9), 3.25);
    EXPECT_EQ(GetElementDoubleValue(child("word"), -9), -9);
    EXPECT_EQ(GetElementDoubleValue(child("empty"), -9), -9);

    EXPECT_EQ(GetElementTextValue(child("amp"), "def"), "a&b");
    EXPECT_EQ(GetElementTextValue(child("empty"), "def"), "");
    EXPECT_EQ(GetElementTextValue(child("nested"), "def"), "");
    EXPECT_EQ(GetElementTextValue(nullptr, "def"), "def");
    EXPECT_EQ(GetElementValue(child("wide"), L"def"), L"\u0160e");
    EXPECT_EQ(GetElementValue(child("empty"), L"def"), L"");
    EXPECT_EQ(GetElementValue(nullptr, L"def"), L"def");
}

TEST(XMLUtils, SetElementTextChangesTheFirstTextNodeOnce)
{
    TiXmlElement element("e");
    EXPECT_TRUE(SetElementText(&element, "same", false));
    EXPECT_FALSE(SetElementText(&element, "same", false));
    EXPECT_EQ(Print(element), "<e>same</e>");

    // A CDATA mark stays when the text is later set without it.
    EXPECT_TRUE(SetElementText(&element, "x<y", true));
    EXPECT_TRUE(SetElementText(&element, "z", false));
    EXPECT_EQ(Print(element), "<e><![CDATA[z]]></e>");

    // The first text node is found behind other children.
    TiXmlElement mixed("m");
    NewChildElementByName(mixed, "c");
    mixed.LinkEndChild(new TiXmlText("old"));
    EXPECT_TRUE(SetElementText(&mixed, "new", false));
    EXPECT_EQ(Print(mixed), "<m><c />new</m>");

    struct Case
    {
        bool (*set)(TiXmlElement*);
        const char* expected;
    };
    const Case cases[] = {
        {[](TiXmlElement* e) { return SetElementIntValue(e, -5); }, "-5"},
        {[](TiXmlElement* e) { return SetElementLongValue(e, 1099511627776LL); }, "1099511627776"},
        {[](TiXmlElement* e) { return SetElementDoubleValue(e, 1.0 / 3.0); }, "0.333333333333333"},
        {[](TiXmlElement* e) { return SetElementTextValue(e, std::string("s"), false); }, "s"},
        {[](TiXmlElement* e) { return SetElementTextValue(e, std::wstring(L"\u0160")); }, "\xC5\xA0"},
    };
    for (const Case& c : cases)
    {
        TiXmlElement target("t");
        EXPECT_TRUE(c.set(&target));
        EXPECT_FALSE(c.set(&target));
        EXPECT_STREQ(target.GetText(), c.expected);
    }
}

TEST(XMLUtils, CloneCopiesAndMergeMovesSubtrees)
{
    Doc doc("<r><s a='1' b='2'><x>1</x><y/></s><t b='old' c='3'><old/></t></r>");
    TiXmlElement* source = FindChildElementByName(doc.Root(), "s", 0, false);
    TiXmlElement* target = FindChildElementByName(doc.Root(), "t", 0, false);

    CloneNodeTree(*target, *source);
    EXPECT_EQ(Print(*source), "<s a=\"1\" b=\"2\"><x>1</x><y /></s>");
    EXPECT_EQ(Print(*target), "<t b=\"2\" c=\"3\" a=\"1\"><x>1</x><y /></t>");

    TiXmlElement other("o");
    MergeNodeTrees(other, *source);
    EXPECT_EQ(Print(*source), "<s a=\"1\" b=\"2\" />");
    EXPECT_EQ(Print(other), "<o a=\"1\" b=\"2\"><x>1</x><y /></o>");

    // From a document into an element: children only.
    Doc small("<only/>");
    TiXmlElement holder("h");
    holder.SetAttribute("k", "v");
    CloneNodeTree(holder, small.document);
    EXPECT_EQ(Print(holder), "<h k=\"v\"><only /></h>");

    // A source inside the target is read before the target is cleared.
    Doc nested("<t><s><x/></s></t>");
    CloneNodeTree(*nested.Root(), *nested.Root()->FirstChildElement("s"));
    EXPECT_EQ(Print(*nested.Root()), "<t><x /></t>");
}

TEST(XMLUtils, ValidElementNamesAndConversions)
{
    struct Case
    {
        std::wstring text;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"1abc", L":abc"},
        {L"a b-2", L"a.b-2"},
        {L"", L""},
        {L"9 x", L":.x"},
        {L"_ok:.-\u00B7\u0301\u203F\u2040", L"_ok:.-\u00B7\u0301\u203F\u2040"},
        {L"\u00B7x", L":x"},
        {L"\u00D7\u00F7", L":."},
        {L"\u1FFF\u2000\u3001\u00C0", L"\u1FFF..\u00C0"},
        {std::wstring{0xD83D, 0xDE00}, L":."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeValidElementName(c.text), c.expected);

    EXPECT_EQ(Utf8ToWchar(nullptr), L"");
    EXPECT_EQ(Utf8ToWchar("\xF0\x9F\x98\x80"), (std::wstring{0xD83D, 0xDE00}));
    EXPECT_EQ(WcharToUtf8(L"\u0160"), "\xC5\xA0");
}

TEST(XMLParse, RefusesNestingDeeperThanTheLimit)
{
    const std::string open = Repeat("<a>", MaxNestingDepth);
    const std::string close = Repeat("</a>", MaxNestingDepth);
    Doc deepest(open + close);
    EXPECT_EQ(KorvexFuzz::ElementDepth(&deepest.document), MaxNestingDepth);

    for (int depth : {MaxNestingDepth + 1, 200000})
    {
        TiXmlDocument document;
        try
        {
            ParseDocument(document, Repeat("<a>", depth) + Repeat("</a>", depth));
            ADD_FAILURE() << "depth " << depth << " was parsed";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "XML document nested deeper than 256 levels");
        }
        EXPECT_EQ(document.FirstChild(), nullptr);
    }
}

// TinyXML looks each attribute up among those of its element before it: an element of more
// attributes than the limit is refused before TinyXML sees it, counted as TinyXML reads
// them (quoted or not, "<" in a value, blanks around "="), one at the limit is read.
TEST(XMLParse, RefusesElementsOfMoreAttributesThanTheLimit)
{
    const auto attributes = [](int count, const std::string& form)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
        {
            std::string one = form;
            one.replace(one.find('N'), 1, std::to_string(i));
            text += one;
        }
        return text;
    };
    for (const std::string form : {" aN=\"1\"", " aN='<'", " aN=1", "\taN = \"x\""})
    {
        SCOPED_TRACE(form);
        Doc atLimit("<r><e" + attributes(MaxAttributesPerElement, form) + "/></r>");
        ASSERT_NE(atLimit.document.RootElement(), nullptr);
        int count = 0;
        for (const TiXmlAttribute* a = atLimit.document.RootElement()->FirstChildElement()->FirstAttribute();
             a != nullptr; a = a->Next())
            ++count;
        EXPECT_EQ(count, MaxAttributesPerElement);
        for (const int over : {MaxAttributesPerElement + 1, 200000})
        {
            TiXmlDocument document;
            try
            {
                ParseDocument(document, "<r><e" + attributes(over, form) + "/></r>");
                ADD_FAILURE() << over << " attributes were parsed";
            }
            catch (const KXException& e)
            {
                EXPECT_EQ(e.what(), "XML element with more than " + std::to_string(MaxAttributesPerElement) +
                                        " attributes");
            }
        }
    }
    // A reader may bound them tighter.
    ReadRules rules;
    rules.maxAttributes = 256;
    TiXmlDocument tight;
    EXPECT_TRUE(ParseDocument(tight, "<r><e" + attributes(256, " aN='1'") + "/></r>", rules));
    try
    {
        ParseDocument(tight, "<r><e" + attributes(257, " aN='1'") + "/></r>", rules);
        ADD_FAILURE() << "257 attributes were parsed";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "XML element with more than 256 attributes");
    }
}

// Each piece opens one element as TinyXML reads it while hiding an end tag from a naive
// scan: in an attribute, a comment, CDATA, behind a UTF-8 lead byte or inside a numeric
// character reference whose digits are checked only back to the last 'x'.
TEST(XMLParse, NestingHiddenBehindMarkupIsCounted)
{
    const char* pieces[] = {
        "<a x=\"</a>\">", "<a x='</a>' y=z>", "<a><!-- </a> -->", "<a><![CDATA[</a>]]>",
        "<a>\xE0</a>",    "<a>&#x</a>x41;",   "<a>&#</a>#65;",    "<a><!DOCTYPE </a>>",
        "<a><?pi </a>?>", "<a><?xml v='>'?>", "<a>\xEF\xBB\xBF",
    };
    for (const char* piece : pieces)
    {
        Doc atLimit(Repeat(piece, MaxNestingDepth) + Repeat("</a>", MaxNestingDepth));
        EXPECT_EQ(KorvexFuzz::ElementDepth(&atLimit.document), MaxNestingDepth) << Escape(piece);
        TiXmlDocument document;
        EXPECT_THROW(
            ParseDocument(document, Repeat(piece, MaxNestingDepth + 1) + Repeat("</a>", MaxNestingDepth + 1)),
            KXException)
            << Escape(piece);
    }
}

// Markup that TinyXML reads past and goes on parsing: each form stands before a run of
// nested elements, and the scanner must see the same depth as TinyXML builds, in both
// encodings. The end tags with blanks or a byte-order mark before '>' once stopped the
// scanner while TinyXML went on nesting.
TEST(XMLParse, ScannerFollowsTinyXmlPastEachMarkupForm)
{
    struct Form
    {
        const char* what;
        std::string text;
    };
    const Form forms[] = {
        {"end tag with a blank before '>'", "<a></a >"},
        {"end tag with tab and line breaks", "<a></a\t\r\n>"},
        {"end tag with a byte-order mark", "<a></a\xEF\xBB\xBF>"},
        {"end tag with a non-character mark", "<a></a\xEF\xBF\xBE >"},
        {"end tag of a longer name", "<ab></ab  >"},
        {"empty element with attributes", "<a x='1' y=\"2\"/>"},
        {"attribute holding '>'", "<a x='>' y=\"/>\"></a>"},
        {"attribute holding an end tag", "<a x='</a>'></a >"},
        {"unquoted attribute", "<a x=1></a>"},
        {"comment", "<!-- <a> </a> -->"},
        {"comment inside an element", "<a><!-- </a> --></a>"},
        {"CDATA inside an element", "<a><![CDATA[</a>]]></a>"},
        {"declaration", "<?xml version='1.0' encoding=\"UTF-8\"?>"},
        {"processing instruction", "<?pi </a> ?>"},
        {"document type", "<!DOCTYPE a [<!ELEMENT a ANY>]>"},
        {"text with entities", "<a>&amp;&#65;&#x42;&lt;</a>"},
        {"byte-order mark before the root", "\xEF\xBB\xBF<a></a>"},
        {"blank before the element name", "<\xEF\xBB\xBF" "a></a>"},
    };
    constexpr int limit = 3;
    for (const Form& form : forms)
    {
        for (const bool utf8 : {true, false})
        {
            for (const int nested : {limit, limit + 1})
            {
                std::string buffer = form.text + Repeat("<a>", nested) + Repeat("</a>", nested);
                buffer.append(XMLNestingScanner::PaddingBytes, '\0');
                XMLNestingScanner scanner(utf8, limit);
                const bool within = scanner.IsWithinLimit(buffer.c_str());
                TiXmlDocument document;
                document.Parse(buffer.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
                EXPECT_EQ(within, KorvexFuzz::ElementDepth(&document) <= limit)
                    << form.what << (utf8 ? ", utf8, " : ", legacy, ") << nested << " nested";
            }
        }
    }
}

TEST(XMLParse, EndTagWithABlankDoesNotHideDeepNesting)
{
    TiXmlDocument document;
    EXPECT_THROW(ParseDocument(document, "<a></a >" + Repeat("<a>", 100000)), KXException);
    EXPECT_EQ(document.FirstChild(), nullptr);
}

TEST(XMLParse, MalformedTextIsAnErrorNotACrash)
{
    const std::string texts[] = {"",           "   ",
                                 "<a><b></a>", "<a",
                                 "<a>\xE0",    "<a x='\xF0",
                                 "<a>&#x",     "<a><!--",
                                 "<a></b>",    "<a x='1' x='2'/>",
                                 "<a x=1'/>",  "<a>&#x4G;</a>",
                                 "text",       std::string("<a>\0</a>", 8)};
    for (const std::string& text : texts)
    {
        TiXmlDocument document;
        EXPECT_FALSE(ParseDocument(document, text)) << text;
        EXPECT_TRUE(document.Error());
    }
}

TEST(XMLParse, TextIsUtf8UnlessTheDeclarationNamesAnotherEncoding)
{
    Doc utf8("<a>&#352;\xC5\xA0</a>");
    EXPECT_STREQ(utf8.Root()->GetText(), "\xC5\xA0\xC5\xA0");

    // In a single-byte encoding a byte like 0xE9 is one character, so siblings do not nest.
    const std::string legacy =
        "<?xml version=\"1.0\" encoding=\"windows-1250\"?><r>" + Repeat("<a>\xE9</a>", 1000) + "</r>";
    Doc parsed(legacy);
    EXPECT_EQ(KorvexFuzz::ElementDepth(&parsed.document), 2);
    EXPECT_STREQ(parsed.Root()->FirstChildElement("a")->GetText(), "\xE9");

    Doc declaredUtf8("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><a>\xC3\xA9</a>");
    EXPECT_STREQ(declaredUtf8.Root()->GetText(), "\xC3\xA9");
}

TEST(XMLParse, ForcedEncodingAndTheTextLeftOver)
{
    // A character reference beyond one byte shows which encoding TinyXML read with.
    const std::string declared = "<?xml version='1.0' encoding='windows-1250'?><r>&#352;</r>";
    TiXmlDocument forced;
    ASSERT_TRUE(ParseDocument(forced, declared, TIXML_ENCODING_UTF8));
    EXPECT_STREQ(forced.RootElement()->GetText(), "\xC5\xA0");
    Doc asDeclared(declared);
    EXPECT_STRNE(asDeclared.Root()->GetText(), "\xC5\xA0");

    struct Case
    {
        const char* text;
        bool parsed;
        const char* rest;
    };
    const Case cases[] = {
        {"<a/>", true, ""},           {"<a/> \r\n\t", true, ""},   {"<a/>junk", true, "junk"},
        {"<a/> <!--c--> x y", true, "x y"}, {"<a/>&amp;<b/>", true, "&amp;<b/>"}, {"<a/><b/>", true, ""},
        {"<a><b></a>x", false, ""},   {"", false, ""},
    };
    for (const Case& c : cases)
    {
        TiXmlDocument document;
        std::string rest = "stale";
        EXPECT_EQ(ParseDocument(document, c.text, TIXML_ENCODING_UNKNOWN, &rest), c.parsed) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

TEST(XMLUtils, MoveNodeToEndKeepsTheSubtree)
{
    Doc doc("<r><a><x k='1'>t</x><y/></a><b><z/></b></r>");
    TiXmlElement* a = doc.Root()->FirstChildElement("a");
    TiXmlElement* b = doc.Root()->FirstChildElement("b");
    TiXmlNode* moved = MoveNodeToEnd(a->FirstChildElement("x"), *b);
    EXPECT_EQ(moved->Parent(), b);
    MoveNodeToEnd(b->FirstChildElement("z"), *b);
    MoveNodeToEnd(a, *doc.Root());
    auto* free = new TiXmlElement("f");
    EXPECT_EQ(MoveNodeToEnd(free, *b), free);
    EXPECT_EQ(Print(*doc.Root()), "<r><b><x k=\"1\">t</x><z /><f /></b><a><y /></a></r>");
}

TEST(XMLUtils, ValidXmlNamesAreThoseTinyXmlReadsBack)
{
    const char* valid[] = {"a", "_", "A1", "a-b.c:d", "_9", "\xC5\xA0", "\xC5\xA0x", "x\xE2\x82\xAC"};
    for (const char* name : valid)
    {
        EXPECT_TRUE(IsValidXmlName(name)) << Escape(name);
        Doc doc(std::string("<") + name + "/>");
        ASSERT_NE(doc.Root(), nullptr);
        EXPECT_EQ(doc.Root()->ValueStr(), name) << Escape(name);
    }
    const char* invalid[] = {"", "1", "1abc", "-a", ".a", ":a", "a b", "a/", "a>", "a&", "a=", "a\"", "a'"};
    for (const char* name : invalid)
    {
        EXPECT_FALSE(IsValidXmlName(name)) << Escape(name);
        TiXmlDocument document;
        const bool parsed = ParseDocument(document, std::string("<") + name + "/>");
        EXPECT_FALSE(parsed && document.RootElement() != nullptr && document.RootElement()->ValueStr() == name)
            << Escape(name);
    }
    EXPECT_FALSE(IsValidXmlName(nullptr));
    // TinyXML takes DEL for a letter; other XML readers refuse it, so it is refused too.
    EXPECT_FALSE(IsValidXmlName("a\x7F"));
    EXPECT_FALSE(IsValidXmlName("\x7F"));
    // TinyXML reads bytes that are no UTF-8 back too, but no UTF-8 reader does.
    EXPECT_FALSE(IsValidXmlName("\xFF"));
    EXPECT_FALSE(IsValidXmlName("a\xC5"));
    // As long as conforming parsers take names, and no longer.
    EXPECT_TRUE(IsValidXmlName(std::string(MaxXmlNameLength, 'n').c_str()));
    EXPECT_FALSE(IsValidXmlName(std::string(MaxXmlNameLength + 1, 'n').c_str()));
    try
    {
        RequireXmlName(std::string(MaxXmlNameLength + 1, 'n').c_str());
        ADD_FAILURE() << "a name too long passed";
    }
    catch (const KXException& refusal)
    {
        EXPECT_STREQ(refusal.what(), "Invalid XML name: longer than 50000 bytes");
    }
}

// TinyXML skips U+FEFF, U+FFFE and U+FFFF where it skips blanks, before a name too: a
// stored document naming an element or attribute so reads as written (its end tag matches,
// two attributes stay two), and is printed back so. Writers refuse such a name with the
// reason, as earlier versions could not read it back; U+FEFF inside or at the end of a name
// is an XML name character and taken, U+FFFE, U+FFFF and U+10FFFD are none and refused
// anywhere. The character the reader escapes them with reads as itself too.
TEST(XMLParse, NamesBeginningWithACharacterTinyXmlSkipsReadAsWritten)
{
    const struct
    {
        std::string mark;
        const char* shown;
    } marks[] = {{"\xEF\xBB\xBF", "U+FEFF"}, {"\xEF\xBF\xBE", "U+FFFE"}, {"\xEF\xBF\xBF", "U+FFFF"},
                 {"\xF4\x8F\xBF\xBD", nullptr}};
    for (const auto& m : marks)
    {
        SCOPED_TRACE(Escape(m.mark));
        const std::string a = m.mark + "a";
        const std::string text = "<r><" + a + " " + m.mark + "b=\"1\" b=\"2\">t</" + a + ">\n<" + a + "/></r>";
        Doc doc(text);
        ASSERT_NE(doc.Root(), nullptr);
        const TiXmlElement* element = doc.Root()->FirstChildElement();
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->ValueStr(), a);
        EXPECT_STREQ(element->GetText(), "t");
        EXPECT_STREQ(element->Attribute((m.mark + "b").c_str()), "1");
        EXPECT_STREQ(element->Attribute("b"), "2");
        ASSERT_NE(element->NextSiblingElement(), nullptr);
        EXPECT_EQ(element->NextSiblingElement()->ValueStr(), a);
        const std::string printed = CompactText(doc.document);
        EXPECT_EQ(printed, "<r><" + a + " " + m.mark + "b=\"1\" b=\"2\">t</" + a + "><" + a + " /></r>");
        Doc again(printed);
        EXPECT_EQ(CompactText(again.document), printed);

        EXPECT_TRUE(IsValidXmlName(a.c_str()));
        const bool nameCharacter = m.mark == "\xEF\xBB\xBF";
        EXPECT_FALSE(IsWritableXmlName(a.c_str()));
        EXPECT_EQ(IsWritableXmlName(("a" + m.mark).c_str()), nameCharacter);
        EXPECT_EQ(IsWritableXmlName(("a" + m.mark + "b").c_str()), nameCharacter);
        if (m.shown == nullptr)
            continue;
        try
        {
            RequireXmlName(a.c_str());
            ADD_FAILURE() << "taken";
        }
        catch (const KXException& refusal)
        {
            // TinyXML skips a leading U+FEFF; U+FFFE and U+FFFF are no XML characters at all.
            EXPECT_EQ(std::string(refusal.what()), "Invalid XML name: " + a + " (it begins with " + m.shown +
                                                       (nameCharacter ? ", which XML readers skip there)"
                                                                      : ", which XML readers refuse)"));
        }
    }
    // A byte-order mark before the document is one still.
    Doc marked("\xEF\xBB\xBF<r><\xEF\xBB\xBF" "a/></r>");
    ASSERT_NE(marked.Root(), nullptr);
    EXPECT_EQ(marked.Root()->ValueStr(), "r");
    EXPECT_EQ(marked.Root()->FirstChildElement()->ValueStr(), "\xEF\xBB\xBF" "a");
}

// The names writers take are XML 1.0 names, character by character: what they refuse
// (characters outside NameStartChar first or NameChar after) is refused with the character
// and why, and xmllint refuses a document naming an element so; what they take xmllint
// reads, names beyond ASCII included. Names stored earlier outside the rules still read.
TEST(XMLUtils, WritableNamesAreXmlNamesAsXmllintJudgesThem)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const struct
    {
        std::string name;
        std::string reason; // empty: taken
    } cases[] = {
        {"V\xC3\xBD\xC5\xA1ka", ""},                 // Výška
        {"\xE9\xAB\x98\xE3\x81\x95", ""},          // 高さ
        {"a\xC2\xB7" "b", ""},                       // U+00B7 after the first
        {"a\xCC\x80", ""},                          // U+0300 after the first
        {"a\xEF\xBB\xBF", ""},                      // U+FEFF inside
        {"\xF0\x9F\x98\x80x", ""},                 // U+1F600
        {"a\xE2\x80\xBF", ""},                       // U+203F after the first
        {"a\xC3\x97" "b", "U+00D7 is no XML name character"},
        {"\xE2\x80\xBF" "a", "U+203F cannot begin an XML name"},
        {"Parcel\xC2\xA0No", "U+00A0 is no XML name character"},
        {"a\xEF\xBF\xBE" "b", "U+FFFE is no XML name character"},
        {"a\xEF\xBF\xBF" "b", "U+FFFF is no XML name character"},
        {"a\xE2\x80\xA8" "b", "U+2028 is no XML name character"},
        {"a\xE3\x80\x80" "b", "U+3000 is no XML name character"},
        {"a\xE2\x80\x80" "b", "U+2000 is no XML name character"},
        {"a\xCD\xBE" "b", "U+037E is no XML name character"},
        {"a\xEE\x80\x80" "b", "U+E000 is no XML name character"},
        {"\xCC\x80" "a", "U+0300 cannot begin an XML name"},
        {"\xC2\xB7" "a", "U+00B7 cannot begin an XML name"},
        {"m\xC2\xB2", "U+00B2 is no XML name character"},
        {"a\xF4\x8F\xBF\xBD", "U+10FFFD is no XML name character"},
    };
    KorvexTest::TempDir dir;
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(Escape(c.name));
        const std::string& reason = c.reason;
        // Every one is a name stored documents may hold, and reads.
        EXPECT_TRUE(IsValidXmlName(c.name.c_str()));
        EXPECT_EQ(NameCharacterProblem(c.name.c_str()), reason);
        EXPECT_EQ(IsWritableXmlName(c.name.c_str()), reason.empty());
        std::string refusal;
        try
        {
            RequireXmlName(c.name.c_str());
        }
        catch (const KXException& e)
        {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, reason.empty() ? "" : "Invalid XML name: " + c.name + " (" + reason + ")");
        const std::string file = dir.File(std::to_string(i) + ".xml");
        KorvexTest::WriteFileBytes(file, "<r><" + c.name + " " + c.name + "=\"1\">t</" + c.name + "></r>");
        EXPECT_EQ(KorvexTest::XmlLintComplaint(file).empty(), reason.empty()) << KorvexTest::XmlLintComplaint(file);
        Doc doc("<r><" + c.name + ">t</" + c.name + "></r>");
        ASSERT_NE(doc.Root(), nullptr);
        EXPECT_EQ(doc.Root()->FirstChildElement()->ValueStr(), c.name);
    }
}

// XML as the library writes it: the names TinyXML writes and reads ("Flaeche_m²", "a:b:9")
// are names, everything else is judged as a conforming parser judges it, the same names
// always standing for themselves (a repeated attribute, a wrong end tag) and named so in
// the reason. Values of any size are taken; nesting and names keep the readers' bounds.
TEST(XMLParse, WrittenXmlAsTheLibraryWritesIt)
{
    const std::string longest(MaxXmlNameLength, 'n');
    const std::string big(11000000, 'v');
    const struct
    {
        std::string text;
        std::string problem;
    } cases[] = {
        {"<r><Flaeche_m\xC2\xB2>1</Flaeche_m\xC2\xB2><Winkel_\xC2\xB0 a:b:9=\"x\" \xC2\xB2=''/></r>", ""},
        {"<r><" + longest + " " + longest + "=\"1\"/></r>", ""},
        {"<r a=\"" + big + "\"><![CDATA[" + big + "]]></r>", ""},
        {"<r><" + longest + "n/></r>", "line 1: name longer than 50000 bytes"},
        {"<r>\n<a\x7F/></r>", "line 2: invalid name a\x7F"},
        {"<r>\n<a\xC5/></r>", "line 2: invalid name a\xEF\xBF\xBD"},
        {"<r\xC2\xB2></s\xC2\xB2>", "line 1: Opening and ending tag mismatch: r\xC2\xB2 line 1 and s\xC2\xB2"},
        {"<r a:b:9=\"1\" a:b:9='2'/>", "line 1: Attribute a:b:9 redefined"},
        {"<r \xC2\xB2=\"1\" \xC2\xB3=\"2\"/>", ""},
        {"<r\xC2\xB2>&x;</r\xC2\xB2>", "line 1: Entity 'x' not defined"},
        {"<r>\n<a\xC2\xB2/>\n</r>x", "line 3: Extra content at the end of the document"},
        {"<r a\xC2\xB2=b/>", "line 1: AttValue: \" or ' expected"},
        {"<r>" + Repeat("<a\xC2\xB2>", MaxNestingDepth) + Repeat("</a\xC2\xB2>", MaxNestingDepth) + "</r>",
         "line 1: elements nested deeper than 256 levels"},
        {Repeat("<a>", MaxNestingDepth) + Repeat("</a>", MaxNestingDepth), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrittenXmlProblem(c.text), c.problem) << Escape(c.text.substr(0, 80));
    // Beside a document type the names are judged as XML names, and the bounds on
    // expansion stay.
    EXPECT_NE(WrittenXmlProblem("<!DOCTYPE r><r\xC2\xB2/>"), "");
    EXPECT_EQ(WrittenXmlProblem("<!DOCTYPE r><r a:b=\"1\"/>"), "");
}

// Attribute names that differ only in bytes that are no UTF-8 repair to one name, which an
// element may hold once: the later ones are made distinct, sound names keep theirs.
TEST(XMLUtils, RepairedNamesStayDistinctAndReadAgain)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string repaired;
    };
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const Case cases[] = {
        {"two alike", "<a x\xEB=\"1\" x\xEF=\"2\"/>", "<a x" + r + "=\"1\" x" + r + "-2=\"2\" />"},
        {"three alike", "<a x\xEB=\"1\" x\xEF=\"2\" x\xB1=\"3\"/>",
         "<a x" + r + "=\"1\" x" + r + "-2=\"2\" x" + r + "-3=\"3\" />"},
        {"sound name after", "<a x\xEB=\"1\" x" + r + "=\"2\"/>", "<a x" + r + "-2=\"1\" x" + r + "=\"2\" />"},
        {"suffix taken", "<a x\xEB=\"1\" x\xEF=\"2\" x" + r + "-2=\"3\"/>",
         "<a x" + r + "=\"1\" x" + r + "-3=\"2\" x" + r + "-2=\"3\" />"},
        {"other elements", "<a x\xEB=\"1\"><b x\xEF=\"2\"/></a>", "<a x" + r + "=\"1\"><b x" + r + "=\"2\" /></a>"},
        {"names apart", "<a\xEB x\xEB=\"1\" y\xEB=\"2\"/>", "<a" + r + " x" + r + "=\"1\" y" + r + "=\"2\" />"},
        {"sound", "<a x=\"1\" y=\"2\">t</a>", "<a x=\"1\" y=\"2\">t</a>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Doc doc(c.text);
        RepairUtf8(doc.document);
        const std::string printed = Print(doc.document);
        EXPECT_EQ(printed, c.repaired) << Escape(printed);
        TiXmlDocument again;
        EXPECT_TRUE(ParseDocument(again, printed)) << again.ErrorDesc();
        EXPECT_EQ(Print(again), printed);
    }
}

// Random texts made of the markup that matters to nesting: the scanner must refuse
// exactly those that TinyXML nests deeper than the limit.
TEST(XMLParse, ScannerAgreesWithTinyXmlOnRandomMarkup)
{
    const char* tokens[] = {"<a>",
                            "</a>",
                            "<b>",
                            "</b>",
                            "<a/>",
                            "<a x='",
                            "<a x=\"",
                            "'",
                            "\"",
                            ">",
                            "/>",
                            "<!--",
                            "-->",
                            "<![CDATA[",
                            "]]>",
                            "<!",
                            "<?xml ",
                            "<?XML version='",
                            "encoding=\"",
                            "standalone=",
                            "?>",
                            "<?",
                            "&#x",
                            "&#",
                            ";",
                            "41",
                            "x",
                            "y",
                            "=",
                            "-",
                            "]",
                            "/",
                            "?",
                            "\xE0",
                            "\xC3",
                            "\xF0",
                            "\xEF\xBB\xBF",
                            "\xEF",
                            "\xBB",
                            " ",
                            "\n",
                            "\t",
                            "&amp;",
                            "&lt;",
                            "&",
                            "<",
                            "</",
                            "v='",
                            "<_",
                            "< a>",
                            "<a\x80>",
                            "</a\x80>",
                            "<a/ >",
                            "<a x=y>",
                            "<a x=y/>",
                            "</a >",
                            "</a\xEF\xBB\xBF>",
                            "</b\t>"};
    std::mt19937 random(20260217);
    std::uniform_int_distribution<size_t> pick(0, sizeof(tokens) / sizeof(tokens[0]) - 1);
    std::uniform_int_distribution<int> length(1, 80);
    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += tokens[pick(random)];
        for (auto [utf8, limit] : {std::pair{true, 1}, {true, 3}, {false, 1}, {false, 3}})
        {
            std::string buffer = text;
            buffer.append(XMLNestingScanner::PaddingBytes, '\0');
            XMLNestingScanner scanner(utf8, limit);
            const bool within = scanner.IsWithinLimit(buffer.c_str());
            TiXmlDocument document;
            document.Parse(buffer.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
            ASSERT_EQ(within, KorvexFuzz::ElementDepth(&document) <= limit)
                << (utf8 ? "utf8, " : "legacy, ") << limit << ": " << Escape(text);
        }
    }
}
} // namespace

// What TinyXML would lose is kept through ParseDocument: instructions as they were
// written, the white space of text as XML readers read it (line ends as line feeds, white
// space between elements their layout), and text split around CDATA sections as one text;
// CompactText writes it so that it reads back the same.
TEST(XMLParse, InstructionsSpacesAndSplitTextsAreKept)
{
    struct Case
    {
        const char* text;
        const char* printed;
        const char* rootText; // null: not looked at
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"a.css\"?>\n<r/>",
         "<?xml version=\"1.0\" ?><?xml-stylesheet href=\"a.css\"?><r />", nullptr},
        {"<?XML-model a?><r><?pi x > y?></r>", "<?XML-model a?><r><?pi x > y?></r>", nullptr},
        {"<?pi plain?><r/>", "<?pi plain?><r />", nullptr},
        {"<r xml:space=\"preserve\">A  B<c> </c><d>x</d>\n  </r>",
         "<r xml:space=\"preserve\">A &#x20;B<c><![CDATA[ ]]></c><d>x</d></r>", "A  B"},
        {"<r xml:space='preserve'>\tA\r\nB </r>", "<r xml:space=\"preserve\">&#x09;A&#x0A;B&#x20;</r>",
         "\tA\nB "},
        {"<r xml:space=\"preserve\"><s xml:space=\"default\">A  B</s></r>",
         "<r xml:space=\"preserve\"><s xml:space=\"default\">A &#x20;B</s></r>", nullptr},
        {"<r> A  B </r>", "<r>&#x20;A &#x20;B&#x20;</r>", " A  B "},
        {"<r>\ta\r\n b\r</r>", "<r>&#x09;a&#x0A; b&#x0A;</r>", "\ta\n b\n"},
        {"<r>  </r>", "<r><![CDATA[  ]]></r>", "  "},
        {"<r>\n  <c> x </c>\n  <d/>\n</r>", "<r><c>&#x20;x&#x20;</c><d /></r>", nullptr},
        {"<r> <![CDATA[x]]>\t</r>", "<r><![CDATA[ x\t]]></r>", " x\t"},
        {"<r>a<![CDATA[b]]>c</r>", "<r><![CDATA[abc]]></r>", "abc"},
        {"<r><![CDATA[a]]]]><![CDATA[>b]]></r>", "<r><![CDATA[a]]]]><![CDATA[>b]]></r>", "a]]>b"},
        {"<r>&amp;#x41;</r>", "<r>&amp;#x41;</r>", "&#x41;"},
    };
    for (const Case& c : cases)
    {
        Doc doc(c.text);
        EXPECT_EQ(CompactText(doc.document), c.printed) << Escape(c.text);
        if (c.rootText != nullptr)
        {
            ASSERT_NE(doc.Root()->GetText(), nullptr) << Escape(c.text);
            EXPECT_EQ(std::string(doc.Root()->GetText()), c.rootText) << Escape(c.text);
        }
        // Printed and read again, it prints the same.
        Doc again(c.printed);
        EXPECT_EQ(CompactText(again.document), c.printed) << Escape(c.text);
    }
}

namespace
{
// What Python's XML reader reads of each document: each element's tag, text (of an element
// without children) and attributes sorted by name, in document order. One python3 run.
std::vector<std::vector<Json::Value>> PythonReadings(const std::vector<std::string>& documents)
{
    KorvexTest::TempDir dir;
    std::vector<std::string> command = {
        "python3", "-c",
        "import json,sys,xml.etree.ElementTree as ET\n"
        "for name in sys.argv[1:]:\n"
        "    for e in ET.parse(name).getroot().iter():\n"
        "        print(json.dumps([e.tag, '' if len(e) else e.text or '', sorted(e.attrib.items())]))\n"
        "    print('--')\n"};
    for (size_t i = 0; i < documents.size(); ++i)
    {
        command.push_back(dir.File(std::to_string(i) + ".xml"));
        KorvexTest::WriteFileBytes(command.back(), documents[i]);
    }
    const KorvexTest::CommandResult result = KorvexTest::RunCommand(command);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::vector<Json::Value>> readings(1);
    for (size_t at = 0; at < result.output.size();)
    {
        const size_t end = std::min(result.output.find('\n', at), result.output.size());
        const std::string line = result.output.substr(at, end - at);
        if (line == "--")
            readings.emplace_back();
        else
            readings.back().push_back(KorvexTest::ParseJson(line));
        at = end + 1;
    }
    readings.pop_back();
    return readings;
}

// The same from our tree, texts of leaf elements (those Python's .text holds whole).
std::vector<Json::Value> OurReading(const TiXmlDocument& document)
{
    std::vector<Json::Value> lines;
    const std::function<void(const TiXmlElement&)> visit = [&](const TiXmlElement& element)
    {
        Json::Value line(Json::arrayValue);
        line.append(element.ValueStr());
        const char* text = element.GetText();
        line.append(text != nullptr && element.FirstChildElement() == nullptr ? text : "");
        std::vector<std::pair<std::string, std::string>> attributes;
        for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next())
            attributes.emplace_back(a->NameTStr(), a->ValueStr());
        std::sort(attributes.begin(), attributes.end());
        Json::Value pairs(Json::arrayValue);
        for (const auto& [name, value] : attributes)
        {
            Json::Value pair(Json::arrayValue);
            pair.append(name);
            pair.append(value);
            pairs.append(pair);
        }
        line.append(pairs);
        lines.push_back(line);
        for (const TiXmlElement* child = element.FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            visit(*child);
    };
    visit(*document.RootElement());
    return lines;
}
} // namespace

// Texts and attribute values read as an XML reader reads them (Python's, here): a comment
// or an instruction inside a text does not end it, U+FEFF at its start stays, raw tabs and
// line breaks in an attribute value are blanks (references to them stay), and the entities
// a document type declares with plain text are that text.
TEST(XMLParse, TextsReadAsXmlReadersReadThem)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const std::string documents[] = {
        "<r><a>x<!-- c -->y</a><b> 1 <!-- c --> 2 </b><c>p<?pi z?>q</c><d>s<!--1--><![CDATA[t]]><!--2-->u</d></r>",
        "<r><a>\xEF\xBB\xBFx</a><b>\n  \xEF\xBB\xBF y</b><c>\xEF\xBB\xBF</c></r>",
        "<r a=\"x\ty\" b=\"x\ny\" c=\"x\r\ny\" d=\"x\ry\" e=\"x&#9;y&#10;z&#13;\" f=' \t '/>",
        "<!DOCTYPE r [\n  <!ENTITY ns \"http://example.org/ns/\">\n  <!-- a > comment -->\n"
        "  <!ENTITY sp 'a&#9;b'>\n  <!ATTLIST r x CDATA #IMPLIED>\n]>\n"
        "<r x=\"&ns;\" t=\"&sp;\"><a>&ns;x</a><b>&sp;</b><c>&amp;ns;</c></r>",
        "<r>\r\n  <a>1</a>\r\n  <!-- c -->\r\n  <b>\r\n    2\r\n  </b>\r\n</r>",
        // An instruction inside a text, compact or laid out.
        "<r><p>a<?x y?>b</p></r>",
        "<r><p>a<?x y?>b</p></r>\n",
        "<?xml version=\"1.0\"?><r><p>a<?x y?>b<?z?>c</p><q>d</q></r>",
        // Texts of references to blanks only.
        "<r><a>&#13;</a><b>&#10;</b><c>&#x20;&#x20;</c><d> &#9; </d><e>&#x0D;&#xA;</e><f>&#0032;</f></r>",
        "<r>\n  <a>&#13;</a>\n  <b>x&#13;</b>\n</r>\n",
        // Blanks beside a comment or an instruction that are all their element holds.
        "<r><p> <!--c--> </p><q>\n<?x y?>\t</q><s><!--c--></s>\n</r>",
        // An entity whose text holds references to predefined entities and characters.
        "<!DOCTYPE r [<!ENTITY e \"a &amp; b &lt;c&gt; &#38;#38; &quot;q&quot; &apos;\">]>"
        "<r t=\"&e;\"><a>&e;</a><b>x&e;y</b></r>",
    };
    // Each document, then each as the library writes it again.
    std::vector<std::string> texts(std::begin(documents), std::end(documents));
    for (const std::string& document : documents)
        texts.push_back(CompactText(Doc(document).document));
    const std::vector<std::vector<Json::Value>> python = PythonReadings(texts);
    ASSERT_EQ(python.size(), texts.size());
    for (size_t i = 0; i < std::size(documents); ++i)
    {
        Doc doc(documents[i]);
        ASSERT_NE(doc.Root(), nullptr) << Escape(documents[i]);
        EXPECT_EQ(OurReading(doc.document), python[i]) << Escape(documents[i]);
        // Written again, it reads the same, to the library and to Python.
        const std::string& written = texts[std::size(documents) + i];
        Doc again(written);
        EXPECT_EQ(OurReading(again.document), python[i]) << Escape(documents[i]);
        EXPECT_EQ(python[std::size(documents) + i], python[i]) << Escape(written);
    }
}

namespace
{
// The node sequence Python's DOM reads of each document, adjacent texts and CDATA sections
// as one text: what a comment's or instruction's place in a text is to an XML reader. One
// python3 run.
std::vector<std::string> PythonNodeSequences(const std::vector<std::string>& documents)
{
    KorvexTest::TempDir dir;
    std::vector<std::string> command = {
        "python3", "-c",
        "import json,sys,xml.dom.minidom as M\n"
        "def walk(n):\n"
        "    out=[]\n"
        "    for c in n.childNodes:\n"
        "        if c.nodeType in (c.TEXT_NODE, c.CDATA_SECTION_NODE):\n"
        "            if out and out[-1][0]=='t': out[-1][1]+=c.data\n"
        "            else: out.append(['t', c.data])\n"
        "        elif c.nodeType==c.COMMENT_NODE: out.append(['c', c.data])\n"
        "        elif c.nodeType==c.PROCESSING_INSTRUCTION_NODE: out.append(['p', c.target, c.data])\n"
        "        elif c.nodeType==c.ELEMENT_NODE: out.append(['e', c.tagName, walk(c)])\n"
        "    return out\n"
        "for name in sys.argv[1:]:\n"
        "    print(json.dumps(walk(M.parse(name).documentElement)))\n"};
    for (size_t i = 0; i < documents.size(); ++i)
    {
        command.push_back(dir.File(std::to_string(i) + ".xml"));
        KorvexTest::WriteFileBytes(command.back(), documents[i]);
    }
    const KorvexTest::CommandResult result = KorvexTest::RunCommand(command);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> sequences;
    for (size_t at = 0; at < result.output.size();)
    {
        const size_t end = std::min(result.output.find('\n', at), result.output.size());
        sequences.push_back(result.output.substr(at, end - at));
        at = end + 1;
    }
    return sequences;
}
} // namespace

// A comment or instruction inside a text is written back where it stood, while the text
// reads whole ("ab") as before: at its start, inside, several at one place, beside CDATA
// sections, beside blanks and line ends. What is written reads to Python's DOM as the same
// nodes in the same order, and prints the same again.
TEST(XMLParse, CommentsAndInstructionsInsideATextKeepTheirPlace)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const struct
    {
        const char* text;
        const char* printed;  // null: the text itself
        const char* dataText; // what the first element under the root reads
    } cases[] = {
        {"<r><Data>a<?app x?>b</Data></r>", nullptr, "ab"},
        {"<r><Data>a<!--c-->b</Data></r>", nullptr, "ab"},
        {"<r><Data><!--c-->ab</Data></r>", nullptr, "ab"},
        {"<r><Data><?app?>ab</Data></r>", nullptr, "ab"},
        {"<r><Data>ab<!--c--></Data></r>", nullptr, "ab"},
        {"<r><Data><?p?>a<!--1-->b<?q r?>c<!--2--></Data></r>", nullptr, "abc"},
        {"<r><Data>a<!--1--><?p?><!--2-->b</Data></r>", nullptr, "ab"},
        {"<r><Data>\xC3\xBC<!--c-->\xE2\x82\xAC</Data></r>", nullptr, "\xC3\xBC\xE2\x82\xAC"},
        {"<r><Data>&amp;<?pi?>&lt;</Data></r>", nullptr, "&<"},
        {"<r><Data>a<?xml-stylesheet href=\"s\"?>b</Data></r>", nullptr, "ab"},
        {"<r><Data>x<!--c-->y<e>1<!--d-->2</e>z</Data></r>", nullptr, "xy"},
        {"<r><Data><![CDATA[a<]]><!--c--><![CDATA[b]]></Data></r>", nullptr, "a<b"},
        {"<r><Data><![CDATA[a]]><!--c-->b</Data></r>",
         "<r><Data><![CDATA[a]]><!--c--><![CDATA[b]]></Data></r>", "ab"},
        {"<r><Data><!--c--><![CDATA[x]]></Data></r>", nullptr, "x"},
        {"<r><Data> <!--c--> </Data></r>", "<r><Data><![CDATA[ ]]><!--c--><![CDATA[ ]]></Data></r>", "  "},
        {"<r><Data>a <!--c--> b</Data></r>", "<r><Data>a <!--c-->&#x20;b</Data></r>", "a  b"},
        {"<r><Data>a\r\n<!--c-->b</Data></r>", "<r><Data>a&#x0A;<!--c-->b</Data></r>", "a\nb"},
        // Two line ends, as XML readers read them: the comment parts the two characters.
        {"<r><Data>a\r<!--c-->\nb</Data></r>", "<r><Data>a&#x0A;<!--c-->&#x0A;b</Data></r>", "a\n\nb"},
        {"<r><Data>&#13;<!--c-->&#10;</Data></r>", "<r><Data>&#x0D;<!--c-->&#x0A;</Data></r>", "\r\n"},
    };
    std::vector<std::string> documents;
    for (const auto& c : cases)
        documents.push_back(c.text);
    for (const auto& c : cases)
        documents.push_back(c.printed != nullptr ? c.printed : c.text);
    const std::vector<std::string> python = PythonNodeSequences(documents);
    ASSERT_EQ(python.size(), documents.size());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(Escape(c.text));
        const std::string printed = c.printed != nullptr ? c.printed : c.text;
        Doc doc(c.text);
        ASSERT_NE(doc.Root(), nullptr);
        EXPECT_EQ(GetElementTextValue(doc.Root()->FirstChildElement(), "(none)"), c.dataText);
        EXPECT_EQ(CompactText(doc.document), printed);
        // Read again: the same text, printed the same; to Python the same nodes.
        Doc again(printed);
        ASSERT_NE(again.Root(), nullptr);
        EXPECT_EQ(GetElementTextValue(again.Root()->FirstChildElement(), "(none)"), c.dataText);
        EXPECT_EQ(CompactText(again.document), printed);
        EXPECT_EQ(python[std::size(cases) + i], python[i]);
    }
}

// Random texts of words, blanks, line ends, references, CDATA sections, comments and
// instructions: what is written reads to Python's DOM as the same nodes in the same order
// as the text read, reads to the library as the same text, and prints the same again.
TEST(XMLParse, RandomTextsKeepTheirCommentsAndInstructionsInPlace)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("python3"));
    const char* tokens[] = {"a",
                            "b c",
                            " ",
                            "  ",
                            "\n",
                            "\r\n",
                            "\r",
                            "\t",
                            "&amp;",
                            "&#13;",
                            "&#10;",
                            "&#32;",
                            "\xC3\xBC",
                            "<!--c-->",
                            "<?p?>",
                            "<?q x y?>",
                            "<!-- -->",
                            "<?xml-stylesheet h?>",
                            "<![CDATA[z]]>",
                            "<![CDATA[ ]]>",
                            "<![CDATA[\n]]>"};
    std::mt19937 random(20261216);
    std::vector<std::string> documents;
    for (int i = 0; i < 400; ++i)
    {
        std::string content;
        const int count = 1 + static_cast<int>(random() % 7);
        for (int t = 0; t < count; ++t)
            content += tokens[random() % std::size(tokens)];
        documents.push_back("<r><D>" + content + "</D></r>");
    }
    const size_t read = documents.size();
    for (size_t i = 0; i < read; ++i)
        documents.push_back(CompactText(Doc(documents[i]).document));
    const std::vector<std::string> python = PythonNodeSequences(documents);
    ASSERT_EQ(python.size(), documents.size());
    for (size_t i = 0; i < read; ++i)
    {
        SCOPED_TRACE(Escape(documents[i]) + " written " + Escape(documents[read + i]));
        EXPECT_EQ(python[read + i], python[i]);
        Doc doc(documents[i]);
        Doc again(documents[read + i]);
        EXPECT_EQ(GetElementTextValue(again.Root()->FirstChildElement(), "(none)"),
                  GetElementTextValue(doc.Root()->FirstChildElement(), "(none)"));
        EXPECT_EQ(CompactText(again.document), documents[read + i]);
    }
}

// A text changed after reading: its setter drops the places (the comments and instructions
// follow the new text in their order); a value changed directly keeps them, and one past the
// new end stands after it. Copies of the tree keep the places.
TEST(XMLParse, PlacesInsideATextChangedOrCopied)
{
    const std::string text = "<r><D><!--c-->a<?p?>bc</D></r>";
    {
        Doc doc(text);
        TiXmlElement* data = doc.Root()->FirstChildElement();
        EXPECT_FALSE(SetElementText(data, "abc", false));
        EXPECT_EQ(CompactText(doc.document), text);
        EXPECT_TRUE(SetElementTextValue(data, std::string("xyz"), false));
        EXPECT_EQ(CompactText(doc.document), "<r><D>xyz<!--c--><?p?></D></r>");
        Doc again(CompactText(doc.document));
        EXPECT_EQ(CompactText(again.document), "<r><D>xyz<!--c--><?p?></D></r>");
    }
    const struct
    {
        const char* value;
        const char* printed;
    } direct[] = {
        {"wxyz", "<r><D><!--c-->w<?p?>xyz</D></r>"},
        {"w", "<r><D><!--c-->w<?p?></D></r>"},
        {"", "<r><D><!--c--><?p?></D></r>"},
        // A place inside a character moves before it.
        {"\xE2\x82\xAC", "<r><D><!--c--><?p?>\xE2\x82\xAC</D></r>"},
    };
    for (const auto& d : direct)
    {
        Doc doc(text);
        doc.Root()->FirstChildElement()->FirstChild()->ToText()->SetValue(d.value);
        EXPECT_EQ(CompactText(doc.document), d.printed) << Escape(d.value);
    }
    Doc doc(text);
    TiXmlElement copy("copy");
    CloneNodeTree(copy, *doc.Root());
    EXPECT_EQ(CompactText(copy), "<copy><D><!--c-->a<?p?>bc</D></copy>");
    std::unique_ptr<TiXmlNode> clone(doc.Root()->Clone());
    EXPECT_EQ(CompactText(*clone), "<r><D><!--c-->a<?p?>bc</D></r>");
    // The text printed alone is the text whole.
    EXPECT_EQ(CompactText(*doc.Root()->FirstChildElement()->FirstChild()), "abc");
    // Texts condensed as earlier versions read them: the place stays beside its word.
    ReadRules condensed;
    condensed.space = TextSpace::Condensed;
    TiXmlDocument read;
    ASSERT_TRUE(ParseDocument(read, "<r>\n  a <!--c--> b <?p?>\n</r>", condensed));
    EXPECT_STREQ(read.RootElement()->GetText(), "a b");
    EXPECT_EQ(CompactText(read), "<r>a<!--c--> b<?p?></r>");
    // A text holding what reads as the reader's mark (no XML text does) keeps it, and its
    // comments follow it as before.
    Doc marked("<r><D>a&#1;<!--c-->b</D></r>");
    EXPECT_STREQ(marked.Root()->FirstChildElement()->GetText(), "a\x01"
                                                                "b");
    EXPECT_EQ(CompactText(marked.document), "<r><D>a\xEF\xBF\xBD"
                                            "b<!--c--></D></r>");
}

// How a reader takes the white space of texts: kept as written (user data), or condensed
// as earlier versions read documents from outside (each text's runs of white space one
// blank, none at either end, a blank text none) but under xml:space="preserve" and in
// CDATA sections; a comment splits neither.
TEST(XMLParse, TextsKeptOrCondensed)
{
    const struct
    {
        const char* text;
        const char* kept;      // null: no text
        const char* condensed; // null: no text
    } cases[] = {
        {"<r>\n        Brick\n      </r>", "\n        Brick\n      ", "Brick"},
        {"<r>\r\n  1800\r\n</r>", "\n  1800\n", "1800"},
        {"<r> a \t b </r>", " a \t b ", "a b"},
        {"<r>   </r>", "   ", nullptr},
        {"<r>a <!-- c --> b</r>", "a  b", "a b"},
        {"<r><!-- c -->\n  x\n</r>", "\n  x\n", "x"},
        {"<r><![CDATA[ x ]]></r>", " x ", " x "},
        {"<r xml:space=\"preserve\"> a  b </r>", " a  b ", " a  b "},
        {"<r>\xEF\xBB\xBF b </r>", "\xEF\xBB\xBF b ", "\xEF\xBB\xBF b"},
        // A reference is never layout: the blank it stands for stays.
        {"<r>&#13;</r>", "\r", "\r"},
        {"<r> &#32;\n&#x9; </r>", "  \n\t ", "  \t"},
        {"<r>\n  &#10;\n</r>", "\n  \n\n", "\n"},
        {"<r>a<?pi x?>b</r>", "ab", "ab"},
    };
    for (const auto& c : cases)
    {
        for (const TextSpace space : {TextSpace::Kept, TextSpace::Condensed})
        {
            ReadRules rules;
            rules.space = space;
            TiXmlDocument document;
            ASSERT_TRUE(ParseDocument(document, c.text, rules)) << Escape(c.text);
            const char* expected = space == TextSpace::Kept ? c.kept : c.condensed;
            const char* text = document.RootElement()->GetText();
            if (expected == nullptr)
                EXPECT_EQ(text, nullptr) << Escape(c.text);
            else
                EXPECT_EQ(text != nullptr ? std::string(text) : "(none)", expected) << Escape(c.text);
        }
    }
}

// A document type with an internal subset is kept whole (TinyXML would end the document at
// its first "]>", reading no element, without an error) and printed back; an entity the
// document refers to that cannot be given to TinyXML as plain text refuses the document
// with its reason, and one it does not refer to is no matter.
TEST(XMLParse, DocumentTypesAreReadWholeOrRefused)
{
    const std::string subset = "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\" [\n"
                               "  <!ENTITY ns_ai \"http://ns.example.com/ai/\">\n"
                               "  <!ENTITY markup \"<g/>\">\n"
                               "  <!ENTITY outside SYSTEM \"file:///etc/passwd\">\n"
                               "  <!ENTITY % parameter \"x\">\n"
                               "]>\n";
    Doc read(subset + "<svg xmlns:i=\"&ns_ai;\"><g i:k=\"1\">&ns_ai;</g></svg>");
    ASSERT_NE(read.Root(), nullptr);
    EXPECT_STREQ(read.Root()->Attribute("xmlns:i"), "http://ns.example.com/ai/");
    EXPECT_STREQ(read.Root()->FirstChildElement()->GetText(), "http://ns.example.com/ai/");
    EXPECT_EQ(CompactText(read.document).rfind(subset.substr(0, subset.size() - 1), 0), 0u);

    const struct
    {
        std::string text;
        std::string refusal;
    } refused[] = {
        {subset + "<svg>&markup;</svg>", "XML document type not read: the entity markup holds markup or references"},
        {subset + "<svg a=\"&outside;\"/>", "XML document type not read: the entity outside is external"},
        {"<!DOCTYPE svg [<!ENTITY % p SYSTEM \"p.ent\"> %p;]><svg>&declared_there;</svg>",
         "XML document type not read: the entity declared_there may be declared by a parameter entity"},
        {"<!DOCTYPE svg [<!ENTITY % p SYSTEM \"p.ent\"> %p;]><svg a=\"&declared_there;\"/>",
         "XML document type not read: the entity declared_there may be declared by a parameter entity"},
        // An entity whose text would be read again as markup with a bare "&".
        {"<!DOCTYPE svg [<!ENTITY amp2 \"a &#38; b\">]><svg>&amp2;</svg>",
         "XML document type not read: the entity amp2 holds markup or references"},
    };
    for (const auto& c : refused)
    {
        TiXmlDocument document;
        try
        {
            ParseDocument(document, c.text);
            ADD_FAILURE() << Escape(c.text) << " was read";
        }
        catch (const KXException& e)
        {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }

    // What only the external subset (never read) could declare: refused by the readers
    // that ask for it (drawings), read by the others as earlier versions read it, without
    // its "&" (logged).
    ReadRules refusing;
    refusing.refuseUndeclaredEntities = true;
    const struct
    {
        std::string text;
        const char* text0;
        const char* attribute;
    } undeclared[] = {
        {"<!DOCTYPE svg SYSTEM \"svg11.dtd\"><svg><text>Parcel&nbsp;12/3</text></svg>", "Parcelnbsp;12/3", nullptr},
        {subset + "<svg t=\"&nbsp;\"/>", nullptr, "nbsp;"},
    };
    for (const auto& c : undeclared)
    {
        try
        {
            TiXmlDocument document;
            ParseDocument(document, c.text, refusing);
            ADD_FAILURE() << Escape(c.text) << " was read";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "XML document type not read: the entity nbsp is not declared");
        }
        Doc earlier(c.text);
        ASSERT_NE(earlier.Root(), nullptr);
        if (c.text0 != nullptr)
        {
            EXPECT_STREQ(earlier.Root()->FirstChildElement()->GetText(), c.text0);
        }
        if (c.attribute != nullptr)
        {
            EXPECT_STREQ(earlier.Root()->Attribute("t"), c.attribute);
        }
    }
}

namespace
{
// A document type declaring an entity of entity bytes that the root's text refers to
// references times; padded with a comment to size bytes when that is more.
std::string Amplifying(size_t entity, size_t references, size_t size = 0)
{
    const std::string head = "<!DOCTYPE r [<!ENTITY a \"" + std::string(entity, 'A') + "\">]><r>";
    const std::string body = Repeat("&a;", static_cast<int>(references)) + "</r>";
    const size_t comment = std::string("<!---->").size();
    if (size <= head.size() + body.size() + comment)
        return head + body;
    return head + "<!--" + std::string(size - head.size() - body.size() - comment, 'p') + "-->" + body;
}
} // namespace

// The text references to a document type's entities add is bounded as XML readers bound
// their amplification: up to FreeEntityExpansion bytes whatever the document, beyond that
// EntityExpansionRatio times the document's own size; in texts and attribute values alike.
// Past the bound the document is refused with the reader's error (a KXException, which every
// reader answers with its own), checked before the text is added. A text of many "&" that
// begin no reference is read (as TinyXML reads such text, without them), in time in
// proportion to its length.
TEST(XMLParse, EntityExpansionIsBoundedByTheDocumentsSize)
{
    const std::string beyond = "XML document type not read: its entities expand to more than ";
    const struct
    {
        std::string name;
        std::string text;
        size_t expanded;     // the root's text when read
        std::string refusal; // empty: read
    } cases[] = {
        {"the free bound, whole", Amplifying(1000, 1000), 1000000, ""},
        {"past the free bound", Amplifying(1000, 1001), 0, beyond + "1000000 bytes"},
        {"five times a larger document", Amplifying(2000, 1000, 400000), 2000000, ""},
        {"past five times a larger document", Amplifying(2000, 1000, 399999), 0, beyond + "1999995 bytes"},
        {"in attribute values", "<!DOCTYPE r [<!ENTITY a \"" + std::string(1000, 'A') + "\">]><r x=\"" +
                                    Repeat("&a;", 1001) + "\"/>",
         0, beyond + "1000000 bytes"},
        {"the fuzz target's finding", KorvexTest::ReadFileBytes(KorvexTest::DataFile(
                                          "fuzz/xml/entity_text_expanding_beyond_the_bound.xml")),
         0, beyond + "1000000 bytes"},
        {"many ampersands", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>" + Repeat("&a", 200000) + "&e;</r>",
         200001, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TiXmlDocument document;
        std::string refusal;
        try
        {
            ParseDocument(document, c.text);
        }
        catch (const KXException& e)
        {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        if (c.refusal.empty())
        {
            ASSERT_NE(document.RootElement(), nullptr);
            ASSERT_NE(document.RootElement()->GetText(), nullptr);
            EXPECT_EQ(std::strlen(document.RootElement()->GetText()), c.expanded);
        }
    }
}

// Texts are printed so that XML readers take them: "&" always escaped, what XML cannot
// carry as U+FFFD, comments without "--".
TEST(XMLUtils, PrintedTextsAreXml)
{
    TiXmlElement element("e");
    element.SetAttribute("a", "&#x41;\x01");
    element.LinkEndChild(new TiXmlComment("a--b-"));
    auto* text = new TiXmlText("x\x02y\xEF\xBF\xBE");
    element.LinkEndChild(text);
    EXPECT_EQ(CompactText(element),
              "<e a=\"&amp;#x41;\xEF\xBF\xBD\"><!--a- -b- -->x\xEF\xBF\xBDy\xEF\xBF\xBD</e>");
    EXPECT_EQ(XmlTextProblem("fine \xC5\xA0\t\n\r"), "");
    EXPECT_EQ(XmlTextProblem("\x1F"), "U+001F");
    EXPECT_EQ(XmlTextProblem("\xEF\xBF\xBF"), "U+FFFF");
    EXPECT_EQ(XmlTextProblem("\xC5"), "not UTF-8");
}

// The well-formedness check costs time in proportion to the text. What would cost a parser
// time by the square of a count is refused before libxml2 reads it or as soon as it is
// declared: as many unquoted "=" in one tag as an element could have attributes, an entity
// whose text could give one element so many (char references included), namespace
// declarations in scope beyond the bound, references to entities adding more text than the
// readers' bound on it. Attribute defaults of the document type, checked
// against every attribute of every element, are not applied; the text is XML all the same.
TEST(XMLParse, WellFormednessCheckRefusesWhatWouldCostOutOfProportion)
{
    // The bound of drawings, which come from anywhere; other readers take more.
    ReadRules rules;
    rules.maxAttributes = 256;
    const std::string many = Repeat(" a=\"1\"", rules.maxAttributes + 1);
    std::string numbered;
    std::string atLimit;
    for (int i = 0; i <= rules.maxAttributes; ++i)
    {
        numbered += " a" + std::to_string(i) + "=&#34;1&#34;";
        if (i < rules.maxAttributes)
            atLimit += " a" + std::to_string(i) + "=\"1\"";
    }
    std::string declarations;
    for (int i = 0; i < 200; ++i)
        declarations += " xmlns:n" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    std::string defaults = "<!DOCTYPE svg [<!ATTLIST l";
    for (int i = 0; i < 300; ++i)
        defaults += " d" + std::to_string(i) + " CDATA \"1\"";
    defaults += ">]><svg>" + Repeat("<l/>", 100) + "</svg>";
    const std::string attributes = "more than 256 attributes in one element";
    const struct
    {
        std::string text;
        std::string problem;
    } cases[] = {
        {"<svg>\n<line" + many + "/></svg>", "line 2: " + attributes},
        {"<svg><line" + atLimit + "/></svg>", ""},
        // "=" in text, attribute values, comments, CDATA and processing instructions give no
        // element an attribute.
        {"<svg><text>" + Repeat("=", 300) + "<tspan/>" + Repeat("=", 200) + "</text></svg>", ""},
        {"<svg><a href=\"" + Repeat("x=1&amp;", 300) + "\" t='" + Repeat("=", 300) + "'/><!--" + Repeat("=", 300) +
             "--><![CDATA[" + Repeat("<a=", 300) + "]]><?p " + Repeat("=", 300) + "?></svg>",
         ""},
        {"<svg>" + Repeat("=", 300) + "<line" + many + "/></svg>", "line 1: " + attributes},
        {"<!DOCTYPE svg [\n<!ENTITY e \"&#60;line" + numbered + "/>\">]><svg>&e;</svg>", "line 2: " + attributes},
        {"<svg xmlns:p=\"u\"><p:g" + declarations + "><p:g" + declarations + "/></p:g></svg>",
         "line 1: more than 256 namespace declarations in scope"},
        {"<svg xmlns:p=\"u\">" + Repeat("<p:g" + declarations + "/>", 50) + "</svg>", ""},
        {defaults, ""},
        // libxml2 reads an entity's text again at each reference: the readers' bound on what
        // references add holds for the check as well.
        {"<!DOCTYPE svg [<!ENTITY e \"" + std::string(1000, 'x') + "\">]><svg><text>" + Repeat("&e;", 1000) +
             "</text><g a=\"&e;\"/></svg>",
         "line 1: XML document type not read: its entities expand to more than 1000000 bytes"},
        {"<!DOCTYPE svg [<!ENTITY e \"" + std::string(1000, 'x') + "\">]><svg><text>" + Repeat("&e;", 999) +
             "</text><g a=\"&e;\"/></svg>",
         ""},
    };
    KorvexTest::TempDir dir;
    for (const auto& c : cases)
    {
        EXPECT_EQ(WellFormednessProblem(c.text, rules), c.problem) << Escape(c.text.substr(0, 80));
        if (!c.problem.empty())
            continue;
        KorvexTest::WriteFileBytes(dir.File("case.xml"), c.text);
        EXPECT_EQ(KorvexTest::XmlLintComplaint(dir.File("case.xml")), "") << Escape(c.text.substr(0, 80));
    }
}

// The well-formedness check agrees with xmllint on what is XML: markup TinyXML takes as
// unknown, text beside the root, quotes left out, undeclared entities, bytes that are not in
// the declared encoding; a declared legacy encoding, namespace slips, entities of the
// document type and external entities (never loaded) are XML all the same.
TEST(XMLParse, WellFormednessAsXmllintJudgesIt)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    struct Case
    {
        std::string text;
        bool wellFormed;
    };
    const std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">" +
                               std::string("<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">") +
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">" +
                               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">" +
                               "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">" +
                               "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">" +
                               "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">" +
                               "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><r>" + Repeat("&h;", 100) + "</r>";
    const std::vector<Case> cases = {
        {"<svg/>", true},
        {"<?xml version=\"1.0\"?>\n<!-- c --><svg a=\"1\"><g/>t<![CDATA[<]]></svg><?pi x?>\n", true},
        {"<\x1a><svg/>", false},
        {"<svg><\x16></svg>", false},
        {"<![CDATA[b\r", false},
        {"", false},
        {"  ", false},
        {"<svg a=b/>", false},
        {"<svg/><svg/>", false},
        {"<svg/>text", false},
        {"<svg>&nbsp;</svg>", false},
        {"<svg>&#1;</svg>", false},
        {"<svg>caf\xE9</svg>", false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><svg>caf\xE9</svg>", true},
        {"<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><svg/>", false},
        {"<svg><!-- a -- b --></svg>", false},
        {"<svg><g inkscape:label=\"x\"/></svg>", true},
        {"<!DOCTYPE svg [<!ENTITY x \"y\">]><svg>&x;</svg>", true},
        {"<!DOCTYPE svg [<!ENTITY x SYSTEM \"/etc/passwd\">]><svg>&x;</svg>", true},
        {laughs, false},
        {Repeat("<g>", 300) + Repeat("</g>", 300), false},
    };
    KorvexTest::TempDir dir;
    for (const Case& c : cases)
    {
        const std::string problem = WellFormednessProblem(c.text);
        EXPECT_EQ(problem.empty(), c.wellFormed) << Escape(c.text.substr(0, 80)) << ": " << problem;
        // Names as the library writes them change nothing for these.
        EXPECT_EQ(WrittenXmlProblem(c.text).empty(), c.wellFormed) << Escape(c.text.substr(0, 80));
        if (!c.wellFormed)
        {
            EXPECT_EQ(problem.rfind("line ", 0), 0u) << problem;
        }
        KorvexTest::WriteFileBytes(dir.File("case.xml"), c.text);
        EXPECT_EQ(KorvexTest::XmlLintComplaint(dir.File("case.xml")).empty(), c.wellFormed)
            << Escape(c.text.substr(0, 80));
    }
    // Large texts go through in pieces, past the 10 MB the parser looks back at most; an
    // error far in is found and placed.
    const std::string large = "<svg>\n" + Repeat("<line x1=\"1\" y1=\"2\"/>\n", 700000) + "</svg>";
    ASSERT_GT(large.size(), 12000000u);
    EXPECT_EQ(WellFormednessProblem(large), "");
    EXPECT_EQ(WellFormednessProblem(large.substr(0, large.size() - 3) + "g>").rfind("line 700002: ", 0), 0u);
}
