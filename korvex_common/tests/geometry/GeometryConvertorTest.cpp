#include "geometry/GeometryConvertor.h"

#include "JsonTestSupport.h"
#include "ShapeTestSupport.h"
#include "TestSupport.h"
#include "geometry/Shape3DP.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>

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

// Values the export cannot represent reach its output as the failure of their shape,
// never as "ok": coordinates past what the boxes hold (they came out clamped), a layer
// thickness that is no number (the wall vanished), a material value that is no number (its
// blocks were written as of none) and a cut plane without a direction (the walls stayed on
// both sides).
TEST(GeometryConvertor, ValuesTheExportCannotHoldAreReportedNeverOk)
{
    const auto wall = [](double length, const char* thickness) {
        Shape3DP shape;
        static_cast<Shape3D&>(shape) = ShapeTest::MakeBox({0, 0, 0}, {0.3, length, 3});
        shape.outside_normal = {1, 0, 0};
        Json::Value json(Json::objectValue);
        shape.ToJsonFull(json);
        json["layers"][0]["thickness"] = thickness;
        json["layers"][0]["material_index"] = 1;
        return json;
    };
    struct Case
    {
        const char* name;
        Json::Value shape;
        const char* cutNormal; // null: no cut plane
        const char* result;
        const char* otherResult;        // of a sound wall beside it
        const char* material = nullptr; // the wall's own material (id 2) beside the sound one's
    };
    const Case cases[] = {
        {"sound", wall(5, "0.3"), nullptr, "ok", "ok"},
        {"conductivity no number", wall(5, "0.3"), nullptr, "not perpendicular", "ok",
         R"({"id": 2, "name": "Bad", "thermal_conductivity": "nan"})"},
        {"heat capacity infinite", wall(5, "0.3"), nullptr, "not perpendicular", "ok",
         R"({"id": 2, "name": "Bad", "thermal_conductivity": 0.5, "heat_capacity": "-inf"})"},
        {"embodied energy no number", wall(5, "0.3"), nullptr, "ok", "ok", // no block takes it
         R"({"id": 2, "name": "Bad", "thermal_conductivity": 0.5, "embodied_energy": "nan"})"},
        {"5e15 long", wall(5e15, "0.3"), nullptr, "not perpendicular", "ok"},
        {"1e300 long", wall(1e300, "0.3"), nullptr, "not perpendicular", "ok"},
        {"thickness no number", wall(5, "nan"), nullptr, "not perpendicular", "ok"},
        {"thickness infinite", wall(5, "-inf"), nullptr, "not perpendicular", "ok"},
        {"zero cut normal", wall(5, "0.3"), R"({"x":0,"y":0,"z":0})", "not perpendicular", "not perpendicular"},
        {"cut normal", wall(5, "0.3"), R"({"x":0,"y":1,"z":0})", "ok", "ok"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Json::Value in(Json::objectValue);
        in["shapes"].append(c.shape);
        if (c.material != nullptr)
        {
            in["shapes"][0]["layers"][0]["material_index"] = 2;
            in["materials"].append(ParseJson(c.material));
        }
        Json::Value other = wall(5, "0.3");
        for (Json::Value& face : other["faces"])
            for (Json::Value& point : face["outline"])
                point["x"] = point["x"].asDouble() + 1;
        in["shapes"].append(other);
        in["materials"].append(ParseJson(R"({"id": 1, "name": "Brick", "thermal_conductivity": 0.8})"));
        if (c.cutNormal != nullptr)
        {
            Json::Value& plane = in["cut_planes"].append(Json::Value(Json::objectValue));
            plane["a"] = ParseJson(R"({"x":0,"y":10,"z":0})");
            plane["normal"] = ParseJson(c.cutNormal);
        }
        in["generate_xml"] = true;
        Json::Value out;
        GeometryConvertor().Run(in, out);
        ASSERT_EQ(2u, out["report"].size()) << JsonText(out["report"]);
        EXPECT_EQ(c.result, out["report"][0]["conversion_result"].asString());
        EXPECT_EQ(c.otherResult, out["report"][1]["conversion_result"].asString());
        unsigned converted = 0;
        for (const Json::Value& entry : out["report"])
            converted += entry["conversion_result"].asString() == "ok" ? 1 : 0;
        EXPECT_EQ(converted, out["blocks"].size()) << "one block per wall converted";
        for (const Json::Value& block : out["blocks"])
            for (const char* corner : {"min", "max"})
                for (const char* axis : {"x", "y", "z"})
                    EXPECT_LT(std::fabs(block[corner][axis].asDouble()), 10.0) << JsonText(block);
        // The document the simulation tool reads holds the same blocks, no more.
        KorvexTest::TempDir dir;
        KorvexTest::WriteFileBytes(dir.File("mesh.xml"), out["xml"].asString());
        EXPECT_EQ("", KorvexTest::XmlLintComplaint(dir.File("mesh.xml")));
        EXPECT_EQ(std::to_string(converted), KorvexTest::XPath(dir.File("mesh.xml"), "count(//Block3D)"));
    }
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
