#include "geometry/GeometryConvertor.h"

#include "JsonTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <json/value.h>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;

namespace
{
Json::Value Convert(const char* input)
{
    Json::Value out;
    GeometryConvertor().Run(ParseJson(input), out);
    return out;
}

std::string Golden(const char* name)
{
    return KorvexTest::ReadFileBytes(KorvexTest::DataFile(std::string("geometry/") + name));
}

TEST(GeometryConvertor, EmptyInputWritesNameAndSigner)
{
    EXPECT_EQ(ParseJson(R"({"project_name": "", "signer": "Korvex"})"), Convert("{}"));
    EXPECT_EQ(ParseJson(R"({"project_name": "P", "signer": "S"})"),
              Convert(R"({"operation": "quillet", "project_name": "P", "signer": "S"})"));
}

TEST(GeometryConvertor, OtherOperationsConvertNothingButStillGiveTheXml)
{
    struct Case
    {
        const char* input;
        const char* golden; // null: no "xml"
    };
    const Case cases[] = {
        {R"({"operation": "Quillet", "generate_xml": true, "blocks": [{}], "project_name": "P"})",
         "empty_context.xml"},
        {R"({"operation": "x", "generate_xml": true, "export_boundary_conditions": true, "project_name": "P"})",
         "empty_context_with_boundary_conditions.xml"},
        {R"({"operation": 5, "generate_xml": false, "project_name": "P"})", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        const Json::Value out = Convert(c.input);
        if (c.golden == nullptr)
        {
            EXPECT_EQ(Json::Value(), out);
            continue;
        }
        EXPECT_EQ(std::vector<std::string>{"xml"}, out.getMemberNames());
        EXPECT_EQ(Golden(c.golden), out["xml"].asString());
    }
}

TEST(GeometryConvertor, ConversionAndXmlTogether)
{
    const Json::Value out = Convert(R"({"generate_xml": true, "project_name": "Dům",
        "thermal_properties": {"City": "Brno"}})");
    EXPECT_EQ("Dům", out["project_name"].asString());
    EXPECT_EQ("Brno", out["thermal_properties"]["City"].asString());
    const std::string xml = out["xml"].asString();
    EXPECT_NE(std::string::npos, xml.find("<MeshBlock3D name=\"Dům\""));
    EXPECT_EQ(std::string::npos, xml.find("Lokalita")); // no boundary conditions asked for
}

TEST(GeometryConvertor, RunningTwiceIntoOneOutputAppends)
{
    // The report is rebuilt from the shapes, and patches whose composite has no
    // conditions are cleaned away; blocks read from the input stay.
    const Json::Value input = ParseJson(R"({"project_name": "P",
        "blocks": [{"material_name": "A"}], "outside_boundaries": [{"material": 0}],
        "inside_boundaries": [{"material": 1}], "report": [{"shape_id": 3}]})");
    Json::Value out = ParseJson(R"({"kept": 1})");
    GeometryConvertor convertor;
    convertor.Run(input, out);
    convertor.Run(input, out);
    EXPECT_EQ(1, out["kept"].asInt());
    ASSERT_EQ(2u, out["blocks"].size());
    EXPECT_EQ(out["blocks"][0], out["blocks"][1]);
    EXPECT_EQ("A", out["blocks"][1]["material_name"].asString());
    for (const char* key : {"outside_boundaries", "inside_boundaries", "report"})
        EXPECT_FALSE(out.isMember(key)) << key;
    EXPECT_EQ("P", out["project_name"].asString());
}

TEST(GeometryConvertor, FailuresLeaveTheOutputAsFarAsWritten)
{
    Json::Value out = ParseJson(R"({"kept": 1})");
    GeometryConvertor convertor;
    EXPECT_THROW(convertor.Run(ParseJson(R"({"generate_xml": true, "project_name": []})"), out),
                 Json::LogicError);
    EXPECT_EQ(ParseJson(R"({"kept": 1})"), out) << JsonText(out);
}

TEST(GeometryConvertor, ShapesThatCannotBeConvertedAreReportedNotRaised)
{
    const Json::Value out = Convert(R"({"generate_xml": true, "shapes": [{}]})");
    ASSERT_EQ(1u, out["report"].size()) << JsonText(out);
    EXPECT_EQ("not in perpendicular system", out["report"][0]["perpendicular"].asString());
    EXPECT_EQ("not perpendicular", out["report"][0]["conversion_result"].asString());
    EXPECT_FALSE(out.isMember("blocks"));
}
// Whole conversions of stored inputs: the result's outline, and the XML read back by
// xmllint.
TEST(GeometryConvertor, StoredInputsConvertIntoReadableDocuments)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    struct Case
    {
        const char* file;
        std::vector<std::string> results;   // conversion_result of each report entry
        std::vector<std::string> materials; // of the blocks, in order
        unsigned inside, outside;
        const char* cutState; // of every shape
        // Te and Rh of the inside January, then of the outside design period and July,
        // as the XML holds them.
        const char* climate;
    };
    const Case cases[] = {
        // A wall of brick outside and wool inside, on a slab of brick.
        {"thermal_wall_on_slab.json",
         {"ok", "ok"},
         {"Minerální vata", "Cihla", "Cihla"},
         1,
         1,
         "none",
         "20|50|-15|84|17,6|75"},
        // Turned by 10 degrees and cut: an L-shaped wall (its inner patch lies on the cut
        // plane), a wall with listed boundary faces (one naming no face) and a wall at 30
        // degrees.
        {"thermal_turned_walls.json",
         {"ok", "ok", "not perpendicular with scene"},
         {"Cihla", "Cihla", "Minerální vata"},
         1,
         3,
         "cut partially",
         "20|50|-15|84|17,6|75"},
    };
    for (const Case& c : cases)
    {
        const Json::Value out = Convert(Golden(c.file).c_str());
        std::vector<std::string> results, materials;
        for (const Json::Value& entry : out["report"])
            results.push_back(entry["conversion_result"].asString());
        for (const Json::Value& block : out["blocks"])
            materials.push_back(block["material_name"].asString());
        EXPECT_EQ(c.results, results) << c.file;
        EXPECT_EQ(c.materials, materials) << c.file;
        EXPECT_EQ(c.inside, out["inside_boundaries"].size()) << c.file;
        EXPECT_EQ(c.outside, out["outside_boundaries"].size()) << c.file;
        KorvexTest::TempDir dir;
        KorvexTest::WriteFileBytes(dir.File("mesh.xml"), out["xml"].asString());
        EXPECT_EQ("", KorvexTest::XmlLintComplaint(dir.File("mesh.xml"))) << c.file;
        EXPECT_EQ(std::to_string(c.materials.size()),
                  KorvexTest::XPath(dir.File("mesh.xml"), "count(//Block3D)"))
            << c.file;
        EXPECT_EQ(c.climate,
                  KorvexTest::XPath(dir.File("mesh.xml"),
                                    "concat(//Boundary3DGroup[@IsInternal='True']/January/@Te, '|', "
                                    "//Boundary3DGroup[@IsInternal='True']/January/@Rh, '|', "
                                    "//Boundary3DGroup[@IsInternal='False'][1]/Navrhove/@Te, '|', "
                                    "//Boundary3DGroup[@IsInternal='False'][1]/Navrhove/@Rh, '|', "
                                    "//Boundary3DGroup[@IsInternal='False'][1]/July/@Te, '|', "
                                    "//Boundary3DGroup[@IsInternal='False'][1]/July/@Rh)"))
            << c.file;
        for (const Json::Value& entry : out["report"])
            EXPECT_EQ(c.cutState, entry["cut_state"].asString()) << c.file;
    }
}
} // namespace
