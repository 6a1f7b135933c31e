/*
 * Pins the JSON that a MaterialStruct writes: its keys, the scaling of its numbers and what
 * happens to values already in the target. Written gives a record's JSON value and JsonText its
 * text, so one test compares the complete form while others pick out single members. The table
 * tests build a fresh record for each case. The last test holds default values of the building
 * material, composite and free attribute records.
 */
#include "JsonTestSupport.h"
#include "documents/BuildingMaterialStruct.h"
#include "documents/CompositeStruct.h"
#include "documents/MaterialStruct.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <limits>
#include <string>

using KorvexTest::JsonText;
using KorvexTest::ParseJson;
using KorvexTest::Written;

namespace
{
// The stored integers are scaled on writing: a reflection of 50 becomes 0.5, shine 5000 becomes
// 0.5, transparency attenuation 100 becomes 0.25 and emission attenuation 65535 becomes 1.0. The
// category set here has no key in the expected text.
TEST(MaterialStruct, WritesTheWholeForm)
{
    MaterialStruct material;
    material.index = 12;
    material.category = "not written";
    material.fillIndex = 3;
    material.fillColor = 25;
    material.xSize = 1.5;
    material.ySize = 2.5;
    material.rotationAngle = 0.25;
    material.name = "Cihla";
    material.textureName = "textures/brick.jpg";
    ImageAttributesStruct& image = material.imageAttributes;
    image.type = 3;
    image.surfaceColor = MaterialColor{1.0, 0.5, 0.0};
    image.ambientReflection = 50;
    image.diffuseReflection = 25;
    image.specularReflection = 100;
    image.transparency = 75;
    image.shine = 5000;
    image.transparencyAttenuation = 100;
    image.emissionAttenuation = 65535;
    image.specularColor = MaterialColor{0.999, 0.2, 1.0};
    image.emissionColor = MaterialColor{0.0, 0.0, 0.1};

    EXPECT_EQ(JsonText(Written(material)),
              R"({"ambient_reflection":0.5,"diffuse_reflection":0.25,"emission_attenuation":1.0,)"
              R"("emission_color":{"b":25,"g":0,"r":0},"id":12,"material_type":"metal","shine":0.5,)"
              R"("specular_color":{"b":255,"g":51,"r":254},"specular_reflection":1.0,)"
              R"("surface_color":{"b":0,"g":127,"r":255},)"
              R"("texture":{"fill":3,"fill_color_id":25,"location":"textures/brick.jpg","name":"Cihla",)"
              R"("rotation":0.25,"x_size":1.5,"y_size":2.5},"transparency":0.75,"transparency_attenuation":0.25})");
}

TEST(MaterialStruct, IdAndMaterialTypeWords)
{
    struct Case
    {
        int16_t index;
        int type;
        const char* id; // JSON text of "id", null for none
        const char* word;
    };
    // Index 0 leaves the id key out, while a negative index such as -3 is still written. Types 8,
    // 9 and -1 share one fallback word, whose exact spelling is part of the output.
    const Case cases[] = {
        {0, 0, nullptr, "general"}, {-3, 1, "-3", "simple"}, {1, 2, "1", "matte"},   {0, 4, nullptr, "plastic"},
        {0, 5, nullptr, "glass"},   {0, 6, nullptr, "glowing"}, {0, 7, nullptr, "constant"},
        {0, 8, nullptr, "unkwnown"}, {0, 9, nullptr, "unkwnown"}, {0, -1, nullptr, "unkwnown"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.word);
        MaterialStruct material;
        material.index = c.index;
        material.imageAttributes.type = c.type;
        const Json::Value output = Written(material);
        EXPECT_EQ(output.isMember("id"), c.id != nullptr);
        if (c.id != nullptr)
        {
            EXPECT_EQ(JsonText(output["id"]), c.id);
        }
        EXPECT_EQ(output["material_type"].asString(), c.word);
    }
}

TEST(MaterialStruct, ColourComponentsBecomeBytes)
{
    struct Case
    {
        double component;
        int byte;
    };
    // A component is multiplied by 255 and cut, not rounded: 0.5 gives 127.5 and so 127, 0.999
    // gives 254.745 and so 254. Values outside 0 to 1 go to the nearer end and NaN to 0, because
    // converting 1e300 or NaN straight to an integer is undefined in C++.
    const Case cases[] = {
        {0.0, 0},   {0.5, 127},  {0.999, 254}, {1.0, 255},   {0.1, 25},
        {1.5, 255}, {-0.2, 0},   {1e300, 255}, {-1e300, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.component);
        MaterialStruct material;
        material.imageAttributes.surfaceColor = MaterialColor{c.component, 0, 0};
        EXPECT_EQ(Written(material)["surface_color"]["r"].asInt(), c.byte);
    }
}

TEST(MaterialStruct, KeepsOtherKeysAndOverwritesItsOwn)
{
    MaterialStruct material;
    material.name = "new";
    // ToJson merges into the value it is given: foreign keys survive at both levels, and its own
    // key is replaced even where the old value has another type, as with the text under shine.
    Json::Value output = ParseJson(R"({"keep":1,"shine":"old","texture":{"extra":true,"name":"old"}})");
    material.ToJson(output);
    EXPECT_EQ(output["keep"].asInt(), 1);
    EXPECT_EQ(output["shine"].asDouble(), 0.0);
    EXPECT_TRUE(output["texture"]["extra"].asBool());
    EXPECT_EQ(output["texture"]["name"].asString(), "new");

    // A texture that is no object cannot take members in JsonCpp, so the 7 has to give way to an
    // object before the name is set.
    Json::Value odd = ParseJson(R"({"texture":7})");
    material.ToJson(odd);
    EXPECT_EQ(odd["texture"]["name"].asString(), "new");
}

TEST(MaterialRecords, Defaults)
{
    const BuildingMaterialStruct building;
    EXPECT_EQ(building.index, 1);
    EXPECT_EQ(building.id, 1);
    EXPECT_EQ(building.cutFillPenLineType, 1);
    EXPECT_EQ(building.cutFillPenLineThickness, 0.25);
    EXPECT_EQ(building.collisionDetection, 1);
    EXPECT_EQ(building.showUncutLines, 0);
    EXPECT_FALSE(building.nameExists);
    EXPECT_TRUE(building.freeAttributes.attributes.empty());

    const CompositeStruct composite;
    EXPECT_EQ(composite.index, -1);
    EXPECT_EQ(composite.type, 0);
    EXPECT_FALSE(composite.windLoad);
    EXPECT_EQ(composite.etics.selectedAnchor, 0);
    EXPECT_EQ(composite.thermalProperties.interior.safetyRhMargin, 0.0);

    const FreeAttributeDef def(L"Fire rating", 2, "AC-1", "AL-1");
    EXPECT_EQ(def.type, 2);
    EXPECT_TRUE(def.guid.empty());
    EXPECT_EQ(def.archicadId, "AC-1");
    EXPECT_EQ(def.allplanId, "AL-1");
}
} // namespace
