/*
 * Checks how IFCUserData reshapes a tree when it is built over an existing node, and how Parse
 * merges XML text into the data already held. The post-processing tests build a view over a
 * document's root and then look at that same root, since the constructor edits the nodes in place.
 * The parsing tests feed one object several texts in turn, so each result depends on the calls
 * before it. Trees are compared as text, either printed in full or shortened to one line by
 * Outline.
 */
#include "IFCUserDataTestSupport.h"
#include "model/IFCUserData.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace IFCTest;

// A count of zero or less gives an empty string. The nesting case uses it to build 300 opening
// tags and the 300 closing tags that match them.
std::string Repeat(const std::string& piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The names of the root's child elements, with "Updated" texts, as one line.
std::string Outline(const TiXmlNode* root)
{
    std::string outline;
    for (const TiXmlElement* child = root->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
    {
        // The separator goes in front of a name only once something has been written, so the line
        // has no space at either end.
        outline += outline.empty() ? "" : " ";
        outline += child->ValueStr();
        // A set shows the text of its first child element, which is its name in these inputs,
        // while an Updated element shows its own text. Joining both lookups with an empty default
        // serves the two shapes with one expression. Other elements get "[]" only when they have
        // no child node, so a bare name such as Extra means that the element has content.
        if (child->ValueStr() == "Updated" || child->ValueStr() == "IFCPropertySet")
            outline += "(" + KXXMLUtils::GetElementTextValue(child->FirstChildElement(), "") +
                       KXXMLUtils::GetElementTextValue(child, "") + ")";
        else if (child->FirstChild() == nullptr)
            outline += "[]";
    }
    return outline;
}

TEST(IFCUserDataPostProcess, WrappersAreEmptiedIntoTheRootAndTheNewestTimeStays)
{
    Doc doc(Fixture("ifc_merge_wrappers.xml"));
    IFCUserData data(*doc.Root());
    // The wrappers stay in their places as empty elements, and what they held follows the root's
    // own children in the order of the wrappers. The single time comes last.
    EXPECT_EQ(Outline(doc.Root()), "IFCPropertySet(Kept) IFCProperties[] Other[] IFCProperties[] IFD1roperties[] "
                                   "IFCPropertySet(FromFirst) Extra IFCPropertySet(FromSecond) Alike[] "
                                   "Updated(2021-05-05 08:00:00)");
    // Running it again changes nothing.
    const std::string once = Print(doc.Root());
    // A second view over the same root runs the post-processing on its own output, so this fails
    // if a step adds another time or moves a node again.
    IFCUserData again(*doc.Root());
    EXPECT_EQ(Print(doc.Root()), once);
}

TEST(IFCUserDataPostProcess, TheRootKeepsOneUpdatedHoldingTheNewestTime)
{
    struct Case
    {
        const char* root;
        const char* outline;
    };
    // Position matters as well as value. A root that already has a time keeps the element where
    // the first one stood, as in "Updated(2023) a[]", while a root without one gets it after all
    // other children.
    const Case cases[] = {
        {"<r/>", "Updated()"},
        {"<r><IFCProperties/></r>", "IFCProperties[] Updated()"},
        // The first wrapper time counts even when empty; a later, greater one wins.
        {"<r><IFCProperties><Updated/></IFCProperties><IFCProperties><Updated>2001</Updated></IFCProperties></r>",
         "IFCProperties[] IFCProperties[] Updated(2001)"},
        // The root's own time stays when it is newer, and is replaced when it is older or empty.
        {"<r><Updated>2030-01-01 00:00:00</Updated><IFCProperties><Updated>2021</Updated></IFCProperties></r>",
         "Updated(2030-01-01 00:00:00) IFCProperties[]"},
        {"<r><Updated>2019</Updated><IFCProperties><Updated>2021</Updated></IFCProperties></r>",
         "Updated(2021) IFCProperties[]"},
        {"<r><Updated/><IFCProperties><Updated>2021</Updated></IFCProperties></r>", "Updated(2021) IFCProperties[]"},
        // Several root times (merged data brings its own) become one, the newest.
        {"<r><Updated>2019</Updated><a/><Updated>2023</Updated><Updated>2020</Updated></r>", "Updated(2023) a[]"},
        // A wrapper inside a wrapper is emptied when the visit reaches it at the end.
        {"<r><IFCProperties><IFCProperties><Updated>2024</Updated><b/></IFCProperties></IFCProperties></r>",
         "IFCProperties[] IFCProperties[] b[] Updated(2024)"},
    };
    for (const Case& c : cases)
    {
        // Each case needs its own document because building the view rewrites the tree.
        Doc doc(c.root);
        IFCUserData data(*doc.Root());
        EXPECT_EQ(Outline(doc.Root()), c.outline) << c.root;
    }
}

TEST(IFCUserDataParse, MergesSetsAndReplacesPropertiesWhole)
{
    IFCUserData data;
    // The expected result is 0, the value Parse gives for success. ASSERT is used because the
    // later steps build on the data merged here.
    ASSERT_EQ(data.Parse("<IFC><IFCPropertySet><Name>A</Name><IFCEntities><IFCEntity>IfcWall</IFCEntity></IFCEntities>"
                         "<IFCProperty Type='ListValue' Custom='1'><Name>P</Name><ListValue>1</ListValue></IFCProperty>"
                         "<IFCProperty><Name>Q</Name></IFCProperty></IFCPropertySet>"
                         "<Updated>2020</Updated></IFC>"),
              0);
    // The root element is named x here and the text ends in a line break and spaces. Neither may
    // stop the merge: the root's name is not compared, and white space after the last node is
    // allowed.
    ASSERT_EQ(data.Parse("<x><IFCPropertySet><Name>A</Name><IFCEntities><IFCEntity>IfcSlab</IFCEntity></IFCEntities>"
                         "<IFCProperty Type='BoundedValue'><Name>P</Name><LowerBoundValue>2</LowerBoundValue>"
                         "</IFCProperty></IFCPropertySet>"
                         "<IFCPropertySet><Name>B</Name></IFCPropertySet><Updated>2021</Updated></x>\n  "),
              0);
    // Set A is found by name, so its entity list becomes IfcSlab and property P is replaced in
    // place. P's old ListValue goes and its Type is overwritten, but the Custom attribute, which
    // the new P lacks, survives. Q is not mentioned in the second text and stays, and B is
    // appended. Both times remain, 2020 and 2021, so parsing alone does not reduce them to one.
    EXPECT_EQ(Print(data.GetRootNode()),
              "<IFC><IFCPropertySet><Name>A</Name><IFCEntities><IFCEntity>IfcSlab</IFCEntity></IFCEntities>"
              "<IFCProperty Type=\"BoundedValue\" Custom=\"1\"><Name>P</Name><LowerBoundValue>2</LowerBoundValue>"
              "</IFCProperty><IFCProperty><Name>Q</Name></IFCProperty></IFCPropertySet>"
              "<Updated>2020</Updated><IFCPropertySet><Name>B</Name></IFCPropertySet><Updated>2021</Updated></IFC>");
    // The text is UTF-8 whatever its declaration says.
    ASSERT_EQ(data.Parse("<?xml version='1.0' encoding='ISO-8859-2'?>"
                         "<IFC><IFCPropertySet><Name>\xC5\xA0</Name></IFCPropertySet></IFC>"),
              0);
    // The bytes C5 A0 are U+0160 in UTF-8 but two characters in ISO-8859-2, so a parser that
    // followed the declaration would give a different name. The index is 2 because A and B come
    // first.
    EXPECT_EQ(data.GetPropertySet(2).GetPropertySetName(), L"\u0160");
    EXPECT_EQ(data.GetPropertySetsCount(), 3);
}

TEST(IFCUserDataParse, BadTextChangesNothing)
{
    // Text after the last node, nesting too deep to parse safely, or markup TinyXML takes
    // that is no XML.
    const std::pair<std::string, int> refused[] = {
        {"<IFC><IFCPropertySet><Name>Z</Name><-->ke/></IFCPropertySet></IFC>", TiXmlBase::TIXML_ERROR},
        {"<IFC><IFCPropertySet><Name a=b>Z</Name></IFCPropertySet></IFC>", TiXmlBase::TIXML_ERROR},
        {"<IFC><IFCPropertySet><Name>Z</Name></IFCPropertySet></IFC>junk", -1},
        {"<IFC><IFCPropertySet><Name>Z</Name></IFCPropertySet></IFC> \n x<b/>", -1},
        {"<IFC/>&amp;", -1},
        {Repeat("<a>", 300) + "<IFCPropertySet><Name>Z</Name></IFCPropertySet>" + Repeat("</a>", 300),
         TiXmlBase::TIXML_ERROR},
    };
    // Malformed text: TinyXML's own error id.
    const std::string malformed[] = {
        "<IFC><IFCPropertySet><Name>Z</Name></IFC>",
        "<IFC><IFCPropertySet x='1' x='2'><Name>Z</Name></IFCPropertySet></IFC>",
        "<IFC><IFCPropertySet><Name>Z</Name></IFCPropertySet></IFC><b>",
        "",
        "junk",
        "<IFC",
        "<IFC><!-- </IFC>",
    };
    // One object takes all the texts below, so a partial merge left by any of them would also show
    // in the comparisons that follow.
    IFCUserData data;
    ASSERT_EQ(data.Parse("<IFC><IFCPropertySet><Name>A</Name></IFCPropertySet></IFC>"), 0);
    const std::string before = Print(data.GetRootNode());
    for (const auto& [text, result] : refused)
    {
        // The message is cut to 60 characters because the deeply nested text is more than 2000
        // characters long.
        EXPECT_EQ(data.Parse(text.c_str()), result) << text.substr(0, 60);
        EXPECT_EQ(Print(data.GetRootNode()), before);
    }
    for (const std::string& text : malformed)
    {
        // TinyXML parses the same text on its own to supply the expected error id, so no ids are
        // written into the test.
        TiXmlDocument plain;
        plain.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        // Without this check a text that TinyXML accepts would give id 0, and the next line would
        // then expect success.
        ASSERT_TRUE(plain.Error()) << text;
        EXPECT_EQ(data.Parse(text.c_str()), plain.ErrorId()) << text;
        EXPECT_EQ(Print(data.GetRootNode()), before);
    }
    EXPECT_NE(data.Parse(nullptr), 0);
    // Texts without an element merge nothing, and succeed.
    EXPECT_EQ(data.Parse("<!-- no data -->"), 0);
    EXPECT_EQ(data.Parse("<?xml version='1.0'?>  "), 0);
    // The comment and the bare declaration return 0 yet must leave the tree as it was, just like
    // the refused texts.
    EXPECT_EQ(Print(data.GetRootNode()), before);
}
} // namespace
