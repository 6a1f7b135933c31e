/*
 * Checks the thermal XML writer from single attributes up to whole documents. Tables of numbers go
 * straight to the attribute functions; the other tests fill a GeometryConvertorContext, let
 * WriteXml turn it into text and examine that text as bytes, as picked lines or through xmllint.
 * The last test goes the other way and reads stored documents back with the library's own parser.
 * The tests share helpers and a ready-made context but no state, so they can run in any order. The
 * stored documents must match OrdinaryContext, and several expectations rely on the order of its
 * blocks.
 */
#include "geometry/ThermalXml.h"
#include "geometry/GeometryConvertorContext.h"

#include "Exceptions.h"
#include "TestSupport.h"
#include "ThermalTestBoxes.h"
#include "XmlLayouts.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using ThermalTest::MakeBlock;
using ThermalTest::MakeBoundary;

namespace
{

// Starts from an empty string because WriteXml appends to what it is given, so the result is the
// document alone.
std::string Xml(const GeometryConvertorContext& context, bool boundaryConditions)
{
    std::string text;
    context.WriteXml(text, boundaryConditions);
    return text;
}

// xmllint's verdict on a document: its output, empty when it took the document.
std::string XmllintErrors(const std::string& xml)
{
    // xmllint runs as a separate program and reads a file, so the text has to be on disk before
    // the command starts.
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("mesh.xml"), xml);
    // With --noout xmllint does not echo the document, which leaves its messages as the output.
    const KorvexTest::CommandResult result =
        KorvexTest::RunCommand({"xmllint", "--noout", dir.File("mesh.xml")});
    // The exit code decides, not the output: a failure that prints nothing still gives a text such
    // as "exit 1: ", so it cannot pass for the empty string that means success.
    return result.exitCode == 0 ? std::string()
                                : "exit " + std::to_string(result.exitCode) + ": " + result.output;
}

// Returns what xmllint prints for the expression, with the line end it puts after the result;
// callers therefore expect a closing "\n". A failed command is recorded as a test failure, but the
// output is still returned.
std::string Xpath(const std::string& xml, const std::string& expression)
{
    KorvexTest::TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("mesh.xml"), xml);
    const KorvexTest::CommandResult result =
        KorvexTest::RunCommand({"xmllint", "--xpath", expression, dir.File("mesh.xml")});
    EXPECT_EQ(0, result.exitCode) << expression << ": " << result.output;
    return result.output;
}

// Two composites: blocks of which one is flat, boundaries on both sides of both, the
// climate settings and two periods per side.
GeometryConvertorContext OrdinaryContext()
{
    GeometryConvertorContext context;
    context.project_name = "Rodinný dům";
    context.signer = "Korvex";
    Block3D wall = MakeBlock({0, 0, 0}, {10000, 20000, 30000}, "Beton");
    // The stored two_composites.xml is compared with this context byte for byte, and
    // DocumentsReadBackAlikeInEveryForm looks for "lambda=1,58" in it, so a changed value here has
    // to be changed there too.
    wall.lambda = 1.58;
    wall.mju = 23;
    wall.density = 2400;
    wall.sd = 0.0125;
    wall.r = 0.19;
    wall.cp = 1020;
    wall.color = 0x7F8080;
    context.blocks.push_back(wall);
    // Both x bounds are 0, so this block has no volume. It sits at index 1 on purpose of the
    // indexes used elsewhere: blocks[0] is the wall and blocks[2] the insulation, and tests that
    // alter a block they expect in the output must pick one of those two.
    context.blocks.push_back(MakeBlock({0, 0, 0}, {0, 20000, 30000}, "Plochý"));
    Block3D insulation = MakeBlock({-1500, 0, -2500}, {0, 20000, 30000}, "Polystyren");
    insulation.lambda = 0.039;
    insulation.mju = 40;
    insulation.emissivity1 = 0.85;
    // The top byte 12 lies outside the red, green and blue part; BlocksWithoutVolumeAreLeftOut
    // shows that the writer puts C8 in its place.
    insulation.color = 0x12FFFF00;
    context.blocks.push_back(insulation);
    // The keys are not the names in the document: City, for one, comes out as the attribute
    // Lokalita of the second Block3DGroup.
    context.thermal_properties = {{"Country", "Česká republika"}, {"City", "Praha"}, {"Altitude", "235"},
                                  {"ExteriorTemperature", "-13"}, {"RhClass", "2"},  {"Unused", "x"}};
    // A boundary names its composite by the index stored in its material field, so each round adds
    // one entry to sandwich_properties and boundaries that carry the same index. The outside faces
    // lie at x = -1500 and -1501, the inside ones both at 10000.
    for (int composite = 0; composite < 2; ++composite)
    {
        SandwichProperties properties;
        properties.external.conditions["January"] = {{"days", 31}, {"Te", -2.4}, {"Rse", 0.04}, {"Rh", 81.2}};
        properties.external.conditions["Projected"] = {{"Te", -13}, {"Rse", 0.04}, {"Rh", 84}};
        properties.external.safety_rh_margin = 5;
        properties.internal.conditions["Projected"] = {
            {"Te", 21}, {"Rse", 0.13}, {"RseSummer", 0.25}, {"Rh", 50}};
        properties.internal.rhsicr = 0.8;
        context.sandwich_properties.push_back(properties);
        context.outside_boundaries.push_back(
            MakeBoundary({-1500 - composite, 0, 0}, {-1500 - composite, 20000, 30000}, composite));
        context.inside_boundaries.push_back(MakeBoundary({10000, 0, 0}, {10000, 20000, 30000}, composite));
    }
    // Not flat, and naming no composite: neither is written.
    context.outside_boundaries.push_back(MakeBoundary({0, 0, 0}, {1, 1, 1}, 0));
    // This one is flat in x and fails on its composite alone: 5 is past the valid indexes 0 and 1.
    // The cube before it names composite 0 and fails on its shape alone, so each rule is tested by
    // itself.
    context.inside_boundaries.push_back(MakeBoundary({0, 0, 0}, {0, 1, 1}, 5));
    return context;
}

// The rules in the table: a decimal comma, halves rounded away from zero, trailing zeros dropped
// and no minus sign before a result of zero.
TEST(ThermalXml, DecimalAttributes)
{
    struct Case
    {
        double value;
        int decimals;
        const char* written;
    };
    // At 3 decimals 2.9996 rounds to 3,000 and is cut to "3", and -0.0004 rounds to zero and loses
    // its sign. 30.5 at 0 decimals gives 31, where rounding halves to even would give 30. The last
    // two values exceed the range of int64_t, so the digits cannot come from a plain conversion to
    // that type.
    const Case cases[] = {
        {0.5, 3, "0,5"},
        {-12.34567, 3, "-12,346"},
        {2.9996, 3, "3"},
        {-0.0004, 3, "0"},
        {30.5, 0, "31"},
        {-30.5, 0, "-31"},
        {0.0, 3, "0"},
        {-0.0, 3, "0"},
        {1020.0, 3, "1020"},
        {0.0125, 3, "0,013"},
        {81.2, 3, "81,2"},
        {1.23456789, 12, "1,23456789"}, // at most 8 decimals
        {1.5, -2, "2"},                 // fewer than none: none
        {1e20, 3, "100000000000000000000"},
        {-9.5e18, 0, "-9500000000000000000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        // The string is not empty beforehand, so the comparison also proves that the function
        // appends, beginning with a space.
        std::string text = "<";
        ThermalXml::AppendDecimalAttribute(text, "v", c.value, c.decimals);
        EXPECT_EQ(std::string("< v=\"") + c.written + "\"", text);
    }
    std::string huge;
    ThermalXml::AppendDecimalAttribute(huge, "v", -std::numeric_limits<double>::max(), 3);
    // The first 25 characters are the five of the opening, from the space to the minus sign, and
    // the first 20 digits.
    EXPECT_EQ(" v=\"-17976931348623157081", huge.substr(0, 25));
    // The 6 are the space, v, the equals sign, two quotes and the minus sign.
    EXPECT_EQ(309u + 6u, huge.size()); // all 309 digits, nothing cut off
}

// A number that is no number has no form in the document: refused, as the JSON writer
// refuses it, never written as 0. A block taken over from the input and the conditions of
// a side reach the writer as they are.
TEST(ThermalXml, NumbersThatAreNoNumbersAreRefused)
{
    const double infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        double value;
        const char* message;
    } values[] = {
        {std::numeric_limits<double>::quiet_NaN(), "The thermal XML cannot hold the number NaN of v"},
        {infinity, "The thermal XML cannot hold the number infinity of v"},
        {-infinity, "The thermal XML cannot hold the number -infinity of v"},
    };
    for (const auto& v : values)
    {
        std::string text = "<";
        try
        {
            // Returning at all is the failure, and the text then shows what was written. The
            // failure does not end the loop, so the remaining values are still tried.
            ThermalXml::AppendDecimalAttribute(text, "v", v.value, 3);
            ADD_FAILURE() << text;
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), v.message);
        }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        const char* what;
        // Each function spoils one value that would otherwise be written: blocks[2] rather than
        // the flat blocks[1], and a condition of a composite that has boundaries.
        std::function<void(GeometryConvertorContext&)> spoil;
        // The message names the attribute as the document spells it, not the field:
        // safety_rh_margin is reported as safetyRhMargin.
        const char* message;
    } contexts[] = {
        {"block lambda", [&](GeometryConvertorContext& c) { c.blocks[0].lambda = nan; },
         "The thermal XML cannot hold the number NaN of lambda"},
        {"block cp", [&](GeometryConvertorContext& c) { c.blocks[2].cp = -infinity; },
         "The thermal XML cannot hold the number -infinity of cp"},
        {"condition",
         [&](GeometryConvertorContext& c)
         { c.sandwich_properties[1].internal.conditions["Projected"]["Rh"] = infinity; },
         "The thermal XML cannot hold the number infinity of Rh"},
        {"side",
         [&](GeometryConvertorContext& c) { c.sandwich_properties[0].external.safety_rh_margin = nan; },
         "The thermal XML cannot hold the number NaN of safetyRhMargin"},
    };
    for (const auto& c : contexts)
    {
        SCOPED_TRACE(c.what);
        // A new context for each case, since a bad number left from the case before could be met
        // first and give the wrong message.
        GeometryConvertorContext context = OrdinaryContext();
        c.spoil(context);
        std::string text;
        try
        {
            // Boundary conditions are switched on because two of the cases spoil values that
            // belong to the boundary sides.
            context.WriteXml(text, true);
            ADD_FAILURE() << text;
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The value is a whole number counted in units of the last decimal: 12345 with 4 decimals is
// 1,2345, and 7 is padded with zeros to 0,0007.
TEST(ThermalXml, FixedAttributes)
{
    struct Case
    {
        int64_t value;
        int decimals;
        const char* written;
    };
    // INT64_MIN has no positive counterpart in int64_t, so its digits cannot be had by simply
    // negating it. With 9 decimals asked for, the comma is placed as for 8, so the digits of
    // 123456789 all stay and give 1,23456789.
    const Case cases[] = {
        {12345, 4, "1,2345"},
        {10000, 4, "1"},
        {-5000, 4, "-0,5"},
        {7, 4, "0,0007"},
        {0, 4, "0"},
        {-10, 4, "-0,001"},
        {INT64_MAX, 4, "922337203685477,5807"},
        {INT64_MIN, 4, "-922337203685477,5808"},
        {123, 0, "123"},
        {123456789, 9, "1,23456789"}, // at most 8 decimals
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        std::string text;
        ThermalXml::AppendFixedAttribute(text, "xMin", c.value, c.decimals);
        EXPECT_EQ(std::string(" xMin=\"") + c.written + "\"", text);
    }
}

TEST(ThermalXml, GoldenDocuments)
{
    // Stops here when the program is missing; otherwise every document below would be reported as
    // faulty.
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    struct Case
    {
        const char* file;
        GeometryConvertorContext context;
        bool boundaryConditions;
    };
    // The empty context is written with and without boundary conditions, which fixes the frame of
    // the document for both settings when there is nothing to fill it.
    const Case cases[] = {
        {"geometry/empty_context.xml", GeometryConvertorContext(), false},
        {"geometry/empty_context_with_boundary_conditions.xml", GeometryConvertorContext(), true},
        {"geometry/two_composites.xml", OrdinaryContext(), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string xml = Xml(c.context, c.boundaryConditions);
        // The comparison is by bytes, so indentation, attribute order and line ends count. An
        // intended change of the output needs new data files, two of which
        // DocumentsReadBackAlikeInEveryForm reads as well.
        EXPECT_EQ(KorvexTest::ReadFileBytes(KorvexTest::DataFile(c.file)), xml);
        EXPECT_EQ("", XmllintErrors(xml));
    }
}

TEST(ThermalXml, WriteXmlAppendsAndReturnsTheText)
{
    const GeometryConvertorContext context;
    std::string text = "kept";
    std::string& returned = context.WriteXml(text, false);
    // Equal addresses show that the caller's own string comes back, not a copy of it.
    EXPECT_EQ(&text, &returned);
    EXPECT_EQ("kept<?xml", text.substr(0, 9));
}

// The lines of text that contain needle.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line end and is then taken up to the end of the text.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
        // Steps over the line end. For "a\nb" the start goes 0, 2, 4 and the loop ends; a line end
        // at the very end of the text adds no empty line.
        start = end + 1;
    }
    return lines;
}

TEST(ThermalXml, BlocksWithoutVolumeAreLeftOut)
{
    struct Case
    {
        const char* name;
        Block3D block;
        const char* line; // null: not written
    };
    // Bounds of 10000, 20000 and 30000 come out as 1, 2 and 3. The name is expected twice in the
    // line, as materialName and as materialID.
    Block3D orange = MakeBlock({0, 0, 0}, {10000, 20000, 30000}, "A");
    orange.color = 0xFF8000;
    Block3D white = MakeBlock({-5000, 0, 0}, {5000, 1, 1}, "B");
    // -1 has all bits set: the lower three bytes stay as FFFFFF and the top byte is replaced,
    // giving C8FFFFFF.
    white.color = -1;
    const Case cases[] = {
        {"1 x 2 x 3 at the origin, colour FF8000", orange,
         "\t\t<Block3D materialName=\"A\" xMin=\"0\" xMax=\"1\" yMin=\"0\" yMax=\"2\" zMin=\"0\" zMax=\"3\" "
         "lambda=\"0\" mju=\"0\" emissivity1=\"0,9\" emissivity2=\"0,9\" density=\"0\" Sd=\"0\" R=\"0\" "
         "cp=\"0\" "
         "color=\"#C8FF8000\" materialID=\"A\" />"},
        {"colour with a top byte", white,
         "\t\t<Block3D materialName=\"B\" xMin=\"-0,5\" xMax=\"0,5\" yMin=\"0\" yMax=\"0,0001\" zMin=\"0\" "
         "zMax=\"0,0001\" lambda=\"0\" mju=\"0\" emissivity1=\"0,9\" emissivity2=\"0,9\" density=\"0\" "
         "Sd=\"0\" "
         "R=\"0\" cp=\"0\" color=\"#C8FFFFFF\" materialID=\"B\" />"},
        {"zero x extent", MakeBlock({5, 0, 0}, {5, 10, 10}, "C"), nullptr},
        {"zero z extent", MakeBlock({0, 0, 5}, {10, 10, 5}, "C"), nullptr},
        {"empty box", Block3D(), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GeometryConvertorContext context;
        context.blocks.push_back(c.block);
        const std::string xml = Xml(context, false);
        // The space after the name keeps the enclosing Block3DGroup elements out of the result.
        const std::vector<std::string> lines = LinesWith(xml, "<Block3D ");
        if (c.line == nullptr)
        {
            EXPECT_TRUE(lines.empty());
            // Each written block has a comment with its name, and a block left out must not leave
            // that comment behind. The searched text stops before the accented letter.
            EXPECT_TRUE(LinesWith(xml, "Blok materi").empty());
        }
        else
        {
            EXPECT_EQ(std::vector<std::string>{c.line}, lines);
        }
    }
}

TEST(ThermalXml, BoundaryGroupsTakeTheColoursInTurn)
{
    GeometryConvertorContext context;
    // The composites have to exist before boundaries can name them; their sides keep the default
    // values, hence the zeros in the expected lines.
    context.sandwich_properties.resize(4);
    for (int composite = 0; composite < 4; ++composite)
    {
        context.outside_boundaries.push_back(MakeBoundary({0, 0, 0}, {0, 10, 10}, composite));
        if (composite != 2) // the third composite has no inside boundary
            context.inside_boundaries.push_back(MakeBoundary({9, 0, 0}, {9, 10, 10}, composite));
    }
    const std::string xml = Xml(context, true);
    // Outside comes before inside within each composite, although the two lists are filled
    // separately. The suffix is the composite's index, with none for index 0, and a gap does not
    // shift it: the last inside group is _3, not _2. Composite 3 begins again with the first two
    // colours.
    EXPECT_EQ(
        (std::vector<std::string>{
            "\t\t<Boundary3DGroup ID=\"Vnější\" IsInternal=\"False\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c8616d8c\">",
            "\t\t<Boundary3DGroup ID=\"Vnitřní\" IsInternal=\"True\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c88dc890\">",
            "\t\t<Boundary3DGroup ID=\"Vnější_1\" IsInternal=\"False\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c8465064\">",
            "\t\t<Boundary3DGroup ID=\"Vnitřní_1\" IsInternal=\"True\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c883fca2\">",
            "\t\t<Boundary3DGroup ID=\"Vnější_2\" IsInternal=\"False\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c8655cfc\">",
            "\t\t<Boundary3DGroup ID=\"Vnější_3\" IsInternal=\"False\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c8616d8c\">",
            "\t\t<Boundary3DGroup ID=\"Vnitřní_3\" IsInternal=\"True\" safetyRhMargin=\"0\" Rhsicr=\"0\" "
            "color=\"#c88dc890\">",
        }),
        LinesWith(xml, "<Boundary3DGroup"));
    EXPECT_EQ("", XmllintErrors(xml));
}

TEST(ThermalXml, ConditionPeriodsInTheirOrder)
{
    GeometryConvertorContext context;
    SandwichProperties properties;
    // 10.5 days become 11, as days are written without decimals; 3.25 stays 3,25; and 0.0004
    // rounds to 0 at three decimals.
    properties.external.conditions["period3"] = {{"days", 10.5}, {"Te", 3.25}, {"Sd", 0.0004}};
    properties.external.conditions["October"] = {{"Rh", 77}, {"Other", 1}};
    properties.external.conditions["period10"] = {{"Te", 1}}; // no element of its own
    context.sandwich_properties.push_back(properties);
    context.outside_boundaries.push_back(MakeBoundary({0, 0, 0}, {0, 10, 10}, 0));
    const std::string xml = Xml(context, true);
    // October precedes period3 although it was added after it. Values that were not given are
    // written as 0, and the unknown key Other leaves no trace.
    EXPECT_EQ((std::vector<std::string>{
                  "\t\t\t<Oktober days=\"0\" Te=\"0\" Rse=\"0\" RseSummer=\"0\" Sd=\"0\" Rh=\"77\" />",
                  "\t\t\t<obdobi3 days=\"11\" Te=\"3,25\" Rse=\"0\" RseSummer=\"0\" Sd=\"0\" Rh=\"0\" />",
              }),
              LinesWith(xml, "days="));
    const std::size_t opening = xml.find("<Boundary3DGroup");
    // The October line must follow the group's opening line directly, so nothing at all is written
    // in place of period10.
    EXPECT_EQ(xml.find('\n', opening) + 1, xml.find("\t\t\t<Oktober"));
}

TEST(ThermalXml, BoundaryNormalsFollowTheFlatAxis)
{
    struct Case
    {
        const char* name;
        Boundary3D boundary;
        const char* normal; // null: not written
    };
    // The normal is the number of the flat axis, 1 for x, 2 for y and 3 for z. When two axes are
    // flat the first one counts, so zero x and y extents give 1. The last case is flat but names
    // composite -1, which keeps it out.
    const Case cases[] = {
        {"zero x and y extents", MakeBoundary({1, 1, 0}, {1, 1, 10}, 0), "normal=\"1\""},
        {"zero x extent", MakeBoundary({1, 0, 0}, {1, 10, 10}, 0), "normal=\"1\""},
        {"zero y extent", MakeBoundary({0, 1, 0}, {10, 1, 10}, 0), "normal=\"2\""},
        {"zero z extent", MakeBoundary({0, 0, 1}, {10, 10, 1}, 0), "normal=\"3\""},
        {"not flat", MakeBoundary({0, 0, 0}, {10, 10, 10}, 0), nullptr},
        {"no composite", MakeBoundary({1, 0, 0}, {1, 10, 10}, -1), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GeometryConvertorContext context;
        context.sandwich_properties.resize(1);
        context.inside_boundaries.push_back(c.boundary);
        const std::vector<std::string> lines = LinesWith(Xml(context, true), "<Boundary3D ");
        if (c.normal == nullptr)
        {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Must stop the test when the count is wrong, because the next line reads the first
        // element.
        ASSERT_EQ(1u, lines.size());
        // The leading space and the closing " />" tie the match to a whole attribute at the end of
        // the element.
        EXPECT_NE(std::string::npos, lines[0].find(std::string(" ") + c.normal + " />"));
    }
}

TEST(ThermalXml, OutsideTextsCannotBreakTheDocument)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    // Holds the characters with a meaning in markup, both kinds of quotes, and runs of two and
    // three hyphens, which XML forbids inside comments.
    const std::string hostile = "Q&A <b> \"x\" -- a--->'";
    GeometryConvertorContext context = OrdinaryContext();
    context.project_name = "Projekt " + hostile;
    // The added hyphen puts one at the very end of the name, where it could run into the closing
    // of the comment.
    context.signer = "Signer " + hostile + "-";
    context.blocks[0].material_name = "Beton " + hostile;
    // A raw tab in an attribute value is read back as a space, so the tab survives the comparison
    // below only if it was written as a character reference.
    context.thermal_properties["City"] = "Město " + hostile + "\tTab";
    const std::string xml = Xml(context, true);
    ASSERT_EQ("", XmllintErrors(xml));
    // Reading the values back through a parser shows that the escaping loses nothing. The project
    // name is expected on both the root and the first group, the material name as both name and
    // ID.
    EXPECT_EQ(context.project_name + "|" + context.project_name + "|" + context.blocks[0].material_name +
                  "|" + context.blocks[0].material_name + "|" + context.thermal_properties["City"] + "\n",
              Xpath(xml, "concat(/MeshBlock3D/@name, '|', /MeshBlock3D/Block3DGroup[1]/@name, '|', "
                         "//Block3D[1]/@materialName, '|', //Block3D[1]/@materialID, '|', "
                         "/MeshBlock3D/Block3DGroup[2]/@Lokalita)"));
    // Comments keep the names readable: every hyphen pair broken, nothing else changed.
    EXPECT_NE(std::string::npos, xml.find("Exporter: 'Signer Q&A <b> \"x\" - - a- - ->'-'-->"));
    // The name itself ends in an apostrophe, so two of them stand before the end of the comment.
    // Characters such as & and < stay unescaped here, as comments allow them.
    EXPECT_NE(std::string::npos, xml.find("Blok materiálu 'Beton Q&A <b> \"x\" - - a- - ->''-->"));

    // Ordinary names stay byte for byte as they are.
    const GeometryConvertorContext ordinary = OrdinaryContext();
    const std::string plain = Xml(ordinary, false);
    EXPECT_NE(std::string::npos, plain.find("<MeshBlock3D name=\"Rodinný dům\""));
}

TEST(ThermalXml, BytesThatAreNoTextStayOutOfTheDocument)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    GeometryConvertorContext context = OrdinaryContext();
    // The literal is split because a hex escape takes in every hex digit after it: "\x01b" would
    // be one character. The five bytes are a, 01, b, FF and c; 01 is a control character XML does
    // not allow, and FF cannot occur in UTF-8.
    context.project_name = std::string("a\x01"
                                       "b\xFF"
                                       "c",
                                       5);
    // C3 opens a two-byte UTF-8 sequence, and here the text ends before its second byte.
    context.signer = std::string("s\x02\xC3", 3);
    context.blocks[0].material_name = std::string("m\x1Fn", 3);
    const std::string xml = Xml(context, true);
    EXPECT_EQ("", XmllintErrors(xml));
    // Each bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8, while the letters around it
    // stay in place.
    EXPECT_EQ("a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\n",
              Xpath(xml, "string(/MeshBlock3D/@name)"));
}

// Names far longer than usual must come out complete in every attribute that carries them, with no
// fixed length cutting them off.
TEST(ThermalXml, LongNamesAreWrittenWhole)
{
    GeometryConvertorContext context = OrdinaryContext();
    const std::string name(5000, 'n');
    context.blocks[0].material_name = name;
    context.thermal_properties["City"] = std::string(3000, 'c');
    const std::string xml = Xml(context, true);
    EXPECT_NE(std::string::npos, xml.find("materialName=\"" + name + "\""));
    EXPECT_NE(std::string::npos, xml.find("materialID=\"" + name + "\" />"));
    EXPECT_NE(std::string::npos, xml.find("Lokalita=\"" + std::string(3000, 'c') + "\""));
}
} // namespace

namespace
{
// Every element of a thermal document with its attributes (namespace declarations, which
// XML readers take for no attribute, left out), and those that read as numbers (a decimal
// comma as the simulation tool writes it) as the library reads them.
std::string ThermalValues(const std::string& xml)
{
    TiXmlDocument document;
    EXPECT_TRUE(KXXMLUtils::ParseDocument(document, xml)) << document.ErrorDesc();
    std::string values;
    KXXMLUtils::ForEachNode(document,
                            [&values](TiXmlNode& node)
                            {
                                const TiXmlElement* element = node.ToElement();
                                // Comments, texts, the declaration and the document type are no
                                // elements, so layouts that differ just in these give the same
                                // result.
                                if (element == nullptr)
                                    return;
                                // An element without attributes still gets its line, so a missing,
                                // extra or moved element shows up in the comparison.
                                values += element->ValueStr() + ":";
                                for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr;
                                     a = a->Next())
                                {
                                    // Searching backwards from position 0 can match only at the
                                    // start, which makes this a test for the prefix.
                                    if (a->NameTStr() == "xmlns" || a->NameTStr().rfind("xmlns:", 0) == 0)
                                        continue;
                                    // The raw text stands beside the number, so attributes that
                                    // are no numbers are compared too. A lambda of "1,58" gives "
                                    // lambda=1,58/1.580000", which shows that the decimal comma
                                    // was understood.
                                    values += " " + a->NameTStr() + "=" + a->ValueStr() + "/" +
                                              std::to_string(KXXMLUtils::GetAttributeDoubleValue(
                                                  element, a->Name(), -0.5));
                                }
                                values += "\n";
                            });
    return values;
}
} // namespace

// The thermal documents read back alike as other tools lay them out (indented, with CR LF,
// a byte-order mark, comments between the elements, a document type, namespaces); declared
// "utf-16" or "utf8" over their UTF-8 bytes, the bytes are read as they are.
TEST(ThermalXml, DocumentsReadBackAlikeInEveryForm)
{
    // The second text must occur in the values read. Without it, a reader that found nothing in
    // any layout would give equal empty results and pass.
    const std::pair<const char*, const char*> files[] = {
        {"geometry/two_composites.xml", "lambda=1,58/1.580000"},
        {"geometry/empty_context_with_boundary_conditions.xml", "MeshBlock3D:"}};
    for (const auto& [file, held] : files)
    {
        SCOPED_TRACE(file);
        const std::string written = KorvexTest::ReadFileBytes(KorvexTest::DataFile(file));
        // The stored form sets the standard, and each other layout of the same document has to
        // give exactly these values.
        const std::string values = ThermalValues(written);
        EXPECT_NE(values.find(held), std::string::npos) << values.substr(0, 400);
        for (const KorvexTest::XmlLayout& layout : KorvexTest::XmlLayouts(written, KorvexTest::ValueLines::All))
            EXPECT_EQ(ThermalValues(layout.text), values) << layout.name;
    }
}
